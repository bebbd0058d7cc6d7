// The card's fixed sections: the header with the live dot and the three health pills, the body with the
// last transcript lines, the question and the answer, the tour's wisp preview and the footer.
import type { RefObject } from "react";
import { shortcutSigns, type TKey } from "../../lib/i18n";
import type { AnswerState } from "./answerState";
import type { HealthView, Pill } from "./health";
import { AnswerMarkdown } from "./markdown";
import { useFreshness, useSteps } from "./motion";
import { useQuestionTail } from "./question";
import { WISP_SAMPLE } from "./tour";
import type { TranscriptLine } from "./types";

type T = (key: TKey) => string;

// The stepped animations: the live dot dims and lights every 1.2 s while speech is fresh, the caret
// blinks every 0.5 s, the thinking glint moves four places a cycle.
export const DOT_STEP_MS = 1200;
export const CARET_STEP_MS = 500;
export const SHIMMER_STEP_MS = 300;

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

function HealthPill({ t, pill, title }: { t: T; pill: Pill; title: string | null }) {
  return (
    <span className={`hpill h-${pill.level}`} title={title === null ? undefined : shortcutSigns(title)}>
      {t(pill.key)}
    </span>
  );
}

/** `lines` are the live transcript's: a new line is fresh speech, which the live dot shows. */
export function CardHeader({ t, view, lines }: { t: T; view: HealthView; lines: TranscriptLine[] }) {
  const fresh = useFreshness(lines, view.listening);
  return (
    <header className="card-header">
      <LiveDot live={view.listening && !view.speechStopped && !view.captureStopped} fresh={fresh} />
      <span className="brand">LUMENFOLD</span>
      <HealthPill t={t} pill={view.mic} title={null} />
      <HealthPill t={t} pill={view.speech} title={view.speechError} />
      <HealthPill t={t} pill={view.model} title={view.modelError} />
    </header>
  );
}

interface BodyProps {
  t: T;
  /** While the tour runs the body shows its demo content; the live state stays as it is underneath. */
  touring: boolean;
  lines: TranscriptLine[];
  answer: AnswerState;
  listening: boolean;
  /** Recognition gave up: the card's stopped banner says so, in the page's language. */
  speechStopped: boolean;
  /** Capture stopped: its banner says so, in the page's language. */
  captureStopped: boolean;
  bodyRef: RefObject<HTMLDivElement | null>;
  questionRef: RefObject<HTMLElement | null>;
  onScroll: () => void;
}

function DemoTag({ t, touring }: { t: T; touring: boolean }) {
  return touring && <span className="demo-tag">{t("tour.demo")}</span>;
}

export function CardBody({ t, touring, lines, answer, listening, speechStopped, captureStopped, bodyRef, questionRef, onScroll }: BodyProps) {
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
  // The back end's English word that recognition or capture stopped would repeat the stopped banner above.
  const scope = answer.error?.scope;
  const error = touring || (speechStopped && scope === "stt") || (captureStopped && scope === "audio") ? null : answer.error;
  return (
    <div className="card-body" ref={bodyRef} onScroll={onScroll}>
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
          <DemoTag t={t} touring={touring} />
        </div>
        {shownQuestion ? (
          <div className="question-text" title={shownQuestion} ref={questionLine}>
            {questionShown}
          </div>
        ) : (
          <div className="placeholder">
            {!listening ? t("question.hint") : speechStopped || captureStopped ? t("question.notHearing") : t("question.listening")}
          </div>
        )}
      </section>

      {/* Read once the answer is complete, not piece by piece while it streams. */}
      <section className="answer" data-spot="answer" aria-live="polite" aria-busy={shownBusy}>
        <div className="block-label">
          {t("answer.label")}
          {!touring && answer.deep && <span className="deep-badge">{t("answer.deeper")}</span>}
          <DemoTag t={t} touring={touring} />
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
        {error !== null && (
          <div className="answer-error" role="alert">
            {error.message !== null ? shortcutSigns(error.message) : t("error.answer")}
          </div>
        )}
      </section>
    </div>
  );
}

/** The tour's sample of a wisp, shown under the card's body while the tour runs. */
export function WispPreview({ t }: { t: T }) {
  return (
    <section className="wisp-preview" data-spot="wisp">
      <div className="block-label">
        <kbd className="keycap">{shortcutSigns("⌃⌥G")}</kbd>
        {t("tour.wispLabel")}
        <DemoTag t={t} touring />
      </div>
      <pre className="wisp-sample">{WISP_SAMPLE}</pre>
    </section>
  );
}

const FOOTER_HINTS: [string, TKey][] = [
  ["⌃⌥I", "foot.type"],
  ["⌃⌥G", "foot.wisp"],
  ["⌃⌥P", "foot.problem"],
  ["⌃⌥J", "foot.ask"],
  ["⌃⌥S", "foot.settings"],
  ["⌃⌥N", "foot.newChat"],
  ["⌃⌥X", "foot.hide"],
];

/** The footer's health and status; `hints` adds the key hints when the card has room for them. */
export function CardFooter({ t, view, hints }: { t: T; view: HealthView; hints: boolean }) {
  return (
    <footer className="card-footer" data-spot="foot">
      <span className="foot-health">
        <span className={`hdot hdot-${view.mic.level}`} />
        <span className={`hdot hdot-${view.speech.level}`} />
        <span className={`hdot hdot-${view.model.level}`} />
        {view.speechStopped || view.captureStopped ? t("foot.stopped") : view.listening ? t("foot.live") : t("foot.idle")}
      </span>
      {hints &&
        FOOTER_HINTS.map(([keys, key]) => (
          <span key={keys} className="foot-hint">
            <kbd className="keycap">{shortcutSigns(keys)}</kbd>
            {t(key)}
          </span>
        ))}
    </footer>
  );
}
