// Hands the page's one engine to every view; the engine lives exactly as long as the frame.
import type { ReactNode } from "react";
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";

import type { EngineSnapshot } from "../engine/engine";
import { Engine } from "../engine/engine";
import type { SnapshotStore } from "../engine/store";
import type { EngineEnv } from "../engine/types";

const EngineContext = createContext<Engine | null>(null);

export function EngineProvider({ env, children }: { env: EngineEnv; children: ReactNode }) {
  // The engine is made once; a remount (as in development's strict mode) starts it afresh.
  const [engine] = useState(() => new Engine(env));
  useEffect(() => {
    void engine.start();
    return () => engine.tearDown();
  }, [engine]);
  return <EngineContext.Provider value={engine}>{children}</EngineContext.Provider>;
}

export function useEngine(): { engine: Engine; snapshot: EngineSnapshot } {
  const engine = useContext(EngineContext);
  if (!engine) throw new Error("useEngine outside <EngineProvider>");
  const snapshot = useStore(engine);
  return { engine, snapshot };
}

/** Reads a store of the engine's kind: the view redraws whenever it publishes a new snapshot. */
export function useStore<T>(store: SnapshotStore<T>): T {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
