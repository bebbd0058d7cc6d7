// The card's body follows a growing answer only while the reader is where it last put them, and never
// past the question's top, so the question stays in view while the answer streams. A new question
// follows again.
import { useEffect, useRef, type RefObject } from "react";

/** How far from the follow position the reader may be and still count as following. */
const SCROLL_SLACK_PX = 4;

export interface FollowScroll {
  bodyRef: RefObject<HTMLDivElement | null>;
  questionRef: RefObject<HTMLElement | null>;
  onScroll: () => void;
}

/**
 * `asked` counts the questions; the question and answer texts are what grows. `error` is the answer's
 * error, a new value each time one arrives.
 */
export function useFollowScroll(asked: number, question: string, answer: string, error: unknown = null): FollowScroll {
  const bodyRef = useRef<HTMLDivElement>(null);
  const questionRef = useRef<HTMLElement>(null);
  const following = useRef(true);
  const followTarget = () => {
    const body = bodyRef.current;
    if (!body) return 0;
    const bottom = Math.max(0, body.scrollHeight - body.clientHeight);
    const q = questionRef.current;
    if (!q) return bottom;
    const top = q.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    return Math.max(0, Math.min(bottom, top));
  };
  // Following means being at the follow point: a reader above it re-reads, a reader below it reads
  // ahead, and neither is moved. The scroll event of the card's own move arrives a frame later, often
  // after more text has moved the follow point: only a position the card did not set is the reader's.
  const placedAt = useRef<number | null>(null);
  const onScroll = () => {
    const body = bodyRef.current;
    if (!body) return;
    if (placedAt.current !== null && Math.abs(body.scrollTop - placedAt.current) < 1) return;
    placedAt.current = null;
    following.current = Math.abs(body.scrollTop - followTarget()) <= SCROLL_SLACK_PX;
  };
  useEffect(() => {
    following.current = true;
  }, [asked]);
  useEffect(() => {
    const body = bodyRef.current;
    if (!body || !following.current) return;
    body.scrollTop = followTarget();
    placedAt.current = body.scrollTop;
  }, [answer, question, asked]);
  // An error stands at the end of the body, under whatever answer came before it: a failure that only a
  // reader who scrolls would find is no message at all, so the body shows its end when one arrives.
  useEffect(() => {
    const body = bodyRef.current;
    if (!body || error === null) return;
    body.scrollTop = Math.max(0, body.scrollHeight - body.clientHeight);
    placedAt.current = body.scrollTop;
  }, [error]);
  return { bodyRef, questionRef, onScroll };
}
