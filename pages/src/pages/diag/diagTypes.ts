// What the diagnostics page reads of the back end's records, and the size formats it shows. Every record
// arrives as untrusted JSON, so the readers check each field and fall back to a harmless value.

export interface DiagStatus {
  enabled: boolean;
  events: number;
  dropped: number;
  bytes: number;
  keys: boolean;
  paused: boolean;
  path: string | null;
}

export interface DiagTail {
  path: string | null;
  lines: string[];
  bytes: number;
}

export interface ProbeResult {
  ok: boolean;
  app: string;
  role: string;
  reason: string;
}

export interface SavedReport {
  path: string;
  bytes: number;
  /** Why the screenshot the report asked for is not in it. */
  screenshotError: string | null;
}

export const EMPTY_TAIL: DiagTail = { path: null, lines: [], bytes: 0 };

export const TAGS = ["wisp", "no_answer", "audio", "hotkey", "crash", "slow", "other"] as const;
export type Tag = (typeof TAGS)[number];

type Loose = Record<string, unknown>;

function obj(v: unknown): Loose {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Loose) : {};
}
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const bool = (v: unknown) => v === true;
const str = (v: unknown) => (typeof v === "string" ? v : "");
const strOrNull = (v: unknown) => (typeof v === "string" ? v : null);

export function readStatus(v: unknown): DiagStatus {
  const o = obj(v);
  return {
    enabled: bool(o.enabled),
    events: num(o.events),
    dropped: num(o.dropped),
    bytes: num(o.bytes),
    keys: bool(o.keys),
    paused: bool(o.paused),
    path: strOrNull(o.path),
  };
}

export function readTail(v: unknown): DiagTail {
  const o = obj(v);
  const lines = Array.isArray(o.lines) ? o.lines.filter((l): l is string => typeof l === "string") : [];
  return { path: strOrNull(o.path), lines, bytes: num(o.bytes) };
}

export function readProbe(v: unknown): ProbeResult {
  const o = obj(v);
  return { ok: bool(o.ok), app: str(o.app), role: str(o.role), reason: str(o.reason) };
}

export function readSaved(v: unknown): SavedReport {
  const o = obj(v);
  return { path: str(o.path), bytes: num(o.bytes), screenshotError: strOrNull(o.screenshotError) };
}

/** The id of an upload reply, or "ok" when it carries none. */
export function sentId(v: unknown): string {
  const id = obj(v).id;
  return typeof id === "string" || typeof id === "number" ? String(id) : "ok";
}

/** The header's size: bytes below 1 kB, else whole kibibytes. */
export function shortSize(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${Math.round(bytes / 1024)} kB`;
}

/** The form's size: bytes, kibibytes or mebibytes with one decimal. */
export function longSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} kB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
