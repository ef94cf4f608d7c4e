import { useEffect, useState } from "react";
import { listLinks } from "./api/commands";
import type { FolderLink } from "./api/records";
import { errorText } from "./platform";

type Links =
  | { state: "loading" }
  | { state: "ready"; links: FolderLink[] }
  | { state: "failed"; text: string };

/** The page until the frame and its views arrive: the product name and the linked folders. */
export function App() {
  const [links, setLinks] = useState<Links>({ state: "loading" });

  useEffect(() => {
    let live = true;
    listLinks().then(
      (list) => live && setLinks({ state: "ready", links: list }),
      (reason: unknown) => live && setLinks({ state: "failed", text: errorText(reason) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <>
      <header className="topbar">
        <h1 className="brand">
          <span className="brand-dot" aria-hidden="true" />
          Kestrune <span className="brand-sub">Uploader</span>
        </h1>
      </header>
      <main className="panel">
        {links.state === "failed" && (
          <div className="banner error" role="alert">
            {links.text}
          </div>
        )}
        {links.state === "ready" && links.links.length === 0 && (
          <p className="empty-note">No folders watched yet.</p>
        )}
        {links.state === "ready" && links.links.length > 0 && (
          <ul className="rows" aria-label="Watched folders">
            {links.links.map((link) => (
              <li key={link.id} title={link.path}>
                {link.path}
              </li>
            ))}
          </ul>
        )}
      </main>
    </>
  );
}
