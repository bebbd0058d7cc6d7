// A long question shown on the card: the ask sits at its end, so the end is kept and the start gives way
// to an ellipsis, cut at a word.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

export const QUESTION_TAIL = 140;

export function questionTail(text: string, max = QUESTION_TAIL): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  let tail = chars.slice(-max).join("");
  // Start at the next word unless that loses too much of the tail (a very long word).
  const space = tail.search(/\s/);
  if (space >= 0 && space < max / 4) tail = tail.slice(space);
  return `…${tail.trimStart()}`;
}

// The tail that fits the question box: the box shows whole lines from the end, so a tail longer than its
// lines would lose its first line, the one with the ellipsis. Shortened step by step until it fits, and
// measured again when the box's width changes (scale, window size).
export function useQuestionTail(text: string): [RefObject<HTMLDivElement | null>, string] {
  const ref = useRef<HTMLDivElement>(null);
  const [max, setMax] = useState(QUESTION_TAIL);
  const [width, setWidth] = useState(0);
  const shown = text !== "";

  useEffect(() => {
    const box = ref.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const seen = new ResizeObserver(() => setWidth(box.clientWidth));
    seen.observe(box);
    return () => seen.disconnect();
  }, [shown]);

  useLayoutEffect(() => setMax(QUESTION_TAIL), [text, width]);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box || max <= QUESTION_TAIL / 4) return;
    // The text's own height: the box clips the overflow at its top, where it cannot be scrolled to.
    const text = document.createRange();
    text.selectNodeContents(box);
    if (typeof text.getBoundingClientRect === "function" && text.getBoundingClientRect().height > box.clientHeight + 1) setMax((m) => m - 10);
  });
  return [ref, questionTail(text, max)];
}
