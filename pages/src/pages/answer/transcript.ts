import type { TranscriptLine } from "./types";

export const SHOWN_LINES = 4;

/** An interim line is replaced by whatever comes next; only the newest four lines are kept. */
export function pushLine(lines: readonly TranscriptLine[], line: TranscriptLine): TranscriptLine[] {
  const last = lines.at(-1);
  const kept = last && !last.final ? lines.slice(0, -1) : lines.slice();
  kept.push(line);
  return kept.slice(-SHOWN_LINES);
}

/** The lines without an unfinished one at the end: recognition stopped before it became final. */
export function dropInterim(lines: TranscriptLine[]): TranscriptLine[] {
  return lines.at(-1)?.final === false ? lines.slice(0, -1) : lines;
}

/** A "transcript" payload as a line, or null when it carries no text. */
export function readLine(payload: unknown): TranscriptLine | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.text !== "string") return null;
  return { text: p.text, final: p.final === true, ts: typeof p.ts === "number" ? p.ts : 0 };
}
