import { afterEach, describe, expect, it, vi } from "vitest";
import { pollSerially } from "./poll";

afterEach(() => {
  vi.useRealTimers();
});

describe("pollSerially", () => {
  it("keeps the period while rounds are quick, waits for a slow one, and stops", async () => {
    vi.useFakeTimers();
    const starts: number[] = [];
    const gate: { open?: () => void } = {};
    const t0 = Date.now();
    const stop = pollSerially(() => {
      starts.push(Date.now() - t0);
      if (starts.length === 3) return new Promise<void>((r) => (gate.open = r));
      return Promise.resolve();
    }, 1000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts).toEqual([0, 1000, 2000]);
    gate.open?.();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts).toEqual([0, 1000, 2000, 10000]);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(starts).toHaveLength(4);
  });

  it("goes on after a round that fails or throws", async () => {
    vi.useFakeTimers();
    let n = 0;
    const stop = pollSerially(() => {
      n += 1;
      if (n === 1) throw new Error("sync");
      return Promise.reject(new Error("async"));
    }, 500);
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(3);
    stop();
  });
});
