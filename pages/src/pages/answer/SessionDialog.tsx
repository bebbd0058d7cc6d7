// The session dialog: the user confirms the start or the end of an interview session, then sees where
// it was saved and how the debrief went. The page recreates it for every prompt (its key is the
// prompt's seq), so each prompt starts with a fresh state.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { errorText as failureText, invoke, listen } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import type { PermissionsRecord } from "../../lib/commands";
import type { I18n } from "../../lib/i18n";
import type { Permissions } from "./types";
import { captureOutlook } from "./capture";
import { focusFirst, trapTab, useReturnFocus } from "./modalFocus";

export type SessionAction = "start" | "stop";

export interface SessionPrompt {
  action: SessionAction;
  seq: number;
}

export interface SessionSaved {
  dir: string;
  turns: number;
  error: string | null;
}

export interface SessionSummary {
  ok: boolean;
  dir: string;
  error: string | null;
}

/**
 * How old the page's permission record may be for a start dialog to trust it about capture; an older one
 * (or none) makes the dialog look again, once.
 */
export const CAPTURE_FRESH_MS = 30_000;

/** The page's newest permission record and when it arrived (Date.now()), or nulls before the first. */
export interface PermissionsSeen {
  permissions: Permissions | null;
  at: number | null;
}

/** What a confirmed stop answers: where sessions are kept and how long the back end may take to say more. */
export interface StopReply {
  saveWaitMs: number;
  sessionsDir: string;
}

/**
 * The wait for "session_saved" when the back end did not say how long it may take: its own limits, the
 * late words of the speech worker, one scoring round and the debrief request, end to end.
 */
export const SAVE_WAIT_MS = 61_500;

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function errorField(v: unknown): string | null {
  return typeof v === "string" && v !== "" ? v : null;
}

export function readSaved(p: unknown): SessionSaved {
  const o = isObject(p) ? p : {};
  return { dir: text(o.dir), turns: typeof o.turns === "number" ? o.turns : 0, error: errorField(o.error) };
}

export function readSummary(p: unknown): SessionSummary {
  const o = isObject(p) ? p : {};
  return { ok: o.ok === true, dir: text(o.dir), error: errorField(o.error) };
}

export function readStopReply(v: unknown): StopReply {
  const o = isObject(v) ? v : {};
  const wait = typeof o.saveWaitMs === "number" && Number.isFinite(o.saveWaitMs) && o.saveWaitMs > 0 ? o.saveWaitMs : SAVE_WAIT_MS;
  return { saveWaitMs: wait, sessionsDir: text(o.sessionsDir) };
}

/** The prompt after a "session_prompt" event: every start or stop is a fresh dialog; "cancel" closes it. */
export function nextPrompt(prev: SessionPrompt | null, payload: unknown): SessionPrompt | null {
  const action = isObject(payload) ? payload.action : undefined;
  if (action === "start" || action === "stop") return { action, seq: (prev?.seq ?? 0) + 1 };
  return action === "cancel" ? null : prev;
}

/** The prompt the card shows, the "session_prompt" event's handler and the dialog's close. */
export function useSessionPrompt(): [SessionPrompt | null, (payload: unknown) => void, () => void] {
  const [prompt, setPrompt] = useState<SessionPrompt | null>(null);
  const take = useCallback((payload: unknown) => setPrompt((prev) => nextPrompt(prev, payload)), []);
  const close = useCallback(() => setPrompt(null), []);
  return [prompt, take, close];
}

export interface SessionDialogProps {
  i18n: I18n;
  prompt: SessionPrompt;
  /** The dialog is done; the page drops its record. */
  onClose: () => void;
  /** Tells the card where the transcript went when the dialog had to stop waiting for the back end. */
  onSavedUnconfirmed: (sessionsDir: string) => void;
  /** The page's permission record: a start says from it whether capture can work. */
  seen: PermissionsSeen;
  /** Hands a fresh permission record, from the dialog's own look, to the page. */
  onPermissions: (record: PermissionsRecord) => void;
}

export function SessionDialog({ i18n, prompt, onClose, onSavedUnconfirmed, seen, onPermissions }: SessionDialogProps) {
  const { t } = i18n;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);
  const [saved, setSaved] = useState<SessionSaved | null>(null);
  const [summary, setSummary] = useState<SessionSummary | null>(null);
  // A start trusts the page's record about capture when it is recent; otherwise it looks once, so that a
  // start that would hear nothing says so before it is confirmed, not later under the last answer.
  const [captureKnown, setCaptureKnown] = useState(
    () => seen.permissions !== null && seen.at !== null && Date.now() - seen.at <= CAPTURE_FRESH_MS,
  );

  const alive = useRef(true);
  const savedRef = useRef(false);
  const waitTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const layerRef = useRef<HTMLDivElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const revealRef = useRef<HTMLButtonElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const id = useId();

  useReturnFocus();

  useEffect(() => {
    alive.current = true;
    const stops: (() => void)[] = [];
    const on = (event: string, handler: (payload: unknown) => void) => {
      listen<unknown>(event, (p) => alive.current && handler(p)).then(
        (stop) => (alive.current ? stops.push(stop) : stop()),
        () => {
          // Without the subscription the dialog still closes by its own time limit.
        },
      );
    };
    on("session_saved", (p) => {
      savedRef.current = true;
      if (waitTimer.current !== null) clearTimeout(waitTimer.current);
      waitTimer.current = null;
      setSaved(readSaved(p));
    });
    on("session_summary", (p) => setSummary(readSummary(p)));
    return () => {
      alive.current = false;
      for (const stop of stops) stop();
      if (waitTimer.current !== null) clearTimeout(waitTimer.current);
      waitTimer.current = null;
    };
  }, []);

  const lookAtCapture = prompt.action === "start" && !captureKnown;
  const looking = useRef(false);
  useEffect(() => {
    if (!lookAtCapture || looking.current) return;
    looking.current = true;
    invoke("get_permissions").then(
      (v) => {
        onPermissions(v);
        if (alive.current) setCaptureKnown(true);
      },
      () => {},
    );
  }, [lookAtCapture, onPermissions]);

  // The confirm button has the focus when the dialog opens, the reveal button (or close) once saved.
  useEffect(() => {
    focusFirst(confirmRef, layerRef);
  }, []);
  const hasFolder = saved !== null && saved.dir !== "";
  useEffect(() => {
    if (saved !== null) focusFirst(hasFolder ? revealRef : closeRef, layerRef);
  }, [saved, hasFolder]);
  // A disabled button loses the focus; the dialog keeps it so that the keys stay inside.
  useEffect(() => {
    if (busy && saved === null) layerRef.current?.focus();
  }, [busy, saved]);

  const cancel = () => {
    setBusy(true);
    invoke("cancel_session_prompt").catch(() => {});
    onClose();
  };

  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      if (prompt.action === "start") {
        await invoke("confirm_session_start");
        if (alive.current) onClose();
        return;
      }
      const reply = readStopReply(await invoke("confirm_session_stop"));
      if (!alive.current || savedRef.current) return;
      // The folder is written before the debrief; if its report never comes, say where sessions go.
      waitTimer.current = setTimeout(() => {
        waitTimer.current = null;
        if (!alive.current || savedRef.current) return;
        onSavedUnconfirmed(reply.sessionsDir);
        cancel();
      }, reply.saveWaitMs);
    } catch (e) {
      if (!alive.current) return;
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
      setBusy(false);
    }
  };

  // A desktop without a file manager fails the reveal: say so rather than leave the button silent.
  const reveal = () => {
    setRevealError(null);
    invoke("reveal_session").catch((e) => alive.current && setRevealError(failureText(e)));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    trapTab(e, layerRef.current);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (saved !== null || !busy) cancel();
    }
  };

  const titleId = `${id}-title`;
  const descId = `${id}-desc`;
  const captureId = `${id}-capture`;
  // What a session started now would hear, when it is not both sides of the call: the first sentence
  // says what it would hear, the second what helps.
  const outlook = seen.permissions !== null ? captureOutlook(seen.permissions) : null;
  const captureNote =
    prompt.action === "start" && saved === null && captureKnown && outlook !== null && outlook.hears !== "both" ? outlook : null;
  const captureOff = captureNote !== null;

  let hint: { text: string; err: boolean } | null = null;
  if (saved !== null) {
    if (saved.error !== null) hint = { text: saved.error, err: true };
    else if (summary === null) hint = { text: t("session.summarizing"), err: false };
    else if (summary.ok) hint = { text: t("session.summaryOk"), err: false };
    else hint = { text: `${t("session.summaryFailed")} ${summary.error ?? ""}`, err: true };
  }

  return (
    <div
      ref={layerRef}
      className="session-dialog"
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      aria-describedby={captureOff ? `${descId} ${captureId}` : descId}
      aria-busy={busy && saved === null}
      tabIndex={-1}
      onKeyDown={onKeyDown}
    >
      <div className="session-title" id={titleId}>
        {t("session.title")}
      </div>
      {saved === null ? (
        <>
          <div className="session-question" id={descId}>
            {prompt.action === "start" ? t("session.startQ") : t("session.stopQ")}
          </div>
          {captureNote !== null && (
            <div className={captureNote.hears === "nothing" ? "session-hint session-err" : "session-hint session-warn"} id={captureId} role="alert">
              {captureNote.hears === "nothing" ? (
                <>
                  {t("session.captureOff")} {captureNote.step !== null && t(captureNote.step)}
                </>
              ) : (
                t(captureNote.hears === "computer" ? "session.hearsComputer" : "session.hearsMic")
              )}
            </div>
          )}
          <div className="session-buttons">
            <button ref={confirmRef} type="button" className="session-primary" disabled={busy} onClick={() => void confirm()}>
              {prompt.action === "start" ? t("session.start") : busy ? t("session.working") : t("session.stop")}
            </button>
            <button type="button" disabled={busy} onClick={cancel}>
              {t("session.cancel")}
            </button>
          </div>
          {error !== null && (
            <div className="session-hint session-err" role="alert">
              {error}
            </div>
          )}
        </>
      ) : (
        <>
          <div className="session-saved" id={descId}>
            {t("session.savedTo")} <code className="inline-code session-dir">{hasFolder ? saved.dir : t("session.noFolder")}</code>
          </div>
          <div className="session-buttons">
            <button ref={revealRef} type="button" disabled={!hasFolder} onClick={reveal}>
              {t("session.reveal")}
            </button>
            <button ref={closeRef} type="button" onClick={cancel}>
              {t("session.close")}
            </button>
          </div>
          {hint !== null && (
            <div className={hint.err ? "session-hint session-err" : "session-hint"} role={hint.err ? "alert" : "status"}>
              {hint.text}
            </div>
          )}
          {revealError !== null && (
            <div className="session-hint session-err" role="alert">
              {revealError}
            </div>
          )}
        </>
      )}
    </div>
  );
}
