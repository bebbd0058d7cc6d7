// The onboarding tour's steps and the placement of its tip. Pure: the component measures the card,
// the lit element and the tip, and this module turns the numbers into a hole and a tip position.
import type { TKey } from "../../lib/i18n";

export interface TourStep {
  /** The card element the step lights up (its data-spot attribute), or none for the whole card. */
  spot: string | null;
  title: TKey;
  body: TKey;
}

export const TOUR_STEPS: readonly TourStep[] = [
  { spot: null, title: "tour.welcome.title", body: "tour.welcome.body" },
  { spot: "question", title: "tour.question.title", body: "tour.question.body" },
  { spot: "answer", title: "tour.answer.title", body: "tour.answer.body" },
  { spot: "foot", title: "tour.keys.title", body: "tour.keys.body" },
  { spot: "wisp", title: "tour.wisp.title", body: "tour.wisp.body" },
];

export const LAST_STEP = TOUR_STEPS.length - 1;

/** The sample the wisp preview shows while the tour runs. */
export const WISP_SAMPLE = [
  "fn binary_search(a: &[i32], x: i32) -> Option<usize> {",
  "    let (mut lo, mut hi) = (0, a.len());",
  "    while lo < hi { … }",
  "}",
].join("\n");

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

/** How far the hole reaches past the lit element on every side. */
export const HOLE_PAD = 6;
const TIP_MAX_WIDTH = 250;
const TIP_GAP = 10;
const TIP_MARGIN = 14;
/** The tip's height before it could be measured. */
export const TIP_GUESS_HEIGHT = 150;

export function tipWidth(card: Size): number {
  return Math.min(TIP_MAX_WIDTH, card.width - 20);
}

/** The element's box relative to the card, grown on every side. */
export function holeAround(element: Box, card: Box): Box {
  return {
    left: element.left - card.left - HOLE_PAD,
    top: element.top - card.top - HOLE_PAD,
    width: element.width + 2 * HOLE_PAD,
    height: element.height + 2 * HOLE_PAD,
  };
}

/**
 * Where the tip goes, relative to the card. Without a hole: centred near the bottom. With one: below
 * it when it fits, otherwise above it, never closer than the margin to the card's top.
 */
export function placeTip(card: Size, hole: Box | null, measuredHeight: number | null): { left: number; top: number } {
  const width = tipWidth(card);
  const height = measuredHeight ?? TIP_GUESS_HEIGHT;
  if (hole === null) {
    return {
      left: Math.max(TIP_MARGIN, (card.width - width) / 2),
      top: Math.max(TIP_MARGIN, card.height - height - TIP_GAP),
    };
  }
  const below = hole.top + hole.height + TIP_GAP;
  const above = hole.top - height - TIP_GAP;
  return {
    left: Math.min(Math.max(TIP_MARGIN, hole.left), Math.max(TIP_MARGIN, card.width - width - TIP_MARGIN)),
    top: below + height <= card.height - TIP_GAP ? below : Math.max(TIP_MARGIN, above),
  };
}
