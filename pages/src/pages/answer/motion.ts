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

/**
 * The step (0 to count - 1) of a stepped animation that advances every `stepMs` while `on` and the
 * window is shown, and rests at 0 otherwise. A CSS animation, stepped or not, keeps the engine's
 * rendering clock running every display frame while it lasts; a timer that flips a class wakes it only
 * at each step.
 */
export function useSteps(count: number, stepMs: number, on: boolean): number {
  const [step, setStep] = useState(0);
  useEffect(() => {
    setStep(0);
    if (!on) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const run = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
      if (document.visibilityState === "hidden") return;
      timer = setInterval(() => setStep((s) => (s + 1) % count), stepMs);
    };
    run();
    document.addEventListener("visibilitychange", run);
    return () => {
      document.removeEventListener("visibilitychange", run);
      if (timer !== null) clearInterval(timer);
    };
  }, [count, stepMs, on]);
  return on ? step : 0;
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
