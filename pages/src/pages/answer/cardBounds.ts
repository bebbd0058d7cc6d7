// The card is often shorter than its window; the back end lets clicks through everywhere below it. The
// page tells it where the card ends whenever that changes.
import { useEffect, type RefObject } from "react";
import { invoke } from "../../lib/bridge";

/**
 * Reports `answer_bounds` {bottom, viewport}: the card's bottom edge and the window's height, both in
 * CSS pixels, so the back end can take the fraction whatever the zoom. Only changes are sent.
 */
export function useCardBounds(cardRef: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const card = cardRef.current;
    if (!card || typeof ResizeObserver === "undefined") return;
    let last = "";
    const report = () => {
      const bottom = Math.ceil(card.getBoundingClientRect().bottom);
      const viewport = window.innerHeight;
      const key = `${bottom}/${viewport}`;
      if (key === last || viewport <= 0) return;
      last = key;
      invoke("answer_bounds", { bottom, viewport }).catch(() => {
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
