// The answer card: live status, the last transcript lines, the detected question and the streamed
// answer, driven by the back end's events. All of the page's state lives in this root component.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { invoke, listen, setZoom } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import { pollSerially } from "../../lib/poll";
import { fill, shortcutSigns, useI18n, type TKey } from "../../lib/i18n";
import { useQuestionTail } from "./question";
import { usePacedAnswer } from "./pacing";
import { deriveHealth, sameOr, shownHealth, type Level } from "./health";
import { AnswerMarkdown } from "./markdown";
import { SessionDialog, type SessionPrompt } from "./SessionDialog";
import { LegendRow, useLegends } from "./LegendRow";
import { SettingsPanel } from "./SettingsPanel";
import { Tour } from "./Tour";
import { WISP_SAMPLE } from "./tour";
import { pushLine, readLine } from "./transcript";
import {
  DEFAULT_SETTINGS,
  readSettings,
  type AnswerEvent,
  type DiagStatus,
  type HealthSnapshot,
  type Permissions,
  type Settings,
  type StatusInfo,
  type TranscriptLine,
} from "./types";
import { useTimedNotice } from "./useTimedNotice";
import { useCardBounds } from "./cardBounds";
import { useFreshness, usePausedWhileHidden, useSteps } from "./motion";

export const NOTICE_MS = 4000;
export const RECOVERED_MS = 12000;
export const PERMISSION_POLL_MS = 2000;
export const SLIDER_SEND_MS = 120;
const MANUAL_FOCUS_MS = 60;
// The stepped animations: the live dot dims and lights every 1.2 s while speech is fresh, the caret
// blinks every 0.5 s, the thinking glint moves four places a cycle.
export const DOT_STEP_MS = 1200;
export const CARET_STEP_MS = 500;
export const SHIMMER_STEP_MS = 300;

/** The general notice is either one of the page's own texts or a text from outside (an error). */
export type Notice = { key: TKey } | { text: string };

/** How far from the follow position the reader may be and still count as following. */
const SCROLL_SLACK_PX = 4;

const FOOTER_HINTS: [string, TKey][] = [
  ["⌃⌥I", "foot.type"],
  ["⌃⌥G", "foot.wisp"],
  ["⌃⌥P", "foot.problem"],
  ["⌃⌥J", "foot.ask"],
  ["⌃⌥S", "foot.settings"],
  ["⌃⌥N", "foot.newChat"],
  ["⌃⌥X", "foot.hide"],
];

function applySettings(s: Settings): void {
  const root = document.documentElement.style;
  root.setProperty("--ui-opacity", String(s.opacity));
  root.setProperty("--accent", s.accent);
  setZoom(s.scale).catch(() => {
    // The back end sizes the window for the scale as well; a refused zoom leaves the text size.
  });
}

/** Linux has no consent to give: the permission banner says what is missing and what mends it. */
function onLinux(): boolean {
  return typeof navigator !== "undefined" && /linux|x11/i.test(navigator.userAgent) && !/android/i.test(navigator.userAgent);
}

// Each stepped animation is its own small component, so that a step re-renders it alone, not the card.
function LiveDot({ live, fresh }: { live: boolean; fresh: boolean }) {
  const pulse = useSteps(2, DOT_STEP_MS, live && fresh);
  const className = live ? (fresh ? `dot dot-live dot-fresh${pulse === 1 ? " dot-dim" : ""}` : "dot dot-live") : "dot";
  return <span className={className} aria-hidden="true" />;
}

function Caret() {
  const blink = useSteps(2, CARET_STEP_MS, true);
  return <span className={blink === 1 ? "caret caret-off" : "caret"} aria-hidden="true" />;
}

function Shimmer() {
  const glint = useSteps(4, SHIMMER_STEP_MS, true);
  return <span className={`shimmer shimmer-${glint}`} aria-hidden="true" />;
}

export function AnswerPage() {
  const i18n = useI18n();
  const { t } = i18n;

  const [status, setStatus] = useState<StatusInfo | null>(null);
  const [health, setHealth] = useState<HealthSnapshot | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [answer, dispatch] = usePacedAnswer();
  const [recovered, showRecovered] = useTimedNotice<number>(RECOVERED_MS);
  const [notice, showNotice, clearNotice] = useTimedNotice<Notice>(NOTICE_MS);
  const [manual, setManual] = useState(false);
  const [manualInput, setManualInput] = useState("");
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const [asking, setAsking] = useState(false);
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [panelOpen, setPanelOpen] = useState(false);
  const [shareProbe, setShareProbe] = useState(false);
  const [diagStatus, setDiagStatus] = useState<DiagStatus | null>(null);
  const [tourStep, setTourStep] = useState<number | null>(null);
  const [sessionPrompt, setSessionPrompt] = useState<SessionPrompt | null>(null);

  const alive = useRef(true);
  const notifyText = useCallback((text: string) => showNotice({ text }), [showNotice]);
  const legends = useLegends(alive, notifyText);
  const takeLegends = legends.take;
  const settingsRef = useRef<Settings>(DEFAULT_SETTINGS);
  const sendTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const questionRef = useRef<HTMLElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);

  const takeSettings = useCallback((payload: unknown) => {
    const next = readSettings(payload, settingsRef.current);
    settingsRef.current = next;
    setSettings(next);
    applySettings(next);
  }, []);

  const takePermissions = useCallback((payload: unknown) => {
    if (isObject(payload)) setPermissions(payload as Permissions);
  }, []);

  useEffect(() => {
    alive.current = true;
    let mounted = true;
    const stops: (() => void)[] = [];

    const on = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, (payload) => {
        if (mounted) handler(payload);
      }).then(
        (stop) => (mounted ? stops.push(stop) : stop()),
        () => {
          // Without the subscription the page simply keeps its last state.
        },
      );
    };
    const call = <T,>(cmd: string, use: (value: T) => void) => {
      invoke<T>(cmd).then(
        (value) => {
          if (mounted) use(value);
        },
        () => {
          // A failed start-up call leaves the initial value.
        },
      );
    };

    on<StatusInfo>("status", (p) => setStatus((prev) => sameOr(prev, p)));
    on<HealthSnapshot>("health", (p) => setHealth((prev) => shownHealth(prev, p)));
    on<{ active?: boolean }>("manual", (p) => {
      const active = isObject(p) && p.active === true;
      setManual(active);
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
      focusTimer.current = active ? setTimeout(() => inputRef.current?.focus(), MANUAL_FOCUS_MS) : null;
    });
    on<unknown>("transcript", (p) => {
      const line = readLine(p);
      if (line) setLines((prev) => pushLine(prev, line));
    });
    on<{ text?: unknown }>("question", (p) => {
      clearNotice();
      dispatch({ type: "question", text: isObject(p) && typeof p.text === "string" ? p.text : "" });
    });
    on<unknown>("chat", () => {
      dispatch({ type: "chat" });
      setManualInput("");
      setLines([]);
      showNotice({ key: "notice.newChat" });
    });
    on<{ on?: unknown }>("share_probe", (p) => setShareProbe(isObject(p) && p.on === true));
    on<AnswerEvent>("answer", (p) => {
      if (isObject(p)) dispatch({ type: "answer", event: p });
    });
    on<{ lines?: unknown }>("recovered", (p) => {
      const n = isObject(p) && typeof p.lines === "number" ? p.lines : 0;
      showRecovered(n);
    });

    call<StatusInfo>("get_status", (v) => setStatus(isObject(v) ? v : null));
    call<DiagStatus>("diag_status", (v) => setDiagStatus(isObject(v) ? v : null));
    call<HealthSnapshot>("get_health", (v) => setHealth((prev) => shownHealth(prev, v)));
    call<Permissions>("get_permissions", takePermissions);
    call<unknown>("get_legends", takeLegends);

    on<unknown>("permissions", () => {
      setAsking(true);
      invoke<Permissions>("request_permissions")
        .then(
          (v) => {
            if (!mounted) return;
            takePermissions(v);
            // Linux asks nobody: the key only looks again, so it says what it found.
            if (onLinux() && isObject(v))
              showNotice({ key: v.mic === true && v.screen === true && v.helper !== false ? "perm.recheckOk" : "perm.recheckMissing" });
          },
          () => {
            // The permissions stay as they were; the banner still tells what is missing.
          },
        )
        .finally(() => mounted && setAsking(false));
    });
    call<boolean>("onboarding_pending", (pending) => {
      if (pending === true) setTourStep(0);
    });
    call<Settings>("get_settings", takeSettings);

    on<Settings>("settings", takeSettings);
    on<unknown>("settings_toggle", () => setPanelOpen((open) => !open));
    on<{ action?: unknown }>("session_prompt", (p) => {
      const action = isObject(p) ? p.action : undefined;
      // Every start or stop prompt is a fresh dialog; "cancel" from the back end closes it.
      if (action === "start" || action === "stop") setSessionPrompt((prev) => ({ action, seq: (prev?.seq ?? 0) + 1 }));
      else if (action === "cancel") setSessionPrompt(null);
    });
    on<unknown>("legend", takeLegends);

    return () => {
      mounted = false;
      alive.current = false;
      for (const stop of stops) stop();
      if (sendTimer.current !== null) clearTimeout(sendTimer.current);
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
      sendTimer.current = null;
      focusTimer.current = null;
    };
  }, [clearNotice, showNotice, showRecovered, takeLegends, takePermissions, takeSettings]);

  // While the microphone or screen recording is missing, look again every two seconds: the user
  // may grant it in the system settings without telling us.
  const missing = permissions !== null && (permissions.mic !== true || permissions.screen !== true);
  useEffect(() => {
    if (!missing) return;
    let mounted = true;
    // The first look waits one period: the permissions were just read.
    let stop: (() => void) | null = null;
    const first = setTimeout(() => {
      stop = pollSerially(
        () =>
          invoke<Permissions>("get_permissions").then(
            (v) => mounted && takePermissions(v),
            () => {},
          ),
        PERMISSION_POLL_MS,
      );
    }, PERMISSION_POLL_MS);
    return () => {
      mounted = false;
      clearTimeout(first);
      stop?.();
    };
  }, [missing, takePermissions]);

  // The card follows a growing answer only while the reader is where it last put them, and never past
  // the question's top, so the question stays in view while the answer streams. A new question follows
  // again.
  const following = useRef(true);
  const followTarget = () => {
    const body = bodyRef.current;
    if (!body) return 0;
    const bottom = Math.max(0, body.scrollHeight - body.clientHeight);
    const question = questionRef.current;
    if (!question) return bottom;
    const top = question.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    return Math.max(0, Math.min(bottom, top));
  };
  // Following means being at the follow point: a reader above it re-reads, a reader below it reads
  // ahead, and neither is moved. The scroll event of the card's own move arrives a frame later, often
  // after more text has moved the follow point: only a position the card did not set is the reader's.
  const placedAt = useRef<number | null>(null);
  const onBodyScroll = () => {
    const body = bodyRef.current;
    if (!body) return;
    if (placedAt.current !== null && Math.abs(body.scrollTop - placedAt.current) < 1) return;
    placedAt.current = null;
    following.current = Math.abs(body.scrollTop - followTarget()) <= SCROLL_SLACK_PX;
  };
  useEffect(() => {
    following.current = true;
  }, [answer.asked]);
  useEffect(() => {
    const body = bodyRef.current;
    if (!body || !following.current) return;
    body.scrollTop = followTarget();
    placedAt.current = body.scrollTop;
  }, [answer.answer, answer.question, answer.asked]);

  const changeSettings = useCallback((patch: Partial<Settings>, immediate: boolean) => {
    const next = { ...settingsRef.current, ...patch };
    settingsRef.current = next;
    setSettings(next);
    applySettings(next);
    if (sendTimer.current !== null) clearTimeout(sendTimer.current);
    sendTimer.current = null;
    // The whole object goes out, so a pending slider value is never lost to a later click.
    const send = () => {
      sendTimer.current = null;
      invoke("set_settings", { patch: next }).catch(() => {});
    };
    if (immediate) send();
    else sendTimer.current = setTimeout(send, SLIDER_SEND_MS);
  }, []);

  const leaveManual = () => invoke("set_answer_interactive", { active: false }).catch(() => {});

  const submitManual = async () => {
    const text = manualInput.trim();
    if (!text) return;
    setManualInput("");
    dispatch({ type: "ask", text });
    await invoke("ask_manual", { question: text }).catch(() => {});
    await leaveManual();
    if (alive.current) setManual(false);
  };

  const onManualKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    setManual(false);
    void leaveManual();
  };

  const view = deriveHealth(status, health);
  const speechFresh = useFreshness(lines, view.listening);
  const liveDot = view.listening && !view.speechStopped;
  usePausedWhileHidden();
  useCardBounds(cardRef);
  // While the tour runs the card shows its demo content; the live state stays as it is underneath.
  const touring = tourStep !== null;
  const shownLines = touring
    ? [
        { text: t("tour.demoLine1"), final: true, ts: 0 },
        { text: t("tour.demoLine2"), final: true, ts: 1 },
      ]
    : lines;
  const shownQuestion = touring ? t("tour.demoQuestion") : answer.question;
  const [questionLine, questionShown] = useQuestionTail(shownQuestion ?? "");
  const shownAnswer = touring ? t("tour.demoAnswer") : answer.answer;
  const shownBusy = !touring && answer.busy;
  const demoTag = touring && <span className="demo-tag">{t("tour.demo")}</span>;
  const closeTour = useCallback(() => setTourStep(null), []);
  // The tour's keys reach it only while the card holds the keyboard focus, which it may take only when
  // interactive; at the end the focus goes back to the application beneath, unless the typed question
  // still wants it.
  const manualNow = useRef(manual);
  manualNow.current = manual;
  useEffect(() => {
    if (!touring) return;
    invoke("set_answer_interactive", { active: true }).catch(() => {});
    return () => {
      if (!manualNow.current) invoke("set_answer_interactive", { active: false }).catch(() => {});
    };
  }, [touring]);
  // Two warnings or notices above the body take the room the answer needs on a small card: the footer
  // then keeps its status and leaves out the key hints, which return once a banner goes. (The tour shows
  // its own content and points at the hints.)
  const micOnly = view.listening && view.mode === "mic";
  const banners = [recovered !== null, notice !== null, missing, view.speechStopped, micOnly, view.modelError !== null, view.journalFailing];
  const footerHints = touring || banners.filter(Boolean).length < 2;
  const pill = (p: { key: TKey; level: Level }, title: string | null) => (
    <span className={`hpill h-${p.level}`} title={title === null ? undefined : shortcutSigns(title)}>
      {t(p.key)}
    </span>
  );

  return (
    <div className="answer-shell">
      <div className="card" ref={cardRef} data-tour-step={tourStep ?? undefined}>
        <header className="card-header">
          <LiveDot live={liveDot} fresh={speechFresh} />
          <span className="brand">LUMENFOLD</span>
          {pill(view.mic, null)}
          {pill(view.speech, view.speechError)}
          {pill(view.model, view.modelError)}
        </header>

        {panelOpen && (
          <SettingsPanel
            i18n={i18n}
            settings={settings}
            diagStatus={diagStatus}
            onChange={changeSettings}
            onClose={() => setPanelOpen(false)}
            onShowTour={() => {
              setPanelOpen(false);
              setTourStep(0);
            }}
            onOpenDiag={() => {
              setPanelOpen(false);
              invoke("diag_open").catch(() => {});
            }}
            legendRow={<LegendRow i18n={i18n} state={legends} />}
          />
        )}

        {sessionPrompt !== null && (
          <SessionDialog
            key={sessionPrompt.seq}
            i18n={i18n}
            prompt={sessionPrompt}
            onClose={() => setSessionPrompt(null)}
            onSavedUnconfirmed={(dir) => showNotice({ text: `${t("session.savedTo")} ${dir || t("session.noFolder")}` })}
          />
        )}

        {recovered !== null && (
          <div className="banner" role="status">
            {fill(t("notice.recovered"), { n: recovered })}
          </div>
        )}
        {notice !== null && (
          <div className="banner" role="status">
            {"key" in notice ? t(notice.key) : shortcutSigns(notice.text)}
          </div>
        )}
        {missing && onLinux() && (
          <div className="banner banner-warn" role="alert">
            {asking ? (
              t("perm.checking")
            ) : (
              <>
                {permissions?.helper === false ? (
                  <div>{t("perm.linuxHelper")}</div>
                ) : (
                  <>
                    {permissions?.mic !== true && <div>{t("perm.linuxMic")}</div>}
                    {permissions?.screen !== true && <div>{t("perm.linuxScreen")}</div>}
                  </>
                )}
                <div>{t("perm.linuxRecheck")}</div>
              </>
            )}
          </div>
        )}
        {missing && !onLinux() && (
          <div className="banner banner-warn" role="alert">
            {asking ? (
              t("perm.asking")
            ) : (
              <>
                <strong>{t("perm.missing")}</strong>
                {permissions?.mic !== true && t("perm.mic")}
                {permissions?.screen !== true && t("perm.screen")}
                {t("perm.press")}
              </>
            )}
          </div>
        )}
        {view.speechStopped && (
          <div className="banner banner-warn" role="alert">
            {t("speech.stoppedHelp")}
          </div>
        )}
        {micOnly && <div className="banner banner-warn">{t("perm.micOnly")}</div>}
        {view.modelError !== null && <div className="banner banner-warn">{shortcutSigns(view.modelError)}</div>}
        {view.journalFailing && (
          <div className="banner banner-warn" role="alert">
            {t("journal.failing")}
          </div>
        )}

        <div className="card-body" ref={bodyRef} onScroll={onBodyScroll}>
          {shownLines.length > 0 && (
            <div className="transcript">
              {shownLines.map((line, i) => (
                <div key={`${i}-${line.ts}`} className={line.final ? "line" : "line line-interim"}>
                  {line.text}
                </div>
              ))}
            </div>
          )}

          <section className="question" data-spot="question" aria-live="polite" ref={questionRef}>
            <div className="block-label">
              {t("question.label")}
              {demoTag}
            </div>
            {shownQuestion ? (
              <div className="question-text" title={shownQuestion} ref={questionLine}>
                {questionShown}
              </div>
            ) : (
              <div className="placeholder">{view.listening ? t("question.listening") : t("question.hint")}</div>
            )}
          </section>

          {/* Read once the answer is complete, not piece by piece while it streams. */}
          <section className="answer" data-spot="answer" aria-live="polite" aria-busy={shownBusy}>
            <div className="block-label">
              {t("answer.label")}
              {!touring && answer.deep && <span className="deep-badge">{t("answer.deeper")}</span>}
              {demoTag}
            </div>
            {shownAnswer ? (
              <div className="answer-text">
                <AnswerMarkdown text={shownAnswer} />
                {shownBusy && <Caret />}
              </div>
            ) : shownBusy ? (
              <div className="thinking">
                <Shimmer />
                {t("answer.thinking")}
              </div>
            ) : (
              <div className="placeholder">{t("answer.placeholder")}</div>
            )}
            {!touring && answer.cut && <div className="answer-cut">{t("answer.cut")}</div>}
            {!touring && answer.error !== null && (
              <div className="answer-error" role="alert">
                {answer.error.message !== null ? shortcutSigns(answer.error.message) : t("error.answer")}
              </div>
            )}
          </section>
        </div>

        {manual && (
          <form
            className="manual-form"
            onSubmit={(e) => {
              e.preventDefault();
              void submitManual();
            }}
          >
            <input
              ref={inputRef}
              type="text"
              value={manualInput}
              placeholder={t("manual.placeholder")}
              aria-label={t("manual.placeholder")}
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              onChange={(e) => setManualInput(e.target.value)}
              onKeyDown={onManualKey}
            />
            <button type="submit">{t("manual.send")}</button>
          </form>
        )}

        {touring && (
          <section className="wisp-preview" data-spot="wisp">
            <div className="block-label">
              <kbd className="keycap">{shortcutSigns("⌃⌥G")}</kbd>
              {t("tour.wispLabel")}
              {demoTag}
            </div>
            <pre className="wisp-sample">{WISP_SAMPLE}</pre>
          </section>
        )}

        <footer className="card-footer" data-spot="foot">
          <span className="foot-health">
            <span className={`hdot hdot-${view.mic.level}`} />
            <span className={`hdot hdot-${view.speech.level}`} />
            <span className={`hdot hdot-${view.model.level}`} />
            {view.speechStopped ? t("foot.stopped") : view.listening ? t("foot.live") : t("foot.idle")}
          </span>
          {footerHints &&
            FOOTER_HINTS.map(([keys, key]) => (
              <span key={keys} className="foot-hint">
                <kbd className="keycap">{shortcutSigns(keys)}</kbd>
                {t(key)}
              </span>
            ))}
        </footer>
        {tourStep !== null && (
          <Tour i18n={i18n} step={tourStep} cardRef={cardRef} onStep={setTourStep} onClose={closeTour} />
        )}
      </div>
      {shareProbe && <div className="share-probe" data-testid="share-probe" />}
    </div>
  );
}
