// What start-up gave back after a run that ended without an orderly stop, as the "recovered" event
// tells it: how many transcript lines came back to the card, and the interrupted sessions it saved in
// folders. The card names each saved session until it has told the back end that it showed it.
import { isObject } from "../../lib/guards";

export interface SavedSession {
  dir: string;
  lines: number;
  questions: number;
  answers: number;
  /** Its own stop could not save it (a full disk); otherwise its run ended before the stop. */
  unsaved: boolean;
  /** Lines, questions and answers the record lost (a gap its transcript marks). */
  lost: number;
}

export interface Recovered {
  lines: number;
  sessions: SavedSession[];
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : 0;
}

/** The event's payload as far as it is whole: a session without its folder says nothing useful. */
export function readRecovered(payload: unknown): Recovered {
  if (!isObject(payload)) return { lines: 0, sessions: [] };
  const sessions = Array.isArray(payload.sessions) ? payload.sessions : [];
  return {
    lines: count(payload.lines),
    sessions: sessions.filter(isObject).flatMap((s) =>
      typeof s.dir === "string" && s.dir !== ""
        ? [{ dir: s.dir, lines: count(s.lines), questions: count(s.questions), answers: count(s.answers), unsaved: s.unsaved === true, lost: count(s.lost) }]
        : [],
    ),
  };
}

/** Whether there is anything to say. */
export function tellsAnything(recovered: Recovered): boolean {
  return recovered.lines > 0 || recovered.sessions.length > 0;
}
