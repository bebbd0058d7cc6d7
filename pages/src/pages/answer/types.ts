// What the answer page reads of the back end's records. Only the fields the page uses are named;
// everything arrives as untrusted JSON, so readers check types before use.

export interface StatusInfo {
  listening?: boolean;
  audioMode?: string;
  /** The speech worker: "idle", "connecting", "live", "reconnecting", "retrying" or "stopped". */
  speech?: string;
  /** Seconds of audio kept while recognition is away. */
  audioKeptS?: number;
  /** The capture: "idle", "starting", "live" or "stopped". */
  capture?: string;
  [other: string]: unknown;
}

export interface HealthWorker {
  name?: string;
  lastError?: string | null;
}

export interface HealthSnapshot {
  workers?: HealthWorker[];
  audioMode?: string;
  [other: string]: unknown;
}

export interface Permissions {
  mic?: boolean;
  screen?: boolean;
  accessibility?: boolean;
  helper?: boolean;
  /** The sound server has an output whose sound capture can record. */
  output?: boolean;
  /** A sound server answered at all. */
  soundServer?: boolean;
  /** A request found a source the running capture lacked, and capture starts again to take it. */
  captureRestart?: boolean;
}

export interface Settings {
  scale: number;
  opacity: number;
  accent: string;
  wispAuto: boolean;
  thinkMode: boolean;
}

export const DEFAULT_SETTINGS: Settings = {
  scale: 1,
  opacity: 1,
  accent: "#7fd1b9",
  wispAuto: true,
  thinkMode: false,
};

export interface DiagStatus {
  enabled?: boolean;
  events?: number;
  [other: string]: unknown;
}

export interface AnswerEvent {
  phase?: string;
  id?: number;
  deep?: boolean;
  text?: string;
  error?: string;
  /** On "done": the answer was cut to the length the back end keeps. */
  cut?: boolean;
  /** On "error": the part of the back end that failed ("stt" when speech recognition gave up). */
  scope?: string;
}

export interface TranscriptLine {
  text: string;
  final: boolean;
  ts: number;
}

/** Reads a settings payload over the settings the page had, keeping known values for bad fields. */
export function readSettings(payload: unknown, base: Settings): Settings {
  if (!payload || typeof payload !== "object") return base;
  const p = payload as Record<string, unknown>;
  const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
  const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
  return {
    scale: num(p.scale, base.scale),
    opacity: num(p.opacity, base.opacity),
    accent: typeof p.accent === "string" ? p.accent : base.accent,
    wispAuto: bool(p.wispAuto, base.wispAuto),
    thinkMode: bool(p.thinkMode, base.thinkMode),
  };
}

/** The legends payload: the active legend, the start of its text and every legend's folder name. */
/**
 * What the profile file gives the answers: the user's own profile, the sample a first start wrote
 * (which they leave out), nothing (no file, or a blank one) or nothing because it cannot be read.
 */
export type ProfileHolds = "own" | "sample" | "nothing" | "unreadable";
const PROFILE_HOLDS: readonly string[] = ["own", "sample", "nothing", "unreadable"] satisfies ProfileHolds[];

export function readProfileHolds(value: unknown): ProfileHolds | null {
  return typeof value === "string" && PROFILE_HOLDS.includes(value) ? (value as ProfileHolds) : null;
}

/** The profile the answers read: its file, and what it gives them. */
export interface Profile {
  path: string;
  holds: ProfileHolds;
}

export interface Legends {
  active: string;
  body: string;
  names: string[];
  /** None when the payload does not name it. */
  profile: Profile | null;
}

export const NO_LEGENDS: Legends = { active: "", body: "", names: [], profile: null };

function readProfile(payload: unknown): Profile | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const holds = readProfileHolds(p.holds);
  return typeof p.path === "string" && p.path !== "" && holds !== null ? { path: p.path, holds } : null;
}

/** Reads a legends payload; null when it is not one. */
export function readLegends(payload: unknown): Legends | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.active !== "string" || !Array.isArray(p.names)) return null;
  return {
    active: p.active,
    body: typeof p.body === "string" ? p.body : "",
    names: p.names.filter((n): n is string => typeof n === "string"),
    profile: readProfile(p.profile),
  };
}

/** What the source picker answers: a chosen file or folder, or nothing. */
export interface LegendSource {
  kind: "dir" | "file";
  path: string;
}

export function readLegendSource(payload: unknown): LegendSource | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.path !== "string") return null;
  return { kind: p.kind === "dir" ? "dir" : "file", path: p.path };
}
