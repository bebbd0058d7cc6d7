// Whether the onboarding tour runs and at which step, and the keyboard it needs while it runs.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import type { AnswerEvent } from "./types";

export interface TourMode {
  /** The step shown, or null while the tour does not run. */
  step: number | null;
  touring: boolean;
  setStep: (step: number) => void;
  start: () => void;
  close: () => void;
  /** The reply of onboarding_pending: a first launch starts the tour. */
  takePending: (pending: boolean) => void;
}

/**
 * Whether an "answer" event brings something the card shows: the tour, whose demo stands in for the
 * live answer, must not hide it.
 */
export function showsLiveAnswer(event: AnswerEvent): boolean {
  switch (event.phase) {
    case "start":
    case "error":
      return true;
    case "delta":
      return typeof event.text === "string" && event.text !== "";
    default:
      return false;
  }
}

export function useTourMode(): TourMode {
  const [step, setStep] = useState<number | null>(null);
  const start = useCallback(() => setStep(0), []);
  const close = useCallback(() => setStep(null), []);
  const takePending = useCallback((pending: boolean) => {
    if (pending === true) setStep(0);
  }, []);
  return { step, touring: step !== null, setStep, start, close, takePending };
}

/**
 * The tour's keys reach it only while the card holds the keyboard focus, which it may take only when
 * interactive; at the end the focus goes back to the application beneath, unless the typed question
 * (`manual`) still wants it.
 */
export function useTourKeyboard(touring: boolean, manual: boolean): void {
  const manualNow = useRef(manual);
  manualNow.current = manual;
  useEffect(() => {
    if (!touring) return;
    invoke("set_answer_interactive", { active: true }).catch(() => {});
    return () => {
      if (!manualNow.current) invoke("set_answer_interactive", { active: false }).catch(() => {});
    };
  }, [touring]);
}
