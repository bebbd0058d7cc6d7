// The settings panel's last row: which legend is active, and the import of a file or folder into it.
// The state lives in the page's root (useLegends); this row only shows it and reports the user's choices.
import { useCallback, useId, useRef, useState } from "react";
import { errorText, invoke } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import type { I18n } from "../../lib/i18n";
import type { Notice } from "./Banners";
import { ListPicker } from "./ListPicker";
import { NO_LEGENDS, readLegends, readLegendSource, type Legends } from "./types";

export interface LegendState {
  legends: Legends;
  importing: boolean;
  error: string | null;
  /** Takes a legends payload from a reply or the "legend" event. */
  take: (payload: unknown) => void;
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
  const [error, setError] = useState<string | null>(null);
  // One pick or import at a time, including the moments before the import starts.
  const busy = useRef(false);

  const take = useCallback(
    (payload: unknown) => {
      const next = readLegends(payload);
      if (next && alive.current) setLegends(next);
    },
    [alive],
  );

  const choose = useCallback(
    (name: string) => {
      invoke("set_legend", { name }).then(take, (e) => alive.current && notify(errorText(e)));
    },
    [alive, notify, take],
  );

  const pickAndImport = useCallback(() => {
    if (busy.current) return;
    busy.current = true;
    setError(null);
    const fail = (e: unknown) => alive.current && setError(errorText(e));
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

  return { legends, importing, error, take, choose, pickAndImport };
}

/**
 * The card's word on how an import ended, from the back end's "legend_import" event: what it added, or
 * why nothing was added. Null for a payload that is not one.
 */
export function importNotice(payload: unknown): Notice | null {
  if (!isObject(payload) || typeof payload.ok !== "boolean") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const legend = text(payload.legend);
  const source = text(payload.source);
  if (!payload.ok) return { key: "legend.importFailed", values: { legend, error: text(payload.error) } };
  const chars = count(payload.chars);
  if (payload.folder === true) return { key: "legend.importedFolder", values: { chars, files: count(payload.files), source, legend } };
  return { key: "legend.importedFile", values: { chars, source, legend } };
}

export function LegendRow({ i18n, state }: { i18n: I18n; state: LegendState }) {
  const { t } = i18n;
  const { legends, importing, error } = state;
  const errorId = useId();
  return (
    <>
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
      {error !== null && (
        <div id={errorId} className="legend-error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}
