// The diagnostics page: the live state of the diagnostics log and its newest lines, the problem report
// (note, rating, tags, screenshot wish), the two recording switches, the caret probe, and sending the
// report or saving it as a file. Every action is a command of the back end; the page listens to no event.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { errorText, invoke } from "../../lib/bridge";
import type { ArgsOf } from "../../lib/commands";
import { pollSerially } from "../../lib/poll";
import { fill, useI18n, type CountKey, type TKey } from "../../lib/i18n";
import {
  EMPTY_TAIL,
  TAGS,
  longSize,
  readProbe,
  readSaved,
  readStatus,
  readTail,
  sentId,
  shortSize,
  type DiagStatus,
  type DiagTail,
  type ProbeResult,
  type SavedReport,
  type Tag,
} from "./diagTypes";

const POLL_MS = 1000;
const TAIL_LIMIT = 200;
const PROBE_DELAY_MS = 3000;

type Tn = (key: CountKey, n: number) => string;

/** The count of events the log lost, when there is one. */
function droppedPart(tn: Tn, dropped: number): string {
  return dropped > 0 ? ` · ${tn("diag.dropped", dropped)}` : "";
}

/** What the window says instead of counts when this run records nothing. */
function recordingOff(t: (key: TKey) => string): string {
  return `${t("diag.record")}: ${t("diag.off")}`;
}

function closeWindow() {
  invoke("diag_close").catch(() => {});
}

export function DiagPage() {
  const { t, tn } = useI18n();
  const [status, setStatus] = useState<DiagStatus | null>(null);
  const [tail, setTail] = useState<DiagTail>(EMPTY_TAIL);

  const setStatusFrom = useCallback((v: unknown) => setStatus(readStatus(v)), []);

  useEffect(() => {
    let mounted = true;
    const poll = () =>
      Promise.all([invoke("diag_status"), invoke("diag_tail", { limit: TAIL_LIMIT })]).then(
        ([s, tl]) => {
          if (!mounted) return;
          setStatus(readStatus(s));
          setTail(readTail(tl));
        },
        // A failed poll leaves the last state on screen; the next one tries again.
        () => {},
      );
    const stop = pollSerially(poll, POLL_MS);
    return () => {
      mounted = false;
      stop();
    };
  }, []);

  const newestFirst = [...tail.lines].reverse().join("\n");

  return (
    <main className="diag">
      <header className="diag-header">
        <h1>LUMENFOLD · {t("diag.title")}</h1>
        {status &&
          (status.enabled ? (
            <span className="diag-counts">
              {tn("diag.events", status.events)} · {shortSize(tail.bytes)}
              {droppedPart(tn, status.dropped)}
            </span>
          ) : (
            <span className="diag-counts">{recordingOff(t)}</span>
          ))}
      </header>
      {status && <ReportForm status={status} onStatus={setStatusFrom} t={t} tn={tn} />}
      <section className="diag-log" aria-label="diag.jsonl">
        <div className="diag-log-path">{tail.path ?? "diag.jsonl"}</div>
        <pre>{newestFirst}</pre>
      </section>
    </main>
  );
}

interface FormProps {
  status: DiagStatus;
  onStatus: (v: unknown) => void;
  t: (key: TKey) => string;
  tn: Tn;
}

function ReportForm({ status, onStatus, t, tn }: FormProps) {
  const { lang } = useI18n();
  const [note, setNote] = useState("");
  const [rating, setRating] = useState(3);
  const [tags, setTags] = useState<Tag[]>([]);
  const [screenshot, setScreenshot] = useState(true);
  const [busy, setBusy] = useState(false);
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  const [saved, setSaved] = useState<SavedReport | null>(null);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const offId = useId();
  // A late reply must not touch a form that is gone.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const report = () => ({ note, rating, tags, screenshot, lang });

  const toggleTag = (tag: Tag) =>
    setTags((old) => (old.includes(tag) ? old.filter((x) => x !== tag) : [...old, tag]));

  const patchPrefs = (patch: ArgsOf<"diag_prefs">["patch"]) => {
    invoke("diag_prefs", { patch }).then(
      (v) => mounted.current && onStatus(v),
      (e) => mounted.current && setError(errorText(e)),
    );
  };

  const send = async () => {
    if (note.trim() === "" && tags.length === 0) {
      setError(t("diag.needNote"));
      return;
    }
    const r = report();
    setBusy(true);
    setError(null);
    try {
      const reply = await invoke("diag_upload", { report: r });
      if (mounted.current) setSent(sentId(reply));
    } catch (e) {
      if (!mounted.current) return;
      setUploadError(errorText(e));
      try {
        const result = await invoke("diag_export", { report: r });
        if (mounted.current) setSaved(readSaved(result));
      } catch (e2) {
        if (mounted.current) setError(errorText(e2));
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const result = await invoke("diag_export", { report: report() });
      if (mounted.current) setSaved(readSaved(result));
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const runProbe = () => {
    setProbe(null);
    setError(null);
    invoke("diag_probe", { delayMs: PROBE_DELAY_MS }).then(
      (v) => mounted.current && setProbe(readProbe(v)),
      (e) => mounted.current && setError(errorText(e)),
    );
  };

  const reveal = (path: string) => {
    invoke("diag_reveal", { path }).catch((e) => mounted.current && setError(errorText(e)));
  };

  let view;
  if (sent !== null) {
    view = (
      <div className="diag-done">
        <p>{fill(t("diag.sent"), { id: sent })}</p>
        <button type="button" onClick={closeWindow}>
          {t("diag.close")}
        </button>
      </div>
    );
  } else if (saved !== null) {
    view = (
      <div className="diag-done">
        {uploadError !== null && (
          <p className="diag-error" role="alert">
            {fill(t("diag.uploadFailed"), { error: uploadError })}
          </p>
        )}
        <p className="diag-saved">
          {saved.screenshotError === null
            ? fill(t("diag.saved"), { path: saved.path })
            : fill(t("diag.savedNoScreenshot"), { path: saved.path, error: saved.screenshotError })}
        </p>
        {error !== null && (
          <p className="diag-error" role="alert">
            {error}
          </p>
        )}
        <div className="diag-row">
          <button type="button" onClick={() => reveal(saved.path)}>
            {t("diag.openFolder")}
          </button>
          <button type="button" onClick={closeWindow}>
            {t("diag.close")}
          </button>
        </div>
      </div>
    );
  } else {
    view = (
      <>
        <textarea
          className="diag-note"
          rows={3}
          spellCheck={false}
          placeholder={t("diag.notePlaceholder")}
          value={note}
          onChange={(e) => setNote(e.target.value)}
        />
        <div className="diag-row diag-rating" role="group" aria-label={t("diag.rating")}>
          <span>{t("diag.rating")}</span>
          {[1, 2, 3, 4, 5].map((n) => (
            <button
              key={n}
              type="button"
              className={n <= rating ? "on" : undefined}
              aria-pressed={n <= rating}
              onClick={() => setRating(n)}
            >
              {n}
            </button>
          ))}
        </div>
        <div className="diag-row diag-tags">
          {TAGS.map((tag) => (
            <button
              key={tag}
              type="button"
              className={tags.includes(tag) ? "on" : undefined}
              aria-pressed={tags.includes(tag)}
              onClick={() => toggleTag(tag)}
            >
              {t(`diag.tag.${tag}` as TKey)}
            </button>
          ))}
        </div>
        <label className="diag-check">
          <input type="checkbox" checked={screenshot} onChange={(e) => setScreenshot(e.target.checked)} />
          {t("diag.screenshot")}
        </label>
        <label className="diag-check">
          <input type="checkbox" checked={status.keys} onChange={(e) => patchPrefs({ keys: e.target.checked })} />
          {t("diag.keys")}
        </label>
        <label className="diag-check">
          <input
            type="checkbox"
            checked={status.paused}
            onChange={(e) => patchPrefs({ paused: e.target.checked })}
          />
          {t("diag.paused")}
        </label>
        <div className="diag-row">
          <button type="button" onClick={runProbe}>
            {t("diag.probe")}
          </button>
          {probe && (
            <span className="diag-probe">
              {fill(t("diag.probeResult"), {
                app: probe.app || "—",
                role: probe.role || "—",
                reason: probe.reason || (probe.ok ? t("diag.probeOk") : "—"),
              })}
            </span>
          )}
        </div>
        {error !== null && (
          <p className="diag-error" role="alert">
            {error}
          </p>
        )}
        {/* The back end refuses an upload from a run without diagnostics: say so before the note is written. */}
        {!status.enabled && (
          <p className="diag-off" id={offId}>
            {t("diag.offSend")}
          </p>
        )}
        <div className="diag-row">
          <button
            type="button"
            disabled={busy || !status.enabled}
            aria-describedby={status.enabled ? undefined : offId}
            onClick={() => void send()}
          >
            {busy ? t("diag.uploading") : t("diag.submit")}
          </button>
          <button type="button" disabled={busy} onClick={() => void save()}>
            {t("diag.saveFile")}
          </button>
        </div>
        <p className="diag-hint">{t("diag.hint")}</p>
      </>
    );
  }

  return (
    <section className="diag-form" aria-label={t("diag.title")}>
      <div className="diag-row diag-head">
        <strong>{t("diag.title")}</strong>
        <button type="button" onClick={closeWindow}>
          {t("diag.close")}
        </button>
      </div>
      <div className="diag-stats">
        {status.enabled ? (
          <>
            {t("diag.record")}: {status.paused ? t("diag.paused") : t("diag.on")} · {tn("diag.events", status.events)} ·{" "}
            {longSize(status.bytes)}
            {droppedPart(tn, status.dropped)}
          </>
        ) : (
          recordingOff(t)
        )}
      </div>
      {view}
    </section>
  );
}
