// The back end's live state as the card shows it: the status and health records behind the three pills,
// and the last transcript lines.
import { useCallback, useEffect, useRef, useState } from "react";
import type { HealthRecord, StatusRecord } from "../../lib/commands";
import { isObject } from "../../lib/guards";
import { sameOr, shownHealth } from "./health";
import { PAINT_MS } from "./pacing";
import { dropInterim, pushLine, readLine } from "./transcript";
import type { HealthSnapshot, StatusInfo, TranscriptLine } from "./types";

export interface LiveState {
  status: StatusInfo | null;
  health: HealthSnapshot | null;
  lines: TranscriptLine[];
  /** The get_status reply: the status, or none when it is not a record. */
  takeStatus: (reply: StatusRecord) => void;
  /** The "status" event: a record that equals the shown one keeps the shown one. */
  updateStatus: (payload: StatusInfo) => void;
  takeHealth: (payload: HealthRecord | HealthSnapshot) => void;
  /** A "transcript" event: one line, interim or final. */
  takeLine: (payload: unknown) => void;
  clearLines: () => void;
}

export function useLiveState(): LiveState {
  const [status, setStatus] = useState<StatusInfo | null>(null);
  const [health, setHealth] = useState<HealthSnapshot | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  // A recognition service may send interim lines thousands of times a second; each one painted made the
  // web view's memory climb. Lines that follow within PAINT_MS of the last paint wait, folded into the
  // last four as they come, and are painted together.
  const held = useRef<TranscriptLine[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastPaint = useRef(Number.NEGATIVE_INFINITY);

  const takeStatus = useCallback((v: StatusRecord) => setStatus(isObject(v) ? v : null), []);
  const updateStatus = useCallback((p: StatusInfo) => setStatus((prev) => sameOr(prev, p)), []);
  const takeHealth = useCallback((p: HealthRecord | HealthSnapshot) => setHealth((prev) => shownHealth(prev, p)), []);
  const paintLines = useCallback(() => {
    timer.current = null;
    const waiting = held.current;
    held.current = [];
    lastPaint.current = Date.now();
    setLines((prev) => waiting.reduce(pushLine, prev));
  }, []);
  const takeLine = useCallback(
    (p: unknown) => {
      const line = readLine(p);
      if (!line) return;
      held.current = pushLine(held.current, line);
      if (timer.current !== null) return;
      const wait = lastPaint.current + PAINT_MS - Date.now();
      if (wait <= 0) paintLines();
      else timer.current = setTimeout(paintLines, wait);
    },
    [paintLines],
  );
  const clearLines = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    held.current = [];
    setLines([]);
  }, []);
  // Once recognition is not live (a connection ended, it stopped, the capture ended or restarted), an
  // unfinished line will never be finished: it goes rather than stand in italics as if still heard.
  const speech = status?.speech;
  useEffect(() => {
    if (speech === undefined || speech === "live") return;
    held.current = dropInterim(held.current);
    setLines(dropInterim);
  }, [speech]);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  return { status, health, lines, takeStatus, updateStatus, takeHealth, takeLine, clearLines };
}
