import { describe, expect, it } from "vitest";
import { sameOr, shownHealth } from "./health";
import type { HealthSnapshot } from "./types";

const base = {
  workers: [
    { name: "stt", lastBeatMs: 1000, restarts: 0, lastError: null },
    { name: "llm", lastBeatMs: 1000, restarts: 0, lastError: null },
  ],
  reconnects: 0,
  rssMb: 180,
  audioMode: "mix",
  journalEnabled: true,
};

describe("a health snapshot that changes nothing shown keeps the card's state as it was", () => {
  const first = shownHealth(null, base)!;
  it.each([
    ["fresh heartbeats and memory", { ...base, rssMb: 190, workers: base.workers.map((w) => ({ ...w, lastBeatMs: 3000 })) }, true],
    ["more reconnects", { ...base, reconnects: 3 }, true],
    ["a speech error", { ...base, workers: [{ ...base.workers[0], lastError: "socket closed" }, base.workers[1]] }, false],
    ["another capture mode", { ...base, audioMode: "mic" }, false],
    ["the journal failing", { ...base, journalEnabled: false }, false],
  ])("%s: same object %s", (_name, next, same) => {
    expect(shownHealth(first, next) === first).toBe(same);
  });

  it("reads nonsense as no snapshot", () => {
    expect(shownHealth(first, null)).toBeNull();
    expect(shownHealth(first, "x")).toBeNull();
    expect((shownHealth(null, { workers: "no" }) as HealthSnapshot).workers).toEqual([]);
  });

  it("keeps an identical status record and takes a changed one", () => {
    const status = { listening: true, audioMode: "mix" };
    expect(sameOr(status, { listening: true, audioMode: "mix" })).toBe(status);
    expect(sameOr(status, { listening: false, audioMode: "idle" })).toEqual({ listening: false, audioMode: "idle" });
    expect(sameOr(status, null)).toBeNull();
  });
});
