// The answer card: live status, the last transcript lines, the detected question and the streamed
// answer, driven by the back end's events. The page composes the card's sections and the hooks that keep
// each part's state; what it listens to and asks at start-up is wired in one place below.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import { isObject } from "../../lib/guards";
import { useI18n } from "../../lib/i18n";
import { Banners, bannerCount, useNotices, type Notice } from "./Banners";
import { CardBody, CardFooter, CardHeader, WispPreview } from "./CardSections";
import { useCardBounds } from "./cardBounds";
import { deriveHealth } from "./health";
import { importNotice, LegendRow, useLegends } from "./LegendRow";
import { ManualForm, useManualQuestion } from "./ManualQuestion";
import { usePausedWhileHidden } from "./motion";
import { usePacedAnswer } from "./pacing";
import { SessionDialog, useSessionPrompt } from "./SessionDialog";
import { SettingsPanel } from "./SettingsPanel";
import { useAlive, useShellFeed } from "./shellFeed";
import { Tour } from "./Tour";
import type { AnswerEvent, DiagStatus } from "./types";
import { useFollowScroll } from "./useFollowScroll";
import { useLiveState } from "./useLiveState";
import { readRecovered, tellsAnything } from "./recovered";
import { usePermissions } from "./usePermissions";
import { unsavedNotice, useSettings } from "./useSettings";
import { showsLiveAnswer, useTourKeyboard, useTourMode } from "./useTourMode";

export { CARET_STEP_MS, DOT_STEP_MS, SHIMMER_STEP_MS } from "./CardSections";

export function AnswerPage() {
  const i18n = useI18n();
  const { t, tn } = i18n;

  const alive = useAlive();
  const live = useLiveState();
  const [answer, dispatch] = usePacedAnswer();
  const notices = useNotices();
  const permissions = usePermissions(alive, notices.show);
  const settings = useSettings();
  const legends = useLegends(alive, notices.showText);
  const manual = useManualQuestion(alive, dispatch);
  const tour = useTourMode();
  const [sessionPrompt, takeSessionPrompt, closeSessionPrompt] = useSessionPrompt();
  const [panelOpen, setPanelOpen] = useState(false);
  // The open state as the event handlers, registered once at mount, read it.
  const panelShown = useRef(false);
  useEffect(() => {
    panelShown.current = panelOpen;
  }, [panelOpen]);
  const [shareProbe, setShareProbe] = useState(false);
  const [diagStatus, setDiagStatus] = useState<DiagStatus | null>(null);

  const speech = live.status?.speech;
  const speechBefore = useRef(speech);
  // Milliseconds of audio not transcribed that the card has yet to tell.
  const untranscribedMs = useRef(0);
  const showNotice = notices.show;
  const tellBack = useCallback(
    (resumed: boolean) => {
      const ms = untranscribedMs.current;
      untranscribedMs.current = 0;
      const gap: Notice | null = ms > 0 ? { key: "speech.gap", values: { s: Math.max(1, Math.round(ms / 1000)) } } : null;
      if (resumed) showNotice(gap ? { key: "speech.resumed", then: gap } : { key: "speech.resumed" });
      else if (gap) showNotice(gap);
    },
    [showNotice],
  );
  useShellFeed((feed) => {
    feed.on("status", live.updateStatus);
    feed.on("health", live.takeHealth);
    feed.on("manual", manual.take);
    feed.on("transcript", live.takeLine);
    // Audio of an outage that could not be kept: said once recognition is back (at once if it is).
    feed.on("speech_gap", (p) => {
      const ms = isObject(p) && typeof p.ms === "number" && p.ms > 0 ? p.ms : 0;
      if (ms === 0) return;
      untranscribedMs.current += ms;
      if (speechBefore.current === "live") tellBack(false);
    });
    // The tour's demo stands in for the live card: a live question or answer ends it, or the user would
    // read the demo through the interview while the journal says the card showed the answers.
    feed.on<{ text?: unknown; recovered?: unknown; answer?: unknown }>("question", (p) => {
      tour.close();
      notices.clear();
      const text = isObject(p) && typeof p.text === "string" ? p.text : "";
      if (isObject(p) && p.recovered === true) dispatch({ type: "recoveredQuestion", text, answer: typeof p.answer === "string" ? p.answer : "" });
      else dispatch({ type: "question", text });
    });
    feed.on("chat", () => {
      dispatch({ type: "chat" });
      manual.clear();
      live.clearLines();
      notices.show({ key: "notice.newChat" });
    });
    feed.on<{ on?: unknown }>("share_probe", (p) => setShareProbe(isObject(p) && p.on === true));
    feed.on<AnswerEvent>("answer", (p) => {
      if (!isObject(p)) return;
      if (showsLiveAnswer(p)) tour.close();
      dispatch({ type: "answer", event: p });
    });
    feed.on("recovered", (p) => {
      const recovered = readRecovered(p);
      if (tellsAnything(recovered)) notices.showRecovered(recovered);
    });

    feed.call("get_status", live.takeStatus);
    feed.call("diag_status", (v) => setDiagStatus(isObject(v) ? v : null));
    feed.call("get_health", live.takeHealth);
    feed.call("get_permissions", permissions.take);
    feed.call("get_legends", legends.take);
    feed.on("permissions", permissions.request);
    feed.call("onboarding_pending", tour.takePending);
    feed.call("get_settings", settings.take);

    feed.on("settings", settings.take);
    // Settings the disk refused wait in the back end: the card says so until they are written.
    feed.on("settings_unsaved", (p) => notices.hold(unsavedNotice(p)));
    feed.on("settings_saved", () => {
      notices.release();
      notices.show({ key: "settings.saved" });
    });
    feed.on("settings_toggle", () => setPanelOpen((open) => !open));
    feed.on("session_prompt", takeSessionPrompt);
    feed.on("legend", legends.take);
    // However the settings panel stands, the card says once how an import ended: in the legend row,
    // where the import was asked for, or as the card's notice when the panel has been closed meanwhile.
    feed.on("legend_import", (p) => {
      const outcome = importNotice(p);
      if (!outcome) return;
      legends.told(outcome);
      if (!panelShown.current) notices.show(outcome.notice);
    });
  });

  // Recognition is live again: after it had stopped or gone to its slow pace the card says that it is
  // back, with the audio of the outage it could not keep, and its word that it stopped goes.
  useEffect(() => {
    const before = speechBefore.current;
    speechBefore.current = speech;
    if (speech !== "live" || before === "live") return;
    dispatch({ type: "speechLive" });
    tellBack(before === "stopped" || before === "retrying");
  }, [speech, dispatch, tellBack]);

  // Audio arrives again: after capture had stopped the card says that it is back, and its word that it
  // stopped goes.
  const capture = live.status?.capture;
  const captureBefore = useRef(capture);
  useEffect(() => {
    const before = captureBefore.current;
    captureBefore.current = capture;
    if (capture !== "live" || before === "live") return;
    dispatch({ type: "captureLive" });
    if (before === "stopped") showNotice({ key: "mic.resumed" });
  }, [capture, dispatch, showNotice]);

  // Listening stopped: the words of recognition and capture about their failures, which their stopped
  // banners stood in for, have nothing left to say, and the body does not show them in their place.
  const listening = live.status?.listening === true;
  const listeningBefore = useRef(listening);
  // A session that starts ends the tour: the card is for the interview from its first word. The first
  // status the page learns is no start: a capture already running leaves the tour to its first question.
  const statusKnown = live.status !== null;
  const statusKnownBefore = useRef(statusKnown);
  const closeTour = tour.close;
  // Before the paint, so that the words never show for a frame.
  useLayoutEffect(() => {
    const before = listeningBefore.current;
    const known = statusKnownBefore.current;
    listeningBefore.current = listening;
    statusKnownBefore.current = statusKnown;
    if (known && !before && listening) closeTour();
    if (!before || listening) return;
    dispatch({ type: "listeningStopped" });
    // Audio the end of listening left untranscribed is in the saved session; the next listening's
    // return of speech has nothing of it to tell.
    untranscribedMs.current = 0;
  }, [listening, statusKnown, dispatch, closeTour]);

  const scroll = useFollowScroll(answer.asked, answer.question, answer.answer, answer.error);
  const cardRef = useRef<HTMLDivElement>(null);
  usePausedWhileHidden();
  useCardBounds(cardRef);
  useTourKeyboard(tour.touring, manual.active);

  const view = deriveHealth(live.status, live.health);
  // Two warnings or notices above the body take the room the answer needs on a small card: the footer
  // then keeps its status and leaves out the key hints, which return once a banner goes. (The tour shows
  // its own content and points at the hints.)
  const footerHints = tour.touring || bannerCount({ notices, permissions, view }) < 2;

  return (
    <div className="answer-shell">
      <div className="card" ref={cardRef} data-tour-step={tour.step ?? undefined}>
        <CardHeader t={t} view={view} lines={live.lines} />

        {panelOpen && (
          <SettingsPanel
            i18n={i18n}
            settings={settings.settings}
            diagStatus={diagStatus}
            onChange={settings.change}
            onClose={() => setPanelOpen(false)}
            onShowTour={() => {
              setPanelOpen(false);
              tour.start();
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
            onClose={closeSessionPrompt}
            onSavedUnconfirmed={(dir) => notices.show({ text: `${t("session.savedTo")} ${dir || t("session.noFolder")}` })}
            seen={{ permissions: permissions.permissions, at: permissions.checkedAt }}
            onPermissions={permissions.take}
          />
        )}

        <Banners t={t} tn={tn} notices={notices} permissions={permissions} view={view} />

        <CardBody
          t={t}
          touring={tour.touring}
          lines={live.lines}
          answer={answer}
          listening={view.listening}
          speechStopped={view.speechStopped}
          captureStopped={view.captureStopped}
          bodyRef={scroll.bodyRef}
          questionRef={scroll.questionRef}
          onScroll={scroll.onScroll}
        />

        {manual.active && <ManualForm t={t} manual={manual} />}

        {tour.touring && <WispPreview t={t} />}

        <CardFooter t={t} view={view} hints={footerHints} />
        {tour.step !== null && (
          <Tour i18n={i18n} step={tour.step} cardRef={cardRef} onStep={tour.setStep} onClose={tour.close} />
        )}
      </div>
      {shareProbe && <div className="share-probe" data-testid="share-probe" />}
    </div>
  );
}
