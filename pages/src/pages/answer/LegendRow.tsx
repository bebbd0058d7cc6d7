// The settings panel's last row: which legend is active, and the import of a file or folder into it.
// The state lives in the page's root (useLegends); this row only shows it and reports the user's choices.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { errorText, invoke } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import { fill, type I18n, type TKey } from "../../lib/i18n";
import { noticeText, type Notice } from "./Banners";
import { ListPicker } from "./ListPicker";
import { NO_LEGENDS, readLegends, readLegendSource, readProfileHolds, type Legends, type ProfileHolds } from "./types";

/** How the last pick or import ended, as the row says it. */
export interface ImportOutcome {
  notice: Notice;
  ok: boolean;
}

export interface LegendState {
  legends: Legends;
  importing: boolean;
  outcome: ImportOutcome | null;
  /** Takes a legends payload from a reply or the "legend" event. */
  take: (payload: unknown) => void;
  /** Asks for the legends again: the profile file may have been edited since the last word on it. */
  refresh: () => void;
  /** The back end's word on how an import ended ("legend_import"). */
  told: (outcome: ImportOutcome) => void;
  choose: (name: string) => void;
  pickAndImport: () => void;
}

/**
 * The legends' page state and actions. `alive` tells whether the page is still mounted, so late
 * replies are dropped; `notify` shows a failure of set_legend as the page's general notice.
 */
export function useLegends(alive: { current: boolean }, notify: (text: string) => void): LegendState {
  const [legends, setLegends] = useState<Legends>(NO_LEGENDS);
  const [importing, setImporting] = useState(false);
  const [outcome, setOutcome] = useState<ImportOutcome | null>(null);
  // One pick or import at a time, including the moments before the import starts.
  const busy = useRef(false);
  // The back end has said how the running import ended: its failing reply says the same again.
  const toldNow = useRef(false);

  const told = useCallback(
    (next: ImportOutcome) => {
      if (!alive.current) return;
      toldNow.current = busy.current;
      setOutcome(next);
    },
    [alive],
  );

  const take = useCallback(
    (payload: unknown) => {
      const next = readLegends(payload);
      if (next && alive.current) setLegends(next);
    },
    [alive],
  );

  const refresh = useCallback(() => {
    invoke("get_legends").then(take, () => {});
  }, [take]);

  const choose = useCallback(
    (name: string) => {
      invoke("set_legend", { name }).then(take, (e) => alive.current && notify(errorText(e)));
    },
    [alive, notify, take],
  );

  const pickAndImport = useCallback(() => {
    if (busy.current) return;
    busy.current = true;
    toldNow.current = false;
    setOutcome(null);
    const fail = (e: unknown) => alive.current && !toldNow.current && setOutcome({ notice: { text: errorText(e) }, ok: false });
    void (async () => {
      try {
        let source;
        try {
          source = readLegendSource(await invoke("pick_legend_source"));
        } catch (e) {
          fail(e);
          return;
        }
        if (!source || !alive.current) return;
        setImporting(true);
        try {
          const cmd = source.kind === "dir" ? "import_legend_folder" : "import_legend_file";
          take(await invoke(cmd, { path: source.path }));
        } catch (e) {
          fail(e);
        } finally {
          if (alive.current) setImporting(false);
        }
      } finally {
        busy.current = false;
      }
    })();
  }, [alive, take]);

  return { legends, importing, outcome, take, refresh, told, pickAndImport, choose };
}

/**
 * The card's word on how an import ended, from the back end's "legend_import" event: what it added, or
 * why nothing was added. Null for a payload that is not one.
 */
export function importNotice(payload: unknown): ImportOutcome | null {
  if (!isObject(payload) || typeof payload.ok !== "boolean") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const legend = text(payload.legend);
  const source = text(payload.source);
  if (!payload.ok) return { notice: { key: "legend.importFailed", values: { legend, error: text(payload.error) } }, ok: false };
  const chars = { count: "legend.chars", n: count(payload.chars) } as const;
  // A résumé imported here lands in the notes, which the answers never read: the card says which file they do.
  const profile = text(payload.profile);
  // Only the user's own profile is read; a payload that does not say is taken for one, as before.
  const holds = readProfileHolds(payload.profileHolds) ?? "own";
  const then = profile === "" ? undefined : ({ key: holds === "own" ? "legend.answersRead" : "legend.answersNone", values: { profile } } as const);
  if (payload.folder === true) {
    const files = { count: "legend.files", n: count(payload.files) } as const;
    return { notice: { key: "legend.importedFolder", values: { chars, files, source, legend }, then }, ok: true };
  }
  return { notice: { key: "legend.importedFile", values: { chars, source, legend }, then }, ok: true };
}

/**
 * Brings the row's last line into the settings panel's view: with banners or the session dialog above
 * it, the panel shows only a few rows, and the import's result would stand below them, out of sight.
 * Only the panel scrolls; the card around it stays where it is.
 */
function useShownInPanel(text: string | null) {
  const line = useRef<HTMLDivElement>(null);
  // A panel opened again starts at its top, as ever: only a result that arrives while it is open moves it.
  // Moved before the frame that first shows the line, so no frame shows it out of view.
  const opened = useRef(false);
  useLayoutEffect(() => {
    if (!opened.current) {
      opened.current = true;
      return;
    }
    const el = line.current;
    const panel = el?.closest(".settings-panel");
    if (!el || !panel) return;
    const bring = () => {
      const inside = panel.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      // Its end at the panel's end, with the row and its button above it in as far as they fit.
      if (box.bottom > inside.bottom - panel.clientTop || box.top < inside.top + panel.clientTop)
        panel.scrollTop += box.bottom - (inside.top + panel.clientTop + panel.clientHeight) + 4;
    };
    bring();
    // A banner or dialog that comes or grows meanwhile squeezes the panel again: the line stays in view.
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(bring);
    watch.observe(panel);
    return () => watch.disconnect();
  }, [text]);
  return line;
}

/** What the panel says the answers read, for what the profile file gives them. */
const PROFILE_LINE = {
  own: "profile.file",
  sample: "profile.sample",
  nothing: "profile.none",
  unreadable: "profile.unreadable",
} as const satisfies Record<ProfileHolds, TKey>;

export function LegendRow({ i18n, state }: { i18n: I18n; state: LegendState }) {
  const { t, tn } = i18n;
  const { legends, importing, outcome, refresh } = state;
  const errorId = useId();
  const said = outcome === null ? null : noticeText(t, tn, outcome.notice);
  const lineRef = useShownInPanel(said);
  const error = outcome !== null && !outcome.ok;
  // The panel opens: whether the profile is still the sample is read again, the user may have edited it.
  useEffect(refresh, [refresh]);
  const profile = legends.profile;
  return (
    <>
      {profile !== null && (
        <div className={profile.holds === "own" ? "profile-line" : "profile-line profile-warn"}>
          {fill(t(PROFILE_LINE[profile.holds]), { path: profile.path })}
        </div>
      )}
      <div className="settings-row legend-row">
        <ListPicker
          options={
            legends.names.length === 0
              ? [{ value: "", label: t("settings.none") }]
              : legends.names.map((name) => ({ value: name, label: name }))
          }
          value={legends.names.length > 0 ? legends.active : ""}
          onChange={state.choose}
          ariaDescribedBy={error ? errorId : undefined}
        />
        <button type="button" disabled={importing} onClick={state.pickAndImport}>
          {importing ? t("legend.importing") : t("legend.pick")}
        </button>
      </div>
      {said !== null && (
        <div ref={lineRef} id={error ? errorId : undefined} className={error ? "legend-error" : "legend-result"} role={error ? "alert" : "status"}>
          {said}
        </div>
      )}
    </>
  );
}
