// Polling that never piles up: the next round starts only once the previous one has ended, and no
// sooner than one period after the previous one started. A slow back end therefore slows the polling
// down instead of collecting calls that all wait for it.

/** Runs `round` now and then again and again as described; the returned function stops it. */
export function pollSerially(round: () => Promise<unknown>, periodMs: number): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = () => {
    timer = null;
    if (stopped) return;
    const started = Date.now();
    let finished: Promise<unknown>;
    try {
      finished = round();
    } catch (e) {
      finished = Promise.reject(e);
    }
    const next = () => {
      if (stopped) return;
      timer = setTimeout(run, Math.max(0, periodMs - (Date.now() - started)));
    };
    finished.then(next, next);
  };
  run();
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
  };
}
