// What keeps the card still when nothing changes: an animation marks only what is new, and a hidden
// window animates nothing.
import { useEffect, useState } from "react";

/** How long the live dot pulses after the last piece of speech. */
export const FRESH_MS = 6000;

/**
 * True while `on` and for `ms` after `key` last changed (or `on` turned true); false otherwise.
 * Each change of `key` restarts the time.
 */
export function useFreshness(key: unknown, on: boolean, ms: number = FRESH_MS): boolean {
  const [fresh, setFresh] = useState(false);
  useEffect(() => {
    if (!on) {
      setFresh(false);
      return;
    }
    setFresh(true);
    const timer = setTimeout(() => setFresh(false), ms);
    return () => clearTimeout(timer);
  }, [key, on, ms]);
  return fresh;
}

/** Marks the document with "page-hidden" while its window is hidden; the stylesheet pauses every animation then. */
export function usePausedWhileHidden(): void {
  useEffect(() => {
    const root = document.documentElement;
    const update = () => root.classList.toggle("page-hidden", document.visibilityState === "hidden");
    update();
    document.addEventListener("visibilitychange", update);
    return () => {
      document.removeEventListener("visibilitychange", update);
      root.classList.remove("page-hidden");
    };
  }, []);
}
