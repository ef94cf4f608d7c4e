// One way for a test to wait: until the page and the fakes have nothing left to do.
import { act } from "react";

// Taken before any test installs fake timers: settling must never wait on a faked clock.
const realImmediate = globalThis.setImmediate;
const nextTurn = () => new Promise<void>((resolve) => realImmediate(() => resolve()));

const QUIET_TURNS = 3;
const MAX_TURNS = 200;

function reactActive(): boolean {
  return (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT === true;
}

/**
 * Runs whole task turns (every chain of promises drained, React's updates and effects applied)
 * until a few turns in a row change nothing: neither the document nor what `probe` returns.
 * Work that waits on a timer or on a held gate is not waited for. Throws when the page never
 * comes to rest (something keeps changing), so a test cannot pass on a half-done step.
 */
export async function settle(probe: () => unknown = () => null): Promise<void> {
  const look = () => {
    const dom = typeof document === "undefined" ? "" : document.body.innerHTML;
    return `${dom}\u0000${JSON.stringify(probe() ?? null)}`;
  };
  let last = look();
  let quiet = 0;
  for (let turn = 0; turn < MAX_TURNS; turn++) {
    if (reactActive()) await act(nextTurn);
    else await nextTurn();
    const now = look();
    quiet = now === last ? quiet + 1 : 0;
    last = now;
    if (quiet >= QUIET_TURNS) return;
  }
  throw new Error(`still changing after ${MAX_TURNS} turns`);
}
