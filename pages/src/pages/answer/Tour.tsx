// The onboarding tour's layer over the card: the spotlight on the step's element and the tip with the
// step's text and its buttons. The page shows demo content while it runs; the tour itself calls
// nothing in the back end.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { fill, type I18n } from "../../lib/i18n";
import { focusFirst, trapTab, useReturnFocus } from "./modalFocus";
import { holeAround, LAST_STEP, placeTip, tipWidth, TOUR_STEPS, type Box } from "./tour";

export interface TourProps {
  i18n: I18n;
  step: number;
  cardRef: RefObject<HTMLElement | null>;
  onStep: (step: number) => void;
  onClose: () => void;
}

interface Layout {
  hole: Box | null;
  left: number;
  top: number;
  width: number;
}

function measure(card: HTMLElement, spot: string | null, tip: HTMLElement | null): Layout {
  const c = card.getBoundingClientRect();
  // Absolute children sit inside the card's border.
  const inner = { left: c.left + card.clientLeft, top: c.top + card.clientTop, width: c.width, height: c.height };
  const size = { width: card.clientWidth, height: card.clientHeight };
  const element = spot === null ? null : card.querySelector<HTMLElement>(`[data-spot="${spot}"]`);
  const hole = element ? holeAround(element.getBoundingClientRect(), inner) : null;
  const measured = tip && tip.offsetHeight > 0 ? tip.offsetHeight : null;
  return { hole, ...placeTip(size, hole, measured), width: tipWidth(size) };
}

export function Tour({ i18n, step, cardRef, onStep, onClose }: TourProps) {
  const { t } = i18n;
  const current = TOUR_STEPS[step];
  const last = step === LAST_STEP;
  const [layout, setLayout] = useState<Layout | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const id = useId();

  useReturnFocus();

  const place = useCallback(() => {
    const card = cardRef.current;
    if (card) setLayout(measure(card, current.spot, tipRef.current));
  }, [cardRef, current.spot]);

  // Placed at once, again once the frame has settled (the tip's height is known then), on resize, and
  // whenever the card, the tip or a lit block changes size, or the card scrolls: a tip placed for a
  // taller card, before its text wrapped to its final lines, or below a block that then grew or moved
  // (late on a busy machine), would be cut off at its bottom.
  useLayoutEffect(() => {
    place();
    const frame = requestAnimationFrame(place);
    window.addEventListener("resize", place);
    const card = cardRef.current;
    const watch = card && typeof ResizeObserver !== "undefined" ? new ResizeObserver(place) : null;
    if (card) {
      watch?.observe(card);
      // Every block a step lights: one above the lit block moves it when it grows.
      card.querySelectorAll("[data-spot]").forEach((el) => watch?.observe(el));
      card.addEventListener("scroll", place, true);
    }
    if (tipRef.current) watch?.observe(tipRef.current);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      card?.removeEventListener("scroll", place, true);
      watch?.disconnect();
    };
  }, [place, cardRef]);

  // A hidden tip cannot take the focus: the primary button gets it once the tip has been placed.
  const placed = layout !== null;
  useEffect(() => {
    if (placed) focusFirst(primaryRef, tipRef);
  }, [step, placed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
      else if (e.key === "ArrowRight") onStep(Math.min(step + 1, LAST_STEP));
      else if (e.key === "ArrowLeft") onStep(Math.max(step - 1, 0));
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [step, onStep, onClose]);

  const titleId = `${id}-title`;
  const bodyId = `${id}-body`;
  const hole = layout?.hole ?? null;

  return (
    <div className="spot-layer" data-testid="tour-layer">
      {hole ? (
        <div
          className="spot-hole"
          data-testid="spot-hole"
          style={{ left: hole.left, top: hole.top, width: hole.width, height: hole.height }}
        />
      ) : (
        <div className="spot-scrim" data-testid="spot-scrim" />
      )}
      <div
        ref={tipRef}
        className="spot-tip"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        tabIndex={-1}
        onKeyDown={(e) => trapTab(e, tipRef.current)}
        style={
          layout
            ? { left: layout.left, top: layout.top, width: layout.width }
            : { left: 10, top: 10, visibility: "hidden" }
        }
      >
        {/* Skip sits beside the counter: three buttons in one row do not fit the tip's width in every
            language (Russian, German), and a wrapped row put the primary button alone on a line. */}
        <div className="tip-head">
          <span className="tip-count">{fill(t("tour.count"), { n: step + 1, total: TOUR_STEPS.length })}</span>
          <button type="button" className="link-button" onClick={onClose}>
            {t("tour.skip")}
          </button>
        </div>
        <div className="tip-title" id={titleId}>
          {t(current.title)}
        </div>
        <div className="tip-body" id={bodyId}>
          {t(current.body)}
        </div>
        <div className="tip-buttons">
          <button
            type="button"
            style={step === 0 ? { visibility: "hidden" } : undefined}
            aria-hidden={step === 0 ? true : undefined}
            onClick={() => onStep(Math.max(step - 1, 0))}
          >
            {t("tour.back")}
          </button>
          <button
            ref={primaryRef}
            type="button"
            className="tip-primary"
            onClick={() => (last ? onClose() : onStep(Math.min(step + 1, LAST_STEP)))}
          >
            {last ? t("tour.done") : t("tour.next")}
          </button>
        </div>
      </div>
    </div>
  );
}
