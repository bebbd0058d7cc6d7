// The card is smaller than its window; the back end lets clicks through everywhere around it and,
// without a compositor, shows nothing of the window but the card. The page tells it where the card is
// whenever that changes.
import { useEffect, type RefObject } from "react";
import { invoke } from "../../lib/bridge";

/**
 * Reports `answer_bounds` {left, top, right, bottom, width, viewport, radius, background}: the card's
 * edges, the window's width and height and the card's corner radius, all in CSS pixels so the back end
 * can take fractions whatever the zoom, and the card's colour. Only changes are sent.
 */
export function useCardBounds(cardRef: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const card = cardRef.current;
    if (!card || typeof ResizeObserver === "undefined") return;
    let last = "";
    const report = () => {
      const r = card.getBoundingClientRect();
      const style = getComputedStyle(card);
      const box = {
        left: Math.floor(r.left),
        top: Math.floor(r.top),
        right: Math.ceil(r.right),
        bottom: Math.ceil(r.bottom),
        width: window.innerWidth,
        viewport: window.innerHeight,
        radius: parseFloat(style.borderTopLeftRadius) || 0,
        background: style.backgroundColor,
      };
      const key = JSON.stringify(box);
      if (key === last || box.viewport <= 0 || box.width <= 0) return;
      last = key;
      invoke("answer_bounds", box).catch(() => {
        // Without it the whole window stays the card's; nothing on the page depends on the reply.
      });
    };
    const observer = new ResizeObserver(report);
    observer.observe(card);
    window.addEventListener("resize", report);
    report();
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", report);
    };
  }, [cardRef]);
}
