// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Dialog } from "./Dialog";

afterEach(cleanup);

function press(key: string, extra: { shiftKey?: boolean; code?: string } = {}) {
  fireEvent.keyDown(document.activeElement ?? document.body, { key, ...extra });
}

/** An opener and a dialog with a button, a field, a disabled button and a link. */
function Harness({ onClose, fields = true }: { onClose?: () => void; fields?: boolean }) {
  const [open, setOpen] = useState(false);
  const close = () => {
    onClose?.();
    setOpen(false);
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      <input aria-label="outside" />
      {open ? (
        <Dialog title="Box" onClose={close}>
          {fields ? (
            <>
              <button type="button">first</button>
              <input aria-label="field" />
              <button type="button" disabled>
                off
              </button>
              <a href="#x">link</a>
            </>
          ) : (
            <p>nothing to focus</p>
          )}
        </Dialog>
      ) : null}
    </>
  );
}

function openFrom() {
  const opener = screen.getByRole("button", { name: "open" });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe("Dialog", () => {
  it("focuses its first field at opening, not its first button", () => {
    render(<Harness />);
    openFrom();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "field" }));
  });

  it("focuses the box itself when it holds no field", () => {
    render(<Harness fields={false} />);
    openFrom();
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "Box" }));
  });

  it("walks Tab and Shift+Tab round its usable controls only", () => {
    render(<Harness />);
    openFrom();
    const name = (el: Element | null) => el?.getAttribute("aria-label") ?? el?.textContent;
    const walk = (shiftKey: boolean, code?: string) =>
      Array.from({ length: 5 }, () => {
        press(code ? "Unidentified" : "Tab", { shiftKey, code });
        return name(document.activeElement);
      });
    // ✕ (named "Close"), "first", the field, the link; "off" is disabled; nothing outside.
    expect(walk(false)).toEqual(["link", "Close", "first", "field", "link"]);
    expect(walk(true)).toEqual(["field", "first", "Close", "link", "field"]);
    // Shift+Tab as X11 gives it: a key of its own on the place of Tab.
    expect(walk(true, "Tab")).toEqual(["first", "Close", "link", "field", "first"]);
    // The browser's own move, which could leave the box, does not happen.
    expect(fireEvent.keyDown(document.activeElement as Element, { key: "Tab" })).toBe(false);
  });

  it("gives the focus to its first field when the focused control goes away", () => {
    function Vanishing() {
      const [shown, setShown] = useState(true);
      return (
        <Dialog title="Box" onClose={() => {}}>
          <input aria-label="field" />
          {shown ? (
            <button type="button" onClick={() => setShown(false)}>
              done
            </button>
          ) : (
            <p>done it</p>
          )}
        </Dialog>
      );
    }
    render(<Vanishing />);
    const done = screen.getByRole("button", { name: "done" });
    done.focus();
    fireEvent.click(done);
    expect(screen.getByText("done it")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "field" }));
  });

  it("brings a focus that fell out of the box back in with Tab", () => {
    render(<Harness />);
    openFrom();
    (document.activeElement as HTMLElement).blur();
    expect(document.activeElement).toBe(document.body);
    press("Tab");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });

  it("asks to close on Escape, ✕ and the backdrop, not on a click inside", () => {
    const onClose = vi.fn();
    render(<Harness onClose={onClose} />);
    const backdrop = () => document.querySelector(".modal-backdrop") as Element;
    const ways: [string, () => void][] = [
      ["Escape", () => press("Escape")],
      ["✕", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
      ["backdrop", () => fireEvent.click(backdrop())],
    ];
    for (const [, way] of ways) {
      openFrom();
      fireEvent.click(screen.getByRole("dialog"));
      fireEvent.click(screen.getByRole("button", { name: "first" }));
      fireEvent.click(screen.getByRole("textbox", { name: "field" }));
      expect(onClose).not.toHaveBeenCalled();
      way();
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(screen.queryByRole("dialog")).toBeNull();
      onClose.mockClear();
    }
  });

  it("leaves an Escape that a control inside used to itself", () => {
    const onClose = vi.fn();
    render(
      <Dialog title="Box" onClose={onClose}>
        <input
          aria-label="field"
          onKeyDown={(e) => {
            if (e.key === "Escape") e.preventDefault();
          }}
        />
      </Dialog>,
    );
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("gives the focus back to its opener at closing", () => {
    render(<Harness />);
    const opener = openFrom();
    press("Escape");
    expect(document.activeElement).toBe(opener);
  });
});
