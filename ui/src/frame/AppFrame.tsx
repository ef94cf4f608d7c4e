// The frame around the four views: brand, watch count, account button, tabs and the panel.
import type { ReactNode } from "react";
import { useState } from "react";

import { useEngine } from "./EngineProvider";
import { SettingsModal } from "./SettingsModal";

export type TabId = "folders" | "favorites" | "compress" | "rename";

export const TABS: { id: TabId; label: string }[] = [
  { id: "folders", label: "Watched Folders" },
  { id: "favorites", label: "Client Favourites" },
  { id: "compress", label: "Compress & Upload" },
  { id: "rename", label: "Rename" },
];

/** The views by tab; only the active one exists. */
export type TabViews = Record<TabId, () => ReactNode>;

export function AppFrame({ views }: { views: TabViews }) {
  const { snapshot } = useEngine();
  const [tab, setTab] = useState<TabId>("folders");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const { token, userName } = snapshot.account;
  const account = token ? `● ${userName || "account"}` : "Sign in";

  return (
    <div className="frame">
      <header className="topbar">
        <div className="brand-row">
          <span className="brand-dot" aria-hidden="true" />
          <h1 className="brand">
            Kestrune <span className="brand-sub">Uploader</span>
          </h1>
          {snapshot.live.length > 0 ? (
            <span className="pill ok live-pill">● {snapshot.live.length} watching</span>
          ) : null}
          <button type="button" className="account-button" onClick={() => setSettingsOpen(true)}>
            {account} · Settings
          </button>
        </div>
        <nav className="tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={t.id === tab}
              className={`tab${t.id === tab ? " active" : ""}`}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
      </header>
      <main className="panel" role="tabpanel">
        {views[tab]()}
      </main>
      {settingsOpen ? <SettingsModal onClose={() => setSettingsOpen(false)} /> : null}
    </div>
  );
}
