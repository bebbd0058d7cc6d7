// The question, the streamed answer and its flags, driven by the "question", "answer" and "chat"
// events and by a typed question. A pure reducer so the state machine can be tested as a table.
import type { AnswerEvent } from "./types";

export interface AnswerState {
  question: string;
  answer: string;
  deep: boolean;
  busy: boolean;
  /** null: no error; message null: the page's generic error text; scope: the back end's area that failed. */
  error: { message: string | null; scope?: string } | null;
  /** Id of the answer being shown; answers without one (screen help) use 0. */
  id: number;
  /** A deeper answer started: its first delta replaces the text on screen. */
  pendingDeep: boolean;
  /** The answer on screen failed: text that still comes for it is the canned answer, which replaces it. */
  failed: boolean;
  /** The back end kept only the start of a very long answer. */
  cut: boolean;
  /** Counts the questions asked, so a question worded like the last one is still a new one. */
  asked: number;
}

export const INITIAL_ANSWER: AnswerState = {
  question: "",
  answer: "",
  deep: false,
  busy: false,
  error: null,
  id: 0,
  pendingDeep: false,
  failed: false,
  cut: false,
  asked: 0,
};

export type AnswerAction =
  | { type: "question"; text: string }
  /** A question of an earlier run that start-up gives back, with what was saved of its answer. */
  | { type: "recoveredQuestion"; text: string; answer: string }
  | { type: "answer"; event: AnswerEvent }
  | { type: "chat" }
  | { type: "ask"; text: string }
  /** Recognition is live again: its word that it stopped no longer holds. */
  | { type: "speechLive" }
  /** Audio arrives again: capture's word that it stopped no longer holds. */
  | { type: "captureLive" }
  /** Listening stopped: what recognition or capture said of their own failures no longer holds. */
  | { type: "listeningStopped" };

const idOf = (e: AnswerEvent) => (typeof e.id === "number" ? e.id : 0);

export function answerReducer(state: AnswerState, action: AnswerAction): AnswerState {
  switch (action.type) {
    case "question":
    case "ask":
      return { ...state, question: action.text, answer: "", error: null, deep: false, busy: true, cut: false, failed: false, asked: state.asked + 1 };
    case "recoveredQuestion":
      // Nothing is on its way to it: the card shows it answered, or unanswered, but never thinking.
      return { ...state, question: action.text, answer: action.answer, error: null, deep: false, busy: false, cut: false, failed: false, pendingDeep: false, asked: state.asked + 1 };
    case "chat":
      return { ...state, question: "", answer: "", error: null, deep: false, busy: false, cut: false, failed: false };
    case "answer":
      return onAnswer(state, action.event);
    case "speechLive":
      return state.error?.scope === "stt" ? { ...state, error: null } : state;
    case "captureLive":
      return state.error?.scope === "audio" ? { ...state, error: null } : state;
    case "listeningStopped":
      return state.error?.scope === "audio" || state.error?.scope === "stt" ? { ...state, error: null } : state;
  }
}

function onAnswer(state: AnswerState, e: AnswerEvent): AnswerState {
  switch (e.phase) {
    case "start": {
      const deep = e.deep === true;
      // A deeper answer keeps the previous one readable until its own text arrives.
      if (deep) return { ...state, id: idOf(e), pendingDeep: true, failed: false, busy: true };
      return { ...state, id: idOf(e), pendingDeep: false, failed: false, answer: "", deep: false, busy: true, cut: false };
    }
    case "delta": {
      // Text of a superseded answer, still in flight, would open the new one with the old one's tail.
      if (idOf(e) !== state.id) return state;
      if (typeof e.text !== "string" || e.text === "") return state;
      // After a failure the back end streams the canned answer under the same id: it stands on its own,
      // never glued to the half answer, and it is not a deeper answer.
      if (state.failed) return { ...state, failed: false, pendingDeep: false, answer: e.text, deep: false, busy: true, cut: false };
      if (state.pendingDeep) return { ...state, pendingDeep: false, answer: e.text, deep: true, cut: false };
      return { ...state, answer: state.answer + e.text };
    }
    case "done":
      return idOf(e) === state.id ? { ...state, busy: false, cut: e.cut === true } : state;
    case "cancelled":
      // Only the answer on screen may stop the busy state; a superseded one ends quietly.
      return idOf(e) === state.id ? { ...state, busy: false } : state;
    case "error":
      return {
        ...state,
        error: {
          message: typeof e.error === "string" && e.error !== "" ? e.error : null,
          ...(typeof e.scope === "string" ? { scope: e.scope } : {}),
        },
        // Failures of other features (recognition, capture) carry no id and leave the answer alone.
        failed: state.failed || idOf(e) === state.id,
        busy: false,
      };
    default:
      return state;
  }
}
