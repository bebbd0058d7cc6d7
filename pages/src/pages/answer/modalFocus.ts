// Keyboard focus for the card's two modal layers (the session dialog and the tour's tip): Tab and
// Shift+Tab stay inside the layer, and the focus goes back where it was when the layer goes.
import { useEffect, type KeyboardEvent, type RefObject } from "react";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && getComputedStyle(el).visibility !== "hidden",
  );
}

/** Keeps Tab inside the container; with nothing to focus the container itself keeps the focus. */
export function trapTab(e: KeyboardEvent<HTMLElement>, container: HTMLElement | null): void {
  if (e.key !== "Tab" || container === null) return;
  const items = focusables(container);
  if (items.length === 0) {
    e.preventDefault();
    container.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && container.contains(active) && items.includes(active);
  if (e.shiftKey && (!inside || active === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
  }
}

/** Remembers what had the focus when the layer appeared and gives the focus back when it goes. */
export function useReturnFocus(): void {
  useEffect(() => {
    const before = document.activeElement;
    return () => {
      if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
    };
  }, []);
}

/** Moves the focus to an element when it is there, else to the layer itself. */
export function focusFirst(target: RefObject<HTMLElement | null>, layer: RefObject<HTMLElement | null>): void {
  (target.current ?? layer.current)?.focus();
}
