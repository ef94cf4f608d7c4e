// The modal dialog of the interface: a dimmed backdrop, a box with its title and "✕", and the
// keyboard kept inside the box while it is open.
import type { MouseEvent, ReactNode } from "react";
import { useEffect, useRef } from "react";

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
/** Where the focus goes at opening: the first text field or picker, not a button. */
const FIELD = 'input:not([type="hidden"]), select, textarea, [aria-haspopup="listbox"]';

export interface DialogProps {
  title: string;
  /** Asked by "✕", the backdrop and Escape; the owner decides whether the dialog goes. */
  onClose: () => void;
  children: ReactNode;
}

function usable(box: HTMLElement, selector: string): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(selector)].filter(
    (el) => !el.hasAttribute("disabled") && el.tabIndex >= 0,
  );
}

export function Dialog({ title, onClose, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  // The latest close callback, for the key listener installed once at opening.
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  }, [onClose]);

  // Take the focus at opening and give it back to where it was (the opener) at closing.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = box.current;
    if (el && !el.contains(document.activeElement)) (usable(el, FIELD)[0] ?? el).focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  // A control that goes away with the focus on it (a form that closes, a row that changes)
  // leaves the focus on the page: it comes back to the first field, where typing goes on. The
  // owner may then move it on to the control that fits its step.
  useEffect(() => {
    const el = box.current;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (el && lost) (usable(el, FIELD)[0] ?? el).focus();
  });

  // On the document, so that a focus lost to the page (a control that went away) still
  // comes back inside. A control that used Escape itself (an open picker) marks it so.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const el = box.current;
      if (!el) return;
      if (event.key === "Escape" && !event.defaultPrevented) {
        event.preventDefault();
        close.current();
      } else if (event.key === "Tab" || event.code === "Tab") {
        // Shift+Tab comes from X11 as its own key (ISO_Left_Tab): the key's place tells it.
        event.preventDefault();
        const order = usable(el, FOCUSABLE);
        if (order.length === 0) {
          el.focus();
          return;
        }
        const at = order.indexOf(document.activeElement as HTMLElement);
        const step = event.shiftKey ? -1 : 1;
        const next = at < 0 ? (event.shiftKey ? order.length - 1 : 0) : at + step;
        // Moved by the keyboard, so drawn as keyboard focus.
        order[(next + order.length) % order.length]?.focus({ focusVisible: true });
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const inside = (event: MouseEvent) => event.stopPropagation();
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        ref={box}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onClick={inside}
      >
        <div className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="modal-close" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        {/* The head stays in view; the rest scrolls when the window is short. */}
        <div className="modal-body">{children}</div>
      </div>
    </div>
  );
}
