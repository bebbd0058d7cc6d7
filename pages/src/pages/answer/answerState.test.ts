import { describe, expect, it } from "vitest";
import { answerReducer, INITIAL_ANSWER, type AnswerAction, type AnswerState } from "./answerState";
import { deriveHealth } from "./health";
import { questionTail } from "./question";
import { pushLine, readLine } from "./transcript";
import type { TranscriptLine } from "./types";

const ev = (event: Record<string, unknown>): AnswerAction => ({ type: "answer", event });
const run = (actions: AnswerAction[], from: AnswerState = INITIAL_ANSWER) => actions.reduce(answerReducer, from);
const pick = (s: AnswerState) => ({ answer: s.answer, deep: s.deep, busy: s.busy, error: s.error });

describe("answer state machine", () => {
  const cases: [string, AnswerAction[], Partial<ReturnType<typeof pick>>][] = [
    [
      "streams deltas after a start",
      [{ type: "question", text: "Q" }, ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "Hel" }), ev({ phase: "delta", id: 1, text: "lo" })],
      { answer: "Hello", busy: true, deep: false },
    ],
    [
      "ignores empty and missing delta text",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "a" }), ev({ phase: "delta", id: 1, text: "" }), ev({ phase: "delta", id: 1 })],
      { answer: "a" },
    ],
    [
      "done ends the busy state",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "a" }), ev({ phase: "done", id: 1 })],
      { answer: "a", busy: false },
    ],
    [
      "done without any delta leaves an empty answer, not busy",
      [ev({ phase: "start", id: 4 }), ev({ phase: "done", id: 4 })],
      { answer: "", busy: false },
    ],
    [
      "a deep start keeps the old answer until its first delta replaces it",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "short" }), ev({ phase: "done", id: 1 }), ev({ phase: "start", id: 2, deep: true })],
      { answer: "short", deep: false, busy: true },
    ],
    [
      "the first deep delta replaces, later ones append",
      [
        ev({ phase: "start", id: 1 }),
        ev({ phase: "delta", id: 1, text: "short" }),
        ev({ phase: "start", id: 2, deep: true }),
        ev({ phase: "delta", id: 2, text: "Deep " }),
        ev({ phase: "delta", id: 2, text: "take" }),
      ],
      { answer: "Deep take", deep: true, busy: true },
    ],
    [
      "a plain start empties the answer and drops the badge",
      [ev({ phase: "start", id: 2, deep: true }), ev({ phase: "delta", id: 2, text: "deep" }), ev({ phase: "start", id: 3 })],
      { answer: "", deep: false, busy: true },
    ],
    [
      "cancelled for an older id does not stop the new answer",
      [ev({ phase: "start", id: 5 }), ev({ phase: "start", id: 6 }), ev({ phase: "cancelled", id: 5 }), ev({ phase: "delta", id: 6, text: "x" })],
      { answer: "x", busy: true },
    ],
    [
      "a delta of a superseded answer never opens the new one",
      [
        ev({ phase: "start", id: 1 }),
        ev({ phase: "delta", id: 1, text: "When I'd rol" }),
        ev({ phase: "start", id: 2 }),
        ev({ phase: "delta", id: 1, text: "n back I'd use" }),
        ev({ phase: "delta", id: 2, text: "A mutex" }),
      ],
      { answer: "A mutex", busy: true },
    ],
    [
      "a done of a superseded answer does not stop the new one",
      [ev({ phase: "start", id: 1 }), ev({ phase: "start", id: 2 }), ev({ phase: "done", id: 1 }), ev({ phase: "delta", id: 2, text: "x" })],
      { answer: "x", busy: true },
    ],
    [
      "an old delta does not take a pending deep answer's place",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "short" }), ev({ phase: "start", id: 2, deep: true }), ev({ phase: "delta", id: 1, text: " tail" })],
      { answer: "short", deep: false, busy: true },
    ],
    [
      "cancelled for the current id stops it",
      [ev({ phase: "start", id: 6 }), ev({ phase: "cancelled", id: 6 })],
      { busy: false },
    ],
    [
      "answers without an id count as id 0",
      [ev({ phase: "start" }), ev({ phase: "cancelled" })],
      { busy: false },
    ],
    [
      "an error keeps the text and stops busy",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "partial" }), ev({ phase: "error", id: 1, error: "Relay down. Press ⌃⌥E to retry." })],
      { answer: "partial", busy: false, error: { message: "Relay down. Press ⌃⌥E to retry." } },
    ],
    [
      "the canned answer after a failure replaces the half answer and keeps the error",
      [
        ev({ phase: "start", id: 7 }),
        ev({ phase: "delta", id: 7, text: "bucket =" }),
        ev({ phase: "error", id: 7, error: "Stream ended early." }),
        ev({ phase: "delta", id: 7, text: "I once " }),
        ev({ phase: "delta", id: 7, text: "owned" }),
      ],
      { answer: "I once owned", busy: true, error: { message: "Stream ended early." } },
    ],
    [
      "a failed deeper answer's canned answer replaces the old text and shows no badge",
      [
        ev({ phase: "start", id: 1 }),
        ev({ phase: "delta", id: 1, text: "short" }),
        ev({ phase: "done", id: 1 }),
        ev({ phase: "start", id: 2, deep: true }),
        ev({ phase: "error", id: 2, error: "timed out" }),
        ev({ phase: "delta", id: 2, text: "canned" }),
        ev({ phase: "done", id: 2 }),
      ],
      { answer: "canned", deep: false, busy: false, error: { message: "timed out" } },
    ],
    [
      "a failure of another feature leaves the streaming answer whole",
      [ev({ phase: "start", id: 3 }), ev({ phase: "delta", id: 3, text: "half " }), ev({ phase: "error", error: "Speech recognition stopped." }), ev({ phase: "delta", id: 3, text: "whole" })],
      { answer: "half whole" },
    ],
    [
      "a failure with nothing after it leaves the half answer beside the error",
      [ev({ phase: "start", id: 4, deep: true }), ev({ phase: "delta", id: 4, text: "half" }), ev({ phase: "error", id: 4, error: "circuit open" })],
      { answer: "half", deep: true, busy: false, error: { message: "circuit open" } },
    ],
    [
      "an error without text asks for the generic text",
      [ev({ phase: "start", id: 1 }), ev({ phase: "error", id: 1 })],
      { busy: false, error: { message: null } },
    ],
    [
      "a new question clears the answer, the error and the badge",
      [ev({ phase: "start", id: 1, deep: true }), ev({ phase: "delta", id: 1, text: "d" }), ev({ phase: "error", error: "e" }), { type: "question", text: "Next?" }],
      { answer: "", deep: false, busy: true, error: null },
    ],
    [
      "a new chat clears everything and stops busy",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "d" }), { type: "chat" }],
      { answer: "", deep: false, busy: false, error: null },
    ],
    [
      "recognition live again takes back its word that it stopped",
      [ev({ phase: "error", error: "Speech recognition stopped.", scope: "stt" }), { type: "speechLive" }],
      { error: null },
    ],
    [
      "recognition live again leaves an answer's error",
      [ev({ phase: "start", id: 5 }), ev({ phase: "error", id: 5, error: "circuit open" }), { type: "speechLive" }],
      { error: { message: "circuit open" } },
    ],
    [
      "an unknown phase changes nothing",
      [ev({ phase: "start", id: 1 }), ev({ phase: "delta", id: 1, text: "a" }), ev({ phase: "bogus", text: "b" })],
      { answer: "a", busy: true },
    ],
  ];

  it.each(cases)("%s", (_name, actions, expected) => {
    expect(pick(run(actions))).toMatchObject(expected);
  });

  it("a typed question shows at once and waits for the answer", () => {
    const s = run([ev({ phase: "error", error: "old" }), { type: "ask", text: "What is a mutex?" }]);
    expect(s).toMatchObject({ question: "What is a mutex?", answer: "", busy: true, error: null });
  });
});

describe("transcript rule", () => {
  const line = (text: string, final: boolean): TranscriptLine => ({ text, final, ts: 0 });
  const texts = (lines: TranscriptLine[]) => lines.map((l) => (l.final ? l.text : `~${l.text}`));
  const feed = (items: [string, boolean][]) => items.reduce<TranscriptLine[]>((acc, [t, f]) => pushLine(acc, line(t, f)), []);

  it.each([
    ["an interim line is replaced by the next interim", [["a", false], ["ab", false]], ["~ab"]],
    ["an interim line is replaced by its final", [["a", false], ["abc", true]], ["abc"]],
    ["a final line stays", [["one", true], ["tw", false]], ["one", "~tw"]],
    [
      "the fifth final line pushes out the first",
      [["1", true], ["2", true], ["3", true], ["4", true], ["5", true]],
      ["2", "3", "4", "5"],
    ],
    [
      "interim lines never crowd out finals",
      [["1", true], ["2", true], ["3", true], ["4", true], ["x", false], ["xy", false]],
      ["2", "3", "4", "~xy"],
    ],
  ] as [string, [string, boolean][], string[]][])("%s", (_name, items, expected) => {
    expect(texts(feed(items))).toEqual(expected);
  });

  it.each([
    [{ text: "hi", final: true, ts: 5 }, { text: "hi", final: true, ts: 5 }],
    [{ text: "hi" }, { text: "hi", final: false, ts: 0 }],
    [{ final: true }, null],
    [null, null],
    ["text", null],
  ])("reads %j", (payload, expected) => {
    expect(readLine(payload)).toEqual(expected);
  });
});

describe("health pills", () => {
  const workers = (stt: string | null, llm: string | null) => ({
    workers: [
      { name: "stt", lastError: stt },
      { name: "llm", lastError: llm },
    ],
  });

  it.each([
    ["idle", null, null, ["mic.idle", "idle"], ["speech.idle", "idle"], ["ai.ok", "ok"]],
    ["listening", { listening: true, audioMode: "mix" }, workers(null, null), ["mic.ok", "ok"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["manual mode", { listening: true, audioMode: "mix" }, { audioMode: "manual" }, ["mic.manual", "warn"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["speech connecting", { listening: true, speech: "connecting" }, workers(null, null), ["mic.ok", "ok"], ["speech.connecting", "idle"], ["ai.ok", "ok"]],
    ["speech reconnecting", { listening: true, speech: "reconnecting" }, workers("socket closed", null), ["mic.ok", "ok"], ["speech.reconnecting", "warn"], ["ai.ok", "ok"]],
    ["speech trying again at the slow pace", { listening: true, speech: "retrying" }, workers("STT reconnect limit", null), ["mic.ok", "ok"], ["speech.reconnecting", "warn"], ["ai.ok", "ok"]],
    ["speech stopped", { listening: true, speech: "stopped" }, workers("stt request: unsupported URL scheme ftp", null), ["mic.ok", "ok"], ["speech.stopped", "warn"], ["ai.ok", "ok"]],
    // The last error is history once the worker is live again, or once nothing listens.
    ["live again after an error", { listening: true, speech: "live" }, workers("socket closed", null), ["mic.ok", "ok"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["an error while not listening", { listening: false, speech: "reconnecting" }, workers("socket closed", null), ["mic.idle", "idle"], ["speech.idle", "idle"], ["ai.ok", "ok"]],
    ["model error", { listening: true }, workers(null, "HTTP 502"), ["mic.ok", "ok"], ["speech.ok", "ok"], ["ai.attention", "warn"]],
    ["empty errors count as none", { listening: true }, workers("", ""), ["mic.ok", "ok"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    // The sound pill says what is captured: nothing proven before the first audio, no microphone in a
    // system-only capture, and a stop whatever mode it was trying.
    ["capture starting", { listening: true, audioMode: "mix", capture: "starting" }, workers(null, null), ["mic.starting", "idle"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["capture live", { listening: true, audioMode: "mix", capture: "live" }, workers(null, null), ["mic.ok", "ok"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["system sound only", { listening: true, audioMode: "system", capture: "live" }, workers(null, null), ["mic.noMic", "warn"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["system sound only by the health's mode", { listening: true, audioMode: "mix", capture: "live" }, { audioMode: "system" }, ["mic.noMic", "warn"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["capture stopped", { listening: true, audioMode: "mix", capture: "stopped" }, workers(null, null), ["mic.stopped", "warn"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["capture stopped while trying the microphone", { listening: true, audioMode: "mic", capture: "stopped" }, { audioMode: "mic" }, ["mic.stopped", "warn"], ["speech.ok", "ok"], ["ai.ok", "ok"]],
    ["a stopped capture that no longer listens", { listening: false, audioMode: "idle", capture: "stopped" }, workers(null, null), ["mic.idle", "idle"], ["speech.idle", "idle"], ["ai.ok", "ok"]],
  ] as const)("%s", (_name, status, health, mic, speech, model) => {
    const v = deriveHealth(status, health);
    expect([v.mic.key, v.mic.level]).toEqual(mic);
    expect([v.speech.key, v.speech.level]).toEqual(speech);
    expect([v.model.key, v.model.level]).toEqual(model);
  });

  it("takes the mode from health, then status, then idle", () => {
    expect(deriveHealth({ audioMode: "mic" }, { audioMode: "fixture" }).mode).toBe("fixture");
    expect(deriveHealth({ audioMode: "mic" }, {}).mode).toBe("mic");
    expect(deriveHealth(null, null).mode).toBe("idle");
    expect(deriveHealth(null, workers(null, "boom")).modelError).toBe("boom");
  });
});

describe("long question", () => {
  const ask = "how would you roll back the migration?";
  const long = `${"We talked about the deploy pipeline and the staging database and the ".repeat(4)}${ask}`;

  it.each([
    ["a short question stays whole", ask, ask],
    ["a long one keeps its end behind an ellipsis", long, expect.stringMatching(/^…\S.*how would you roll back the migration\?$/)],
    ["one endless word is cut anyway", "x".repeat(300), `…${"x".repeat(140)}`],
  ])("%s", (_name, text, expected) => {
    expect(questionTail(text)).toEqual(expected);
  });

  it("cuts between words and never exceeds the tail and the ellipsis", () => {
    const rest = questionTail(long).slice(1);
    expect(long.endsWith(` ${rest}`)).toBe(true);
    expect([...questionTail(long)].length).toBeLessThanOrEqual(141);
  });
});
