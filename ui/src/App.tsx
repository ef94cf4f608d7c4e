import { useMemo } from "react";

import { AppFrame } from "./frame/AppFrame";
import type { TabViews } from "./frame/AppFrame";
import { EngineProvider } from "./frame/EngineProvider";
import { ServicesContext } from "./frame/services";
import { realEngineEnv, realServices } from "./frame/wiring";
import { ClientFavouritesTab } from "./views/ClientFavouritesTab";
import { CompressUploadTab } from "./views/CompressUploadTab";
import { RenameTab } from "./views/RenameTab";
import { WatchedFoldersTab } from "./views/WatchedFoldersTab";

const VIEWS: TabViews = {
  folders: () => <WatchedFoldersTab />,
  favorites: () => <ClientFavouritesTab />,
  compress: () => <CompressUploadTab />,
  rename: () => <RenameTab />,
};

/** The page: the engine's scope with the frame and its four views inside. */
export function App() {
  const services = useMemo(() => realServices(), []);
  const env = useMemo(() => realEngineEnv(), []);
  return (
    <ServicesContext.Provider value={services}>
      <EngineProvider env={env}>
        <AppFrame views={VIEWS} />
      </EngineProvider>
    </ServicesContext.Provider>
  );
}
