// Streamed pieces of an answer come up to thirty times a second, and each one made the web view lay
// out and paint the whole card. Pieces that follow within PAINT_MS of the last paint wait and go in
// together; any other action first takes in what waits, so the order of events holds.
import { useCallback, useEffect, useReducer, useRef, type Dispatch } from "react";
import { answerReducer, INITIAL_ANSWER, type AnswerAction, type AnswerState } from "./answerState";

/** The shortest time between two paints of streamed text. */
export const PAINT_MS = 125;

type Paced = AnswerAction | { type: "batch"; actions: AnswerAction[] };

function pacedReducer(state: AnswerState, action: Paced): AnswerState {
  return action.type === "batch" ? action.actions.reduce(answerReducer, state) : answerReducer(state, action);
}

const isPiece = (action: AnswerAction) => action.type === "answer" && action.event.phase === "delta";

/** useReducer over the answer state, with streamed pieces painted at most every PAINT_MS. */
export function usePacedAnswer(): [AnswerState, Dispatch<AnswerAction>] {
  const [state, apply] = useReducer(pacedReducer, INITIAL_ANSWER);
  const held = useRef<AnswerAction[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastPaint = useRef(Number.NEGATIVE_INFINITY);

  const flush = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (held.current.length === 0) return;
    const actions = held.current;
    held.current = [];
    lastPaint.current = Date.now();
    apply({ type: "batch", actions });
  }, []);

  const dispatch = useCallback(
    (action: AnswerAction) => {
      if (!isPiece(action)) {
        flush();
        apply(action);
        return;
      }
      held.current.push(action);
      if (timer.current !== null) return;
      const wait = lastPaint.current + PAINT_MS - Date.now();
      if (wait <= 0) flush();
      else timer.current = setTimeout(flush, wait);
    },
    [flush],
  );

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return [state, dispatch];
}
