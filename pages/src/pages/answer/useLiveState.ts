// The back end's live state as the card shows it: the status and health records behind the three pills,
// and the last transcript lines.
import { useCallback, useState } from "react";
import type { HealthRecord, StatusRecord } from "../../lib/commands";
import { isObject } from "../../lib/guards";
import { sameOr, shownHealth } from "./health";
import { pushLine, readLine } from "./transcript";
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

  const takeStatus = useCallback((v: StatusRecord) => setStatus(isObject(v) ? v : null), []);
  const updateStatus = useCallback((p: StatusInfo) => setStatus((prev) => sameOr(prev, p)), []);
  const takeHealth = useCallback((p: HealthRecord | HealthSnapshot) => setHealth((prev) => shownHealth(prev, p)), []);
  const takeLine = useCallback((p: unknown) => {
    const line = readLine(p);
    if (line) setLines((prev) => pushLine(prev, line));
  }, []);
  const clearLines = useCallback(() => setLines([]), []);

  return { status, health, lines, takeStatus, updateStatus, takeHealth, takeLine, clearLines };
}
