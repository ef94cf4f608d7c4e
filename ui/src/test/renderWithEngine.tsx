// Renders a view inside a real engine over a fake core, with fake services.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";

import type { FakeCore } from "../engine/fakeCore";
import type { EngineEnv } from "../engine/types";
import { EngineProvider } from "../frame/EngineProvider";
import { ServicesContext } from "../frame/services";
import type { Services } from "../frame/services";
import { settle } from "./settle";

export async function renderWithEngine(ui: ReactNode, services: Services, core: FakeCore) {
  const env: EngineEnv = { ...core.env(), settings: () => services.loadSettings() };
  const result = render(
    <ServicesContext.Provider value={services}>
      <EngineProvider env={env}>{ui}</EngineProvider>
    </ServicesContext.Provider>,
  );
  await settle();
  return result;
}
