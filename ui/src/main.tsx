import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startSettings } from "./api/settings";
import "./styles.css";

// The token is read from the credential store before anything that may need it starts.
async function start(): Promise<void> {
  await startSettings();
  const root = document.getElementById("root");
  if (!root) throw new Error("the page has no root element");
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

start().catch((reason: unknown) => {
  console.error("the page could not start", reason);
});
