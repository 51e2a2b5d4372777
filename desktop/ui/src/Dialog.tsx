// The modal dialog conventions the settings and fleet dialogs share: focus
// goes in when one opens and back to where it was when the last one closes,
// Tab stays inside, Escape and a press on the backdrop close it. Keys are
// read on the document: a button that turns disabled while focused (a busy
// action) drops focus to the body, and the dialog must still hold Tab and
// answer Escape then.
import { useEffect, useRef, type ReactNode } from "react";

const FOCUSABLE = [
  "button:not([disabled])", "input:not([disabled])", "select:not([disabled])", "textarea:not([disabled])",
  "[href]", "[tabindex]:not([tabindex='-1'])",
].join(",");

// Shared by every dialog: moving from one to the other keeps the element
// the first was opened from.
let remembered: HTMLElement | null = null;
let openCount = 0;

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getAttribute("aria-hidden") !== "true",
  );
}

export interface DialogProps {
  open: boolean;
  label: string;
  className: string;
  onClose: () => void;
  children: ReactNode;
}

export function Dialog({ open, label, className, onClose, children }: DialogProps) {
  const ref = useRef<HTMLElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    openCount += 1;
    if (remembered === null && document.activeElement instanceof HTMLElement) remembered = document.activeElement;
    const frame = requestAnimationFrame(() => {
      const root = ref.current;
      if (!root) return;
      const initial = root.querySelector<HTMLElement>("[data-dialog-initial-focus]");
      (initial ?? root).focus();
    });
    return () => {
      cancelAnimationFrame(frame);
      openCount -= 1;
      requestAnimationFrame(() => {
        if (openCount === 0 && remembered) {
          const target = remembered;
          remembered = null;
          target.focus();
        }
      });
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      const root = ref.current;
      if (!root) return;
      if (event.key === "Escape") {
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusableIn(root);
      if (items.length === 0) {
        event.preventDefault();
        root.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const outside = !(active instanceof Node) || !root.contains(active);
      if (event.shiftKey && (outside || active === first || active === root)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (outside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [open]);

  if (!open) return null;

  return (
    <div className="modal-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <section ref={ref} className={className} role="dialog" aria-modal="true" aria-label={label} tabIndex={-1}>
        {children}
      </section>
    </div>
  );
}
