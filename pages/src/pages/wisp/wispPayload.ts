// The "wisp" event's payload as the page reads it. The back end always sends the whole record; a field
// that is missing or of the wrong type falls back to the page's initial value rather than breaking
// the render.

export interface WispPayload {
  visible: boolean;
  remaining: string;
  typed: string;
  hint: string | null;
  app: string | null;
  fontSize: number;
  lineHeight: number;
  fontFamily: string;
}

export const INITIAL_WISP: WispPayload = {
  visible: false,
  remaining: "",
  typed: "",
  hint: null,
  app: null,
  fontSize: 13,
  lineHeight: 18,
  fontFamily: "Menlo, SFMono-Regular, monospace",
};

function text(v: unknown, fallback: string): string {
  return typeof v === "string" ? v : fallback;
}

function size(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : fallback;
}

/** The page state a "wisp" payload stands for: it replaces the previous state whole. */
export function readWispPayload(p: unknown): WispPayload {
  const o = typeof p === "object" && p !== null ? (p as Record<string, unknown>) : {};
  return {
    visible: o.visible === true,
    remaining: text(o.remaining, INITIAL_WISP.remaining),
    typed: text(o.typed, INITIAL_WISP.typed),
    hint: typeof o.hint === "string" ? o.hint : null,
    app: typeof o.app === "string" ? o.app : null,
    fontSize: size(o.fontSize, INITIAL_WISP.fontSize),
    lineHeight: size(o.lineHeight, INITIAL_WISP.lineHeight),
    fontFamily: text(o.fontFamily, "") || INITIAL_WISP.fontFamily,
  };
}
