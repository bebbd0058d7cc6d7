import type { TKey } from "../../lib/i18n";
import type { HealthSnapshot, StatusInfo } from "./types";

export type Level = "ok" | "warn" | "idle";

export interface Pill {
  key: TKey;
  level: Level;
}

export interface HealthView {
  listening: boolean;
  /** Recognition ended on a failure that trying again cannot mend: the capture runs, nothing is heard. */
  speechStopped: boolean;
  /**
   * Recognition's quick attempts failed: it tries again at a slow pace and comes back by itself, and the
   * audio meanwhile is kept, up to `keptSeconds`, to be transcribed once it is back.
   */
  speechRetrying: boolean;
  /** How many seconds of audio the back end keeps while recognition is away. */
  keptSeconds: number;
  /** Capture told the card it stopped: no audio arrives, and the back end keeps trying at a slow pace. */
  captureStopped: boolean;
  /** Only the computer's sound is captured: the microphone could not be started. */
  noMic: boolean;
  mode: string;
  speechError: string | null;
  modelError: string | null;
  /** The back end says its session journal is not being written. */
  journalFailing: boolean;
  mic: Pill;
  speech: Pill;
  model: Pill;
}

function lastErrorOf(health: HealthSnapshot | null, name: string): string | null {
  const workers = Array.isArray(health?.workers) ? health.workers : [];
  const worker = workers.find((w) => w && w.name === name);
  const error = worker?.lastError;
  return typeof error === "string" && error !== "" ? error : null;
}

/** The three pills and the derived flags from the last status and health records. */
export function deriveHealth(status: StatusInfo | null, health: HealthSnapshot | null): HealthView {
  const listening = status?.listening === true;
  const mode =
    (typeof health?.audioMode === "string" && health.audioMode) ||
    (typeof status?.audioMode === "string" && status.audioMode) ||
    "idle";
  const speechError = lastErrorOf(health, "stt");
  const modelError = lastErrorOf(health, "llm");

  // The pill says what is captured: "OK" only once audio arrives with both sides of the call in it.
  const captureState = typeof status?.capture === "string" ? status.capture : "live";
  const captureStopped = listening && captureState === "stopped";
  const noMic = listening && !captureStopped && mode === "system";
  const mic: Pill = !listening
    ? { key: "mic.idle", level: "idle" }
    : captureStopped
      ? { key: "mic.stopped", level: "warn" }
      : mode === "manual"
        ? { key: "mic.manual", level: "warn" }
        : captureState === "starting"
          ? { key: "mic.starting", level: "idle" }
          : noMic
            ? { key: "mic.noMic", level: "warn" }
            : mode === "mic"
              ? { key: "mic.micOnly", level: "warn" }
              : { key: "mic.ok", level: "ok" };
  // The speech worker says what it is doing; its last error is only the pill's title.
  const speechState = typeof status?.speech === "string" ? status.speech : "live";
  const speechStopped = listening && speechState === "stopped";
  const speechRetrying = listening && speechState === "retrying";
  const keptSeconds = typeof status?.audioKeptS === "number" && status.audioKeptS > 0 ? status.audioKeptS : 60;
  const speech: Pill = !listening
    ? { key: "speech.idle", level: "idle" }
    : speechStopped
      ? { key: "speech.stopped", level: "warn" }
      : speechState === "reconnecting" || speechRetrying
        ? { key: "speech.reconnecting", level: "warn" }
        : speechState === "connecting"
          ? { key: "speech.connecting", level: "idle" }
          : { key: "speech.ok", level: "ok" };
  const model: Pill = modelError ? { key: "ai.attention", level: "warn" } : { key: "ai.ok", level: "ok" };

  const journalFailing = health?.journalEnabled === false;

  return { listening, speechStopped, speechRetrying, keptSeconds, captureStopped, noMic, mode, speechError, modelError, journalFailing, mic, speech, model };
}

/**
 * What of a health snapshot the card shows: the workers' last errors, the capture mode and whether the
 * journal is written. A snapshot also brings fresh heartbeats and memory figures, which the card does not
 * show; one whose shown part is unchanged keeps the previous object, so React renders nothing for it.
 */
export function shownHealth(prev: HealthSnapshot | null, next: unknown): HealthSnapshot | null {
  if (typeof next !== "object" || next === null) return null;
  const snapshot = next as HealthSnapshot;
  const workers = Array.isArray(snapshot.workers)
    ? snapshot.workers.map((w) => ({ name: w?.name, lastError: w?.lastError ?? null }))
    : [];
  const shown: HealthSnapshot = { workers, audioMode: snapshot.audioMode, journalEnabled: snapshot.journalEnabled };
  return prev !== null && JSON.stringify(prev) === JSON.stringify(shown) ? prev : shown;
}

/** The same for the status record: an identical one keeps the previous object. */
export function sameOr<T>(prev: T | null, next: unknown): T | null {
  if (typeof next !== "object" || next === null) return null;
  return prev !== null && JSON.stringify(prev) === JSON.stringify(next) ? prev : (next as T);
}
