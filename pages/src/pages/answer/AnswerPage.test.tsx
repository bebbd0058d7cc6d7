import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fill, LANGS, STORAGE_KEY, translate } from "../../lib/i18n";
import { installFakeBridge, type FakeBridge, type Handler } from "../../test/fakeBridge";
import { PAINT_MS } from "./pacing";
import { AnswerPage, CARET_STEP_MS, DOT_STEP_MS, SHIMMER_STEP_MS } from "./AnswerPage";
import { FRESH_MS } from "./motion";

const GRANTED = { mic: true, screen: true, accessibility: true, helper: true };

function defaults(): Record<string, Handler> {
  return {
    get_status: () => ({ listening: false, audioMode: "idle" }),
    diag_status: () => ({ enabled: true, events: 42 }),
    get_health: () => ({ workers: [], audioMode: "idle" }),
    get_permissions: () => GRANTED,
    request_permissions: () => GRANTED,
    onboarding_pending: () => false,
    get_settings: () => ({ scale: 1, opacity: 1, accent: "#7fd1b9", wispAuto: true, thinkMode: false }),
    set_settings: (args) => args.patch,
    ask_manual: () => null,
    set_answer_interactive: () => null,
    diag_open: () => null,
  };
}

/** Lets the fake shell's replies and the page's reactions run to the end. */
async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await flush();
}

let fake: FakeBridge;

async function mount(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({ ...defaults(), ...handlers });
  const view = render(<AnswerPage />);
  await flush();
  return view;
}

async function emit(event: string, payload: unknown) {
  await act(async () => {
    expect(fake.emit(event, payload), `page listens to ${event}`).toBe(true);
  });
}

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  vi.useRealTimers();
  fake?.uninstall();
  document.documentElement.removeAttribute("style");
});

describe("answer page start-up", () => {
  it("subscribes and asks in order, and unsubscribes at unmount", async () => {
    const { unmount } = await mount();
    const steps = fake.calls
      .filter((c) => c.cmd !== "builtin:zoom")
      .map((c) => (c.cmd === "builtin:listen" ? `listen:${String(c.args.event)}` : c.cmd));
    expect(steps).toEqual([
      "listen:status",
      "listen:health",
      "listen:manual",
      "listen:transcript",
      "listen:speech_gap",
      "listen:question",
      "listen:chat",
      "listen:share_probe",
      "listen:answer",
      "listen:recovered",
      "get_status",
      "diag_status",
      "get_health",
      "get_permissions",
      "get_legends",
      "listen:permissions",
      "onboarding_pending",
      "get_settings",
      "listen:settings",
      "listen:settings_unsaved",
      "listen:settings_saved",
      "listen:settings_toggle",
      "listen:session_prompt",
      "listen:legend",
      "listen:legend_import",
    ]);
    expect(fake.callsOf("builtin:zoom").map((c) => c.args)).toEqual([{ factor: 1 }]);

    unmount();
    await flush();
    expect(fake.listening.size).toBe(0);
  });

  it("keeps its initial state when the start-up calls fail, and drops replies that come after unmount", async () => {
    let release: (v: unknown) => void = () => {};
    const late = new Promise((r) => (release = r));
    const error = vi.spyOn(console, "error");
    const { unmount } = await mount({
      get_status: () => late,
      get_health: () => {
        throw new Error("health unavailable");
      },
      get_settings: () => {
        throw new Error("no settings");
      },
    });
    expect(screen.getByText("Mic idle")).toBeInTheDocument();
    expect(screen.getByText("Press ⌃⌥F for the demo, or ⌃⌥L to listen.")).toBeInTheDocument();
    expect(fake.callsOf("builtin:zoom")).toHaveLength(0);
    unmount();
    release({ listening: true, audioMode: "mix" });
    await flush();
    expect(error).not.toHaveBeenCalled();
  });
});

describe("shortcut signs", () => {
  it("spells the footer's key caps out on a Linux user agent", async () => {
    const mac = navigator.userAgent;
    Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" });
    try {
      const { container } = await mount();
      const caps = [...container.querySelectorAll(".card-footer kbd")].map((k) => k.textContent);
      expect(caps).toContain("Ctrl+Alt+I");
      expect(caps.join(" ")).not.toMatch(/[⌃⌥⌘]/);
    } finally {
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: mac });
    }
  });
});

describe("question and answer", () => {
  it("streams an answer with a code block and ends the waiting state", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    expect(screen.getByText("Your answer will appear here.")).toBeInTheDocument();

    await emit("question", { text: "How do you reverse a list?" });
    await emit("answer", { phase: "start", id: 1, deep: false });
    expect(screen.getByText("How do you reverse a list?")).toBeInTheDocument();
    expect(screen.getByText("Thinking…")).toBeInTheDocument();

    await emit("answer", { phase: "delta", id: 1, text: "Use **slicing**:\n```py" });
    await emit("answer", { phase: "delta", id: 1, text: "thon\nxs[::-1]" });
    await advance(PAINT_MS);
    // The block is still open: it shows as code while it grows, with the caret after it.
    expect(container.querySelector("pre.code-block")?.textContent).toBe("xs[::-1]");
    expect(container.querySelector("pre.code-block")?.getAttribute("data-lang")).toBe("python");
    expect(container.querySelector(".caret")).not.toBeNull();
    expect(screen.getByText("slicing").tagName).toBe("STRONG");

    const live = (selector: string) => container.querySelector(selector)?.closest("[aria-live]");
    expect(live(".question-text")?.getAttribute("aria-live")).toBe("polite");
    expect(live(".answer-text")?.getAttribute("aria-live")).toBe("polite");
    expect(live(".answer-text")?.getAttribute("aria-busy")).toBe("true");

    await emit("answer", { phase: "delta", id: 1, text: "\n```\nIt copies the list." });
    await emit("answer", { phase: "done", id: 1, deep: false });
    expect(live(".answer-text")?.getAttribute("aria-busy")).toBe("false");
    expect(container.querySelector(".caret")).toBeNull();
    expect(screen.queryByText("Thinking…")).toBeNull();
    expect(screen.getByText("It copies the list.")).toBeInTheDocument();
  });

  it.each([
    ["with the part of its answer that was saved", "I led the move of our billing service", "I led the move of our billing service"],
    ["without an answer", undefined, "Your answer will appear here."],
  ] as const)("shows a question start-up gives back %s, not waiting for an answer", async (_name, saved, shown) => {
    const { container } = await mount();
    await emit("question", { text: "Tell me about a project you led?", recovered: true, ...(saved === undefined ? {} : { answer: saved }) });
    await emit("recovered", { unclean: true, lines: 2, question: "Tell me about a project you led?", sessions: [] });
    expect(container.querySelector(".thinking")).toBeNull();
    expect(container.querySelector(".caret")).toBeNull();
    expect(screen.getByText("Tell me about a project you led?")).toBeInTheDocument();
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(container.querySelector(".answer-text")?.closest("[aria-live]")?.getAttribute("aria-busy") ?? "false").toBe("false");
    // The next question is answered as usual.
    await emit("question", { text: "Why?" });
    expect(container.querySelector(".thinking")).not.toBeNull();
  });

  it("shows the end of a long question, with the whole of it in the title", async () => {
    const { container } = await mount();
    const question = `${"Given the logs from last night's outage and the dashboards, ".repeat(4)}what would you check first?`;
    await emit("question", { text: question });
    const shown = container.querySelector(".question-text");
    expect(shown?.textContent).toMatch(/^….*what would you check first\?$/);
    expect(shown?.getAttribute("title")).toBe(question);
  });

  // jsdom lays nothing out: the body's sizes and the question's place are given per case.
  function layout(container: HTMLElement, scrollHeight: number, questionTop: number) {
    const body = container.querySelector<HTMLElement>(".card-body")!;
    Object.defineProperty(body, "scrollHeight", { configurable: true, value: scrollHeight });
    Object.defineProperty(body, "clientHeight", { configurable: true, value: 200 });
    Object.defineProperty(body, "scrollTop", { configurable: true, writable: true, value: 0 });
    const question = container.querySelector<HTMLElement>(".question")!;
    question.getBoundingClientRect = () => ({ top: questionTop - body.scrollTop }) as DOMRect;
    return body;
  }

  it.each([
    ["follows the bottom of a short answer", 300, 150, null, 100],
    ["keeps the question in view while a long answer streams", 1000, 150, null, 150],
    ["leaves a reader who scrolled up where they are", 1000, 150, 20, 20],
    ["follows again once the reader is back at the follow point", 1000, 150, 150, 150],
    ["leaves a reader who scrolled down into the answer where they are", 1000, 150, 400, 400],
  ] as const)("%s", async (_name, height, questionTop, readerAt, expected) => {
    const { container } = await mount();
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 1 });
    const body = layout(container, height, questionTop);
    if (readerAt !== null) {
      body.scrollTop = readerAt;
      fireEvent.scroll(body);
    }
    await emit("answer", { phase: "delta", id: 1, text: "Because." });
    expect(body.scrollTop).toBe(expected);
  });

  it.each([
    ["a reader following the answer", null],
    ["a reader who scrolled up", 20],
  ] as const)("brings an error under a long answer into view for %s", async (_name, readerAt) => {
    const { container } = await mount();
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 1 });
    const body = layout(container, 1000, 150);
    await emit("answer", { phase: "delta", id: 1, text: "Because." });
    await emit("answer", { phase: "done", id: 1 });
    if (readerAt !== null) {
      body.scrollTop = readerAt;
      fireEvent.scroll(body);
    }
    // Capture that gives up later reports on the card as an answer error with no id.
    await emit("answer", { phase: "error", error: "Audio capture is unavailable. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture." });
    expect(screen.getByText(/Audio capture is unavailable/)).toBeInTheDocument();
    expect(body.scrollTop).toBe(800);
  });

  it("says when an answer was cut, and forgets it with the next answer", async () => {
    await mount();
    const cutText = "The answer was cut here: it is longer than the card keeps.";
    await emit("answer", { phase: "start", id: 1 });
    await emit("answer", { phase: "delta", id: 1, text: "A very long answer" });
    expect(screen.queryByText(cutText)).toBeNull();
    await emit("answer", { phase: "done", id: 1, cut: true });
    expect(screen.getByText(cutText)).toBeInTheDocument();
    await emit("answer", { phase: "start", id: 2 });
    expect(screen.queryByText(cutText)).toBeNull();
  });

  it("warns while the back end's journal is not being written", async () => {
    await mount();
    const warning = /Session journal is not being written/;
    await emit("health", { workers: [], journalEnabled: true });
    expect(screen.queryByText(warning)).toBeNull();
    await emit("health", { workers: [], journalEnabled: false });
    expect(screen.getByRole("alert")).toHaveTextContent(warning);
    await emit("health", { workers: [], journalEnabled: true });
    expect(screen.queryByText(warning)).toBeNull();
  });

  it("keeps following when the scroll event of its own move arrives after the text has grown", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 1 });
    let body = layout(container, 100, 150);
    await emit("answer", { phase: "delta", id: 1, text: "Short." });
    expect(body.scrollTop).toBe(0);
    // The web view fires the scroll event of that move a frame later, when the answer is already longer.
    body = layout(container, 1000, 150);
    fireEvent.scroll(body);
    await emit("answer", { phase: "delta", id: 1, text: " And longer." });
    await advance(PAINT_MS);
    expect(body.scrollTop).toBe(150);
  });

  it("follows again for a new question, even one worded like the last", async () => {
    const { container } = await mount();
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 1 });
    const body = layout(container, 1000, 150);
    body.scrollTop = 400;
    fireEvent.scroll(body);
    await emit("answer", { phase: "delta", id: 1, text: "Because." });
    expect(body.scrollTop).toBe(400);
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 2 });
    await emit("answer", { phase: "delta", id: 2, text: "Again." });
    expect(body.scrollTop).toBe(150);
  });

  it("shows a deeper answer over the old one once its text arrives", async () => {
    vi.useFakeTimers();
    await mount();
    await emit("answer", { phase: "start", id: 1 });
    await emit("answer", { phase: "delta", id: 1, text: "Quick answer." });
    await emit("answer", { phase: "done", id: 1 });
    await emit("answer", { phase: "start", id: 2, deep: true });
    expect(screen.getByText("Quick answer.")).toBeInTheDocument();
    expect(screen.queryByText("deeper")).toBeNull();

    await emit("answer", { phase: "delta", id: 2, text: "Deeper " });
    await advance(PAINT_MS);
    expect(screen.queryByText("Quick answer.")).toBeNull();
    expect(screen.getByText("deeper")).toHaveClass("deep-badge");
    await emit("answer", { phase: "delta", id: 2, text: "answer." });
    await advance(PAINT_MS);
    expect(screen.getByText("Deeper answer.")).toBeInTheDocument();
  });

  it("paints streamed pieces at most every few frames, without reordering what follows them", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    const text = () => container.querySelector(".answer-text")?.textContent ?? "";
    await emit("question", { text: "Why?" });
    await emit("answer", { phase: "start", id: 1 });
    // The first piece shows at once; the next ones wait for the paint interval and go in together.
    await emit("answer", { phase: "delta", id: 1, text: "One" });
    expect(text()).toContain("One");
    await emit("answer", { phase: "delta", id: 1, text: " two" });
    await emit("answer", { phase: "delta", id: 1, text: " three" });
    expect(text()).not.toContain("two");
    await advance(PAINT_MS);
    expect(text()).toContain("One two three");
    // Held pieces go in before the event that follows them: the end of the answer, or a new question
    // that clears it.
    await emit("answer", { phase: "delta", id: 1, text: " four." });
    await emit("answer", { phase: "done", id: 1 });
    expect(text()).toContain("One two three four.");
    await emit("answer", { phase: "start", id: 2 });
    await emit("answer", { phase: "delta", id: 2, text: "Old tail" });
    await emit("answer", { phase: "delta", id: 2, text: " still held" });
    await emit("question", { text: "Next?" });
    await advance(PAINT_MS);
    expect(text()).not.toContain("still held");
  });

  it("a done with no text leaves the placeholder; a stale cancel does not stop a new answer", async () => {
    const { container } = await mount();
    await emit("answer", { phase: "start", id: 3 });
    await emit("answer", { phase: "done", id: 3 });
    expect(screen.getByText("Your answer will appear here.")).toBeInTheDocument();

    await emit("answer", { phase: "start", id: 4 });
    await emit("answer", { phase: "start", id: 5 });
    await emit("answer", { phase: "cancelled", id: 4 });
    expect(screen.getByText("Thinking…")).toBeInTheDocument();
    await emit("answer", { phase: "cancelled", id: 5 });
    expect(screen.queryByText("Thinking…")).toBeNull();
    expect(container.querySelector(".caret")).toBeNull();
  });

  it("shows the error text as text, or its own text when none is given", async () => {
    const { container } = await mount();
    await emit("answer", { phase: "start", id: 1 });
    await emit("answer", { phase: "delta", id: 1, text: "Partial" });
    await emit("answer", { phase: "error", id: 1, error: "<b>Relay</b> failed. Press ⌃⌥E to retry." });
    expect(screen.getByRole("alert")).toHaveTextContent("<b>Relay</b> failed. Press ⌃⌥E to retry.");
    expect(container.querySelector(".answer-error b")).toBeNull();
    expect(screen.getByText("Partial")).toBeInTheDocument();

    await emit("question", { text: "Next?" });
    expect(screen.queryByRole("alert")).toBeNull();
    await emit("answer", { phase: "error" });
    expect(screen.getByRole("alert")).toHaveTextContent("Something went wrong. Press ⌃⌥E to retry.");
  });

  it("shows the error and then the canned answer on its own when a stream breaks off", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    const answerText = () => container.querySelector(".answer-text")?.textContent ?? "";
    await emit("question", { text: "Tell me about a hard bug." });
    await emit("answer", { phase: "start", id: 9, deep: false });
    await emit("answer", { phase: "delta", id: 9, text: "A token bucket =" });
    await advance(PAINT_MS);
    expect(answerText()).toBe("A token bucket =");

    // The back end's order after a failure: the error, then the canned answer under the same id.
    await emit("answer", { phase: "error", id: 9, error: "The model stream ended before the answer was complete." });
    for (const piece of ["I once ", "owned a ", "payments ledger."]) await emit("answer", { phase: "delta", id: 9, text: piece });
    await advance(PAINT_MS);
    expect(answerText()).toMatch(/^I once owned a payments ledger\./);
    expect(answerText()).not.toContain("bucket");
    expect(screen.getByRole("alert")).toHaveTextContent("The model stream ended before the answer was complete.");
    await emit("answer", { phase: "done", id: 9 });
    expect(container.querySelector(".caret")).toBeNull();
  });

  it("keeps the last four transcript lines, replacing an interim one, painted at most every PAINT_MS", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    const shown = () =>
      [...container.querySelectorAll(".transcript .line")].map((l) =>
        l.classList.contains("line-interim") ? `~${l.textContent}` : l.textContent,
      );
    // The first line after a pause paints at once; what follows within PAINT_MS waits for the next paint.
    await emit("transcript", { text: "so tell", final: false, ts: 1 });
    expect(shown()).toEqual(["~so tell"]);
    await emit("transcript", { text: "so tell me", final: false, ts: 2 });
    expect(shown()).toEqual(["~so tell"]);
    await advance(PAINT_MS);
    expect(shown()).toEqual(["~so tell me"]);
    await emit("transcript", { text: "So tell me about yourself.", final: true, ts: 3 });
    for (const n of [4, 5, 6, 7]) await emit("transcript", { text: `line ${n}`, final: true, ts: n });
    await emit("transcript", { text: "and", final: false, ts: 8 });
    expect(shown()).toEqual(["~so tell me"]);
    await advance(PAINT_MS);
    expect(shown()).toEqual(["line 5", "line 6", "line 7", "~and"]);
    // A new chat drops the lines still waiting.
    await emit("transcript", { text: "stale", final: true, ts: 9 });
    await emit("chat", {});
    await advance(PAINT_MS);
    expect(container.querySelector(".transcript")).toBeNull();
  });

  it("new chat clears the card and shows its notice", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    await emit("transcript", { text: "hello", final: true, ts: 1 });
    await emit("question", { text: "Q?" });
    await emit("answer", { phase: "delta", id: 0, text: "A." });
    await emit("chat", {});
    expect(screen.queryByText("Q?")).toBeNull();
    expect(screen.queryByText("A.")).toBeNull();
    expect(container.querySelector(".transcript")).toBeNull();
    expect(screen.getByText("New chat")).toBeInTheDocument();
    await advance(3999);
    expect(screen.getByText("New chat")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByText("New chat")).toBeNull();
  });
});

describe("notices", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("keeps the recovery notice for 12 s whatever the general notice does", async () => {
    await mount();
    await emit("recovered", { unclean: true, lines: 12, question: "Q" });
    const recovered = "Recovered your last session — 12 transcript lines restored.";
    expect(screen.getByText(recovered)).toBeInTheDocument();
    await advance(3000);
    await emit("chat", {});
    await advance(4000);
    expect(screen.queryByText("New chat")).toBeNull();
    expect(screen.getByText(recovered)).toBeInTheDocument();
    await advance(4999);
    expect(screen.getByText(recovered)).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByText(recovered)).toBeNull();
  });

  it("names every session start-up saved, with what it holds and where, and tells the back end it did", async () => {
    await mount({ recovered_shown: () => null });
    await emit("recovered", {
      unclean: true,
      lines: 0,
      question: null,
      sessions: [
        { dir: "/data/sessions/1700", lines: 0, questions: 2, answers: 2, unsaved: false },
        { dir: "/data/sessions/1800", lines: 7, questions: 1, answers: 0, unsaved: true },
      ],
    });
    await flush();
    expect(
      screen.getByText("An interrupted session is saved in /data/sessions/1700 — transcript lines: 0, questions: 2, answers: 2."),
    ).toBeInTheDocument();
    expect(
      screen.getByText(
        "A session could not be saved when it stopped; it is saved now in /data/sessions/1800 — transcript lines: 7, questions: 1, answers: 0.",
      ),
    ).toBeInTheDocument();
    // No lines came back to the card, so nothing says so.
    expect(screen.queryByText(/transcript lines restored/)).toBeNull();
    expect(fake.callsOf("recovered_shown").map((c) => c.args)).toEqual([{ dirs: ["/data/sessions/1700", "/data/sessions/1800"] }]);
    await advance(12000);
    expect(screen.queryByText(/is saved now in/)).toBeNull();
    expect(fake.callsOf("recovered_shown")).toHaveLength(1);
  });

  it("says that a saved session has a gap in its record, and how much was lost", async () => {
    await mount({ recovered_shown: () => null });
    await emit("recovered", {
      unclean: true,
      lines: 0,
      question: null,
      sessions: [
        { dir: "/data/sessions/1900", lines: 1139, questions: 0, answers: 0, unsaved: false, lost: 65 },
        { dir: "/data/sessions/2000", lines: 3, questions: 0, answers: 0, unsaved: false, lost: 0 },
      ],
    });
    await flush();
    expect(
      screen.getByText(
        "An interrupted session is saved in /data/sessions/1900 — transcript lines: 1139, questions: 0, answers: 0. " +
          "The record has a gap: 65 transcript lines, questions or answers were lost while the disk was full; the transcript marks where.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByText("An interrupted session is saved in /data/sessions/2000 — transcript lines: 3, questions: 0, answers: 0.")).toBeInTheDocument();
  });

  it("says nothing of a recovery that brought nothing back, and tells the back end nothing", async () => {
    await mount({ recovered_shown: () => null });
    await emit("recovered", { unclean: true, lines: 0, question: null, sessions: [{ lines: 3 }] });
    await flush();
    expect(screen.queryByRole("status")).toBeNull();
    expect(fake.callsOf("recovered_shown")).toHaveLength(0);
  });

  it("gives a second notice its full time, and a question clears it at once", async () => {
    await mount();
    await emit("chat", {});
    await advance(3000);
    await emit("chat", {});
    await advance(3000);
    expect(screen.getByText("New chat")).toBeInTheDocument();
    await emit("question", { text: "Q" });
    expect(screen.queryByText("New chat")).toBeNull();
  });
});

describe("settings", () => {
  async function openPanel() {
    await emit("settings_toggle", {});
    return screen.getByRole("region", { name: "Settings" });
  }

  it("opens and closes on settings_toggle and on its close button", async () => {
    await mount();
    await openPanel();
    await emit("settings_toggle", {});
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
    const panel = await openPanel();
    fireEvent.click(within(panel).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
  });

  it.each([
    ["a control in the panel", () => screen.getByLabelText("Size")],
    ["the page", () => document.body],
  ])("closes on Escape from %s", async (_where, target) => {
    await mount();
    await openPanel();
    fireEvent.keyDown(target(), { key: "Escape" });
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
  });

  it("sends one update 120 ms after the last slider move, and at once for a check box", async () => {
    vi.useFakeTimers();
    await mount();
    const panel = await openPanel();
    const size = within(panel).getByLabelText("Size");
    for (const v of ["1.05", "1.1", "1.15", "1.2"]) {
      fireEvent.change(size, { target: { value: v } });
      await advance(50);
    }
    expect(fake.callsOf("set_settings")).toHaveLength(0);
    expect(within(panel).getByText("1.20x")).toBeInTheDocument();
    await advance(70);
    expect(fake.callsOf("set_settings").map((c) => c.args.patch)).toEqual([
      { scale: 1.2, opacity: 1, accent: "#7fd1b9", wispAuto: true, thinkMode: false },
    ]);
    expect(fake.callsOf("builtin:zoom").at(-1)?.args).toEqual({ factor: 1.2 });

    // A click while a slider send waits: sent at once, with the slider's value in it.
    fireEvent.change(within(panel).getByLabelText("Opacity"), { target: { value: "0.5" } });
    expect(document.documentElement.style.getPropertyValue("--ui-opacity")).toBe("0.5");
    expect(within(panel).getByText("50%")).toBeInTheDocument();
    fireEvent.click(within(panel).getByLabelText("Think mode (⌃⌥T)"));
    await flush();
    expect(fake.callsOf("set_settings").at(-1)?.args.patch).toEqual({
      scale: 1.2,
      opacity: 0.5,
      accent: "#7fd1b9",
      wispAuto: true,
      thinkMode: true,
    });
    await advance(500);
    expect(fake.callsOf("set_settings")).toHaveLength(2);

    const accent = within(panel).getByRole("radiogroup", { name: "Accent" });
    fireEvent.click(within(accent).getByRole("radio", { name: "#f28b82" }));
    await flush();
    expect(fake.callsOf("set_settings")).toHaveLength(3);
    expect(fake.callsOf("set_settings").at(-1)?.args.patch).toMatchObject({ accent: "#f28b82" });
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#f28b82");
  });

  it("applies the stored settings that the back end sends", async () => {
    await mount();
    await emit("settings", { scale: 1.3, opacity: 0.7, accent: "#336699", wispAuto: false, thinkMode: true });
    await flush();
    const style = document.documentElement.style;
    expect(style.getPropertyValue("--ui-opacity")).toBe("0.7");
    expect(style.getPropertyValue("--accent")).toBe("#336699");
    expect(fake.callsOf("builtin:zoom").at(-1)?.args).toEqual({ factor: 1.3 });
    const panel = await openPanel();
    expect(within(panel).getByLabelText("Think mode (⌃⌥T)")).toBeChecked();
    expect(within(panel).getByLabelText("Wisp mode (auto)")).not.toBeChecked();
    expect(within(panel).getByText("70%")).toBeInTheDocument();
  });

  it.each([
    ["ru", { reason: "full", error: "No space left on device" }, "Настройки не сохранены: диск заполнен. Они сохранятся, как только появится место."],
    ["en", { reason: "readOnly", error: "Read-only file system" }, "Settings not saved: the disk is read-only. They are kept and saved once it can be written."],
    ["de", { reason: "denied", error: "Permission denied" }, "Einstellungen nicht gespeichert: keine Schreibrechte für den Datenordner. Sie werden gespeichert, sobald er beschreibbar ist."],
    ["fr", { reason: "other", error: "File too large" }, "Réglages non enregistrés (File too large). Ils seront enregistrés dès que le disque les acceptera."],
    ["tr", { reason: "full", error: "Disk quota exceeded" }, "Ayarlar kaydedilemedi: disk dolu. Yer açılır açılmaz kaydedilecek."],
    // A reason the page has no text of its own for: the system's text.
    ["es", { reason: "later", error: "Input/output error" }, "Ajustes no guardados (Input/output error). Se guardarán en cuanto el disco los acepte."],
    ["pt", { reason: 7 }, "Configurações não salvas (?). Serão salvas assim que o disco as aceitar."],
  ])("says in %s that the settings could not be saved, and why", async (lang, payload, text) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mount();
    await emit("settings_unsaved", payload);
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent(text);
  });

  it("switches the language from the panel for every window", async () => {
    await mount();
    const panel = await openPanel();
    fireEvent.click(within(panel).getByLabelText("Language / Язык"));
    fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name: "Deutsch" }));
    expect(screen.getByText("Antwort")).toBeInTheDocument();
    expect(localStorage.getItem(STORAGE_KEY)).toBe("de");
    expect(document.documentElement.lang).toBe("de");
  });

  it.each([
    ["ru", 4, "4 события"],
    ["ru", 51, "51 событие"],
    ["ru", 11, "11 событий"],
    ["en", 1, "1 event"],
  ])("counts the diagnostics events in %s in their plural form (%i)", async (lang, events, text) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mount({ diag_status: () => ({ enabled: true, events }) });
    await act(async () => {
      fake.emit("settings_toggle", {});
    });
    expect(document.querySelector(".settings-panel")).toHaveTextContent(text);
  });

  it("offers the diagnostics window only when diagnostics are on", async () => {
    const { unmount } = await mount();
    let panel = await openPanel();
    expect(within(panel).getByText("42 events")).toBeInTheDocument();
    fireEvent.click(within(panel).getByRole("button", { name: "Open" }));
    await flush();
    expect(fake.callsOf("diag_open")).toHaveLength(1);
    expect(screen.queryByRole("region", { name: "Settings" })).toBeNull();
    unmount();
    fake.uninstall();

    await mount({ diag_status: () => ({ enabled: false, events: 0 }) });
    panel = await openPanel();
    expect(within(panel).queryByText("Diagnostics")).toBeNull();
  });
});

describe("permissions", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("polls every 2 s while something is missing and stops once both are granted", async () => {
    let current = { mic: false, screen: true, accessibility: true, helper: true };
    await mount({ get_permissions: () => current });
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("Missing: mic — press ⌃⌥Y to grant all in one go.");
    expect(within(banner).getByText("Missing:").tagName).toBe("STRONG");

    await advance(2000);
    expect(fake.callsOf("get_permissions")).toHaveLength(2);
    current = { ...current, screen: false };
    await advance(2000);
    expect(screen.getByRole("alert")).toHaveTextContent("Missing: mic screen recording — press ⌃⌥Y");

    current = { ...current, mic: true, screen: true };
    await advance(2000);
    expect(screen.queryByRole("alert")).toBeNull();
    const calls = fake.callsOf("get_permissions").length;
    await advance(10000);
    expect(fake.callsOf("get_permissions")).toHaveLength(calls);
  });

  it("starts no check while the last one has not returned", async () => {
    let n = 0;
    await mount({
      get_permissions: () => {
        n += 1;
        return n === 1 ? { mic: false, screen: true, accessibility: true, helper: true } : new Promise(() => {});
      },
    });
    await advance(20000);
    expect(fake.callsOf("get_permissions")).toHaveLength(2);
  });

  it("does not poll when everything is granted", async () => {
    await mount();
    await advance(10000);
    expect(fake.callsOf("get_permissions")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("asks for the permissions on the permissions event and shows the answer", async () => {
    let grant: (v: unknown) => void = () => {};
    await mount({
      get_permissions: () => ({ mic: false, screen: false }),
      request_permissions: () => new Promise((r) => (grant = r)),
    });
    await emit("permissions", { request: true });
    expect(screen.getByRole("alert")).toHaveTextContent("Asking the system for mic, screen recording and Accessibility…");
    await act(async () => grant({ mic: true, screen: false }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Missing: screen recording — press ⌃⌥Y");
  });

  it("on Linux names what is missing and what mends it, and Ctrl+Alt+Y checks again and says what it found", async () => {
    const mac = navigator.userAgent;
    Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" });
    try {
      let check: (v: unknown) => void = () => {};
      await mount({
        get_permissions: () => ({ mic: false, screen: true, accessibility: true, helper: true }),
        request_permissions: () => new Promise((r) => (check = r)),
      });
      const banner = screen.getByRole("alert");
      expect(banner).toHaveTextContent("no sound server answers or it has no default input");
      expect(banner).toHaveTextContent("Press Ctrl+Alt+Y to check again.");
      expect(banner).not.toHaveTextContent("grant");

      await emit("permissions", { request: true });
      expect(screen.getByRole("alert")).toHaveTextContent("Checking the sound server, microphone and screen…");
      await act(async () => check({ mic: false, screen: true, accessibility: true, helper: false }));
      await flush();
      expect(screen.getByRole("alert")).toHaveTextContent("The capture helper lumenfold-audio is missing");
      expect(screen.getByText("Checked again: still missing.")).toBeInTheDocument();

      await emit("permissions", { request: true });
      await act(async () => check({ mic: true, screen: true, accessibility: true, helper: true }));
      await flush();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByText("Checked again: microphone, computer sound and screen are available.")).toBeInTheDocument();
    } finally {
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: mac });
    }
  });

  describe("on Linux", () => {
    let mac = "";
    beforeEach(() => {
      mac = navigator.userAgent;
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" });
    });
    afterEach(() => {
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: mac });
    });
    const sound = (soundServer: boolean, mic: boolean, output: boolean) => ({ helper: true, soundServer, mic, output, screen: true, accessibility: true });

    it.each([
      ["no sound server", sound(false, false, false), "No sound server answers — start PulseAudio or PipeWire."],
      ["an output and no input", sound(true, false, true), "No microphone: only the computer's sound can be captured — connect a microphone."],
      ["an input and no output", sound(true, true, false), "No output device: only the microphone can be captured, not the computer's sound"],
      ["neither device", sound(true, false, false), "The sound server has neither a microphone nor an output device"],
      ["both", sound(true, true, true), null],
    ])("the permission banner says what capture can hear and what helps: %s", async (_, found, text) => {
      await mount({ get_permissions: () => found });
      if (text === null) {
        expect(screen.queryByRole("alert")).toBeNull();
        return;
      }
      expect(screen.getByRole("alert")).toHaveTextContent(text);
      expect(screen.getByRole("alert")).toHaveTextContent("Press Ctrl+Alt+Y to check again.");
    });

    it.each([
      ["a source capture lacked, restarted", { ...sound(true, true, true), captureRestart: true }, "Checked again: a source capture lacked is there now — capture starts again with it."],
      ["everything", sound(true, true, true), "Checked again: microphone, computer sound and screen are available."],
      ["the microphone alone", sound(true, true, false), "Checked again: still missing."],
    ])("Ctrl+Alt+Y says what it found: %s", async (_, found, notice) => {
      await mount({ get_permissions: () => sound(true, false, true), request_permissions: () => found });
      await emit("permissions", { request: true });
      await flush();
      expect(screen.getByText(notice)).toBeInTheDocument();
    });

    it("while capture says which side it lacks, the permission banner does not say it again", async () => {
      await mount({
        get_status: () => ({ listening: true, audioMode: "system", capture: "live" }),
        get_health: () => ({ workers: [], audioMode: "system" }),
        get_permissions: () => sound(true, false, true),
      });
      const warnings = Array.from(document.querySelectorAll(".banner-warn")).map((b) => b.textContent);
      expect(warnings).toEqual([expect.stringMatching(/^The microphone is not captured, only the computer's sound\./)]);
    });
  });

  it("leaves the permissions as they were when the request fails", async () => {
    await mount({
      get_permissions: () => ({ mic: true, screen: false }),
      request_permissions: () => {
        throw new Error("helper missing");
      },
    });
    await emit("permissions", { request: true });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("Missing: screen recording");
  });
});

describe("typed question", () => {
  it("sends the trimmed question, leaves interactive mode and closes the form", async () => {
    const user = userEvent.setup();
    await mount();
    expect(screen.queryByRole("textbox")).toBeNull();
    await emit("manual", { active: true });
    const input = screen.getByPlaceholderText("Type the interviewer's question, then Enter");
    await vi.waitFor(() => expect(input).toHaveFocus());
    expect(input).toHaveAttribute("spellcheck", "false");
    expect(input).toHaveAttribute("autocomplete", "off");

    await user.type(input, "   {Enter}");
    expect(fake.callsOf("ask_manual")).toHaveLength(0);

    await user.type(input, "  What is a deadlock?  {Enter}");
    await flush();
    expect(fake.callsOf("ask_manual").map((c) => c.args)).toEqual([{ question: "What is a deadlock?" }]);
    expect(fake.callsOf("set_answer_interactive").map((c) => c.args)).toEqual([{ active: false }]);
    expect(screen.getByText("What is a deadlock?")).toBeInTheDocument();
    expect(screen.getByText("Thinking…")).toBeInTheDocument();
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("closes on Escape and on the back end's manual false, and survives a failed send", async () => {
    const user = userEvent.setup();
    await mount({
      ask_manual: () => {
        throw new Error("busy");
      },
    });
    await emit("manual", { active: true });
    await user.type(screen.getByRole("textbox"), "x{Escape}");
    expect(screen.queryByRole("textbox")).toBeNull();
    await flush();
    expect(fake.callsOf("set_answer_interactive")).toHaveLength(1);

    await emit("manual", { active: true });
    await emit("manual", { active: false });
    expect(screen.queryByRole("textbox")).toBeNull();

    await emit("manual", { active: true });
    await user.type(screen.getByRole("textbox"), "Why?");
    await user.click(screen.getByRole("button", { name: "Send" }));
    await flush();
    expect(fake.callsOf("ask_manual")).toHaveLength(1);
    expect(screen.queryByRole("textbox")).toBeNull();
  });
});

describe("onboarding tour and the keyboard focus", () => {
  it.each([
    ["ends with the focus handed back", false, [{ active: true }, { active: false }]],
    ["ends inside the typed question, which keeps the focus", true, [{ active: true }]],
  ])("takes the focus while it shows and %s", async (_name, typing, calls) => {
    await mount({ onboarding_pending: () => true });
    expect(fake.callsOf("set_answer_interactive").map((c) => c.args)).toEqual([{ active: true }]);
    if (typing) await emit("manual", { active: true });
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(fake.callsOf("set_answer_interactive").map((c) => c.args)).toEqual(calls);
  });
});

describe("status and health", () => {
  it.each([
    ["both sides", "mix", "Mic OK", "h-ok", null],
    ["the computer alone", "system", "No mic", "h-warn", "The microphone is not captured, only the computer's sound."],
    ["the microphone alone", "mic", "Mic only", "h-warn", "Only the microphone is captured, not the computer's sound"],
  ])("the microphone pill and its banner say what is captured: %s", async (_, mode, pill, level, banner) => {
    const mac = navigator.userAgent;
    Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" });
    try {
      await mount({
        get_status: () => ({ listening: true, audioMode: mode, capture: "live" }),
        get_health: () => ({ workers: [], audioMode: mode }),
      });
      expect(screen.getByText(pill)).toHaveClass("hpill", level);
      const warnings = Array.from(document.querySelectorAll(".banner-warn")).map((b) => b.textContent);
      expect(warnings).toEqual(banner === null ? [] : [expect.stringContaining(banner)]);
      expect(screen.queryByText(/screen recording/)).toBeNull();
    } finally {
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: mac });
    }
  });

  it("shows pills, the live dot and the warning banners from status and health", async () => {
    const { container } = await mount({
      get_status: () => ({ listening: true, audioMode: "mix" }),
      get_health: () => ({ workers: [{ name: "llm", lastError: "<img src=x> relay said 502" }], audioMode: "mix" }),
    });
    expect(screen.getByText("Mic OK")).toHaveClass("hpill", "h-ok");
    expect(screen.getByText("Speech OK")).toHaveClass("h-ok");
    expect(screen.getByText("AI error")).toHaveClass("h-warn");
    expect(screen.getByText("<img src=x> relay said 502")).toHaveClass("banner-warn");
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".dot")).toHaveClass("dot-live");
    expect(screen.getByText("Live")).toBeInTheDocument();
    expect(screen.getByText("Listening…")).toBeInTheDocument();

    await emit("status", { listening: true, audioMode: "mic", speech: "reconnecting" });
    await emit("health", { workers: [{ name: "stt", lastError: "socket closed" }], audioMode: "mic" });
    expect(screen.getByText("Speech reconnecting…")).toHaveClass("h-warn");
    expect(screen.getByText("Speech reconnecting…")).toHaveAttribute("title", "socket closed");
    expect(screen.getByText("AI OK")).toHaveClass("h-ok");

    // Once nothing listens, nothing reconnects either: the last error stays in the title only.
    await emit("status", { listening: false, audioMode: "idle", speech: "reconnecting" });
    await emit("health", { workers: [{ name: "stt", lastError: "socket closed" }], audioMode: "idle" });
    expect(screen.getByText("Mic idle")).toHaveClass("h-idle");
    expect(screen.getByText("Speech idle")).toHaveClass("h-idle");
    expect(container.querySelector(".dot")).not.toHaveClass("dot-live");
    expect([...container.querySelectorAll(".hdot")].map((d) => d.className)).toEqual([
      "hdot hdot-idle",
      "hdot hdot-idle",
      "hdot hdot-ok",
    ]);
  });

  it("shows stopped recognition as stopped, with what to do at the top of the card, and says when it is back", async () => {
    const { container } = await mount({
      get_status: () => ({ listening: true, audioMode: "mix", speech: "stopped" }),
      get_health: () => ({ workers: [{ name: "stt", lastError: "STT circuit open" }], audioMode: "mix" }),
    });
    expect(screen.getByText("Speech stopped")).toHaveClass("h-warn");
    expect(screen.queryByText("Speech reconnecting…")).toBeNull();
    expect(screen.getByText("Stopped")).toBeInTheDocument();
    expect(screen.queryByText("Live")).toBeNull();
    expect(container.querySelector(".dot")).not.toHaveClass("dot-live");
    const help = screen.getByText(/^Speech recognition stopped\./);
    expect(help).toHaveClass("banner-warn");
    // Above the scrolled body, so it is in view whatever the answer's length.
    expect(help.compareDocumentPosition(container.querySelector(".card-body")!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    await emit("answer", { phase: "error", scope: "stt", error: "Speech recognition stopped. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture." });
    expect(screen.getAllByText(/^Speech recognition stopped\./)).toHaveLength(1);

    await emit("status", { listening: true, audioMode: "mix", speech: "live" });
    expect(screen.getByText("Speech OK")).toHaveClass("h-ok");
    expect(screen.getByText("Live")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("Speech recognition is back.");
    // Neither the banner nor the back end's word that it stopped is left to say otherwise.
    expect(screen.queryByText("Speech stopped")).toBeNull();
    expect(screen.queryByText(/Speech recognition stopped/)).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each(LANGS)(
    "says in %s, while recognition tries again, that it comes back by itself and how much audio is kept, and once back what could not be kept",
    async (lang) => {
      localStorage.setItem(STORAGE_KEY, lang);
      const t = (key: Parameters<typeof translate>[1]) => translate(lang, key);
      await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "live", audioKeptS: 60 }) });
      await emit("status", { listening: true, audioMode: "mix", speech: "retrying", audioKeptS: 60 });
      await emit("health", { workers: [{ name: "stt", lastError: "STT reconnect limit" }], audioMode: "mix" });
      expect(screen.getByText(t("speech.reconnecting"))).toHaveClass("h-warn");
      expect(screen.queryByText(t("speech.stopped"))).toBeNull();
      expect(screen.queryByText(t("speech.stoppedHelp"))).toBeNull();
      expect(screen.getByText(fill(t("speech.retryingHelp"), { s: 60 }))).toHaveClass("banner-warn");

      // The audio the back end could not keep is said once recognition is back, not while it is away.
      await emit("speech_gap", { ms: 12400 });
      expect(screen.queryByText(fill(t("speech.gap"), { s: 12 }), { exact: false })).toBeNull();
      await emit("status", { listening: true, audioMode: "mix", speech: "live", audioKeptS: 60 });
      expect(screen.getByText(t("speech.ok"))).toHaveClass("h-ok");
      expect(screen.queryByText(fill(t("speech.retryingHelp"), { s: 60 }))).toBeNull();
      expect(screen.getByRole("status")).toHaveTextContent(`${t("speech.resumed")} ${fill(t("speech.gap"), { s: 12 })}`);
    },
  );

  it("says nothing is back when a new capture connects", async () => {
    await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "stopped" }) });
    await emit("status", { listening: true, audioMode: "mix", speech: "connecting" });
    expect(screen.getByText("Speech connecting…")).toHaveClass("h-idle");
    await emit("status", { listening: true, audioMode: "mix", speech: "live" });
    expect(screen.getByText("Speech OK")).toBeInTheDocument();
    expect(screen.queryByText("Speech recognition is back.")).toBeNull();
  });

  it("drops an unfinished line once recognition is not live, and keeps the finished ones", async () => {
    vi.useFakeTimers();
    const { container } = await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "live" }) });
    const shown = () => [...container.querySelectorAll(".transcript .line")].map((l) => `${l.className === "line" ? "" : "~"}${l.textContent}`);
    await emit("transcript", { text: "We moved billing.", final: true, ts: 1 });
    await emit("transcript", { text: "Tell me about the", final: false, ts: 2 });
    await advance(PAINT_MS);
    expect(shown()).toEqual(["We moved billing.", "~Tell me about the"]);
    await emit("status", { listening: true, audioMode: "mix", speech: "reconnecting" });
    await advance(PAINT_MS);
    expect(shown()).toEqual(["We moved billing."]);

    // One still waiting for its paint goes too.
    await emit("status", { listening: true, audioMode: "mix", speech: "live" });
    await emit("transcript", { text: "And the", final: false, ts: 3 });
    await emit("transcript", { text: "And then", final: false, ts: 4 });
    await emit("status", { listening: true, audioMode: "mix", speech: "stopped" });
    await advance(PAINT_MS);
    expect(shown()).toEqual(["We moved billing."]);
  });

  it("says once that recognition stopped, in the page's language", async () => {
    localStorage.setItem(STORAGE_KEY, "ru");
    const gaveUp = { phase: "error", scope: "stt", error: "Speech recognition stopped. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture." };
    const { container } = await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "live" }) });
    // The back end's order: the status that says stopped, then its error event.
    await emit("status", { listening: true, audioMode: "mix", speech: "stopped" });
    await emit("answer", gaveUp);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([expect.stringMatching(/^Распознавание речи остановлено\./)]);
    expect(container.textContent).not.toContain("Speech recognition stopped");

    // Without the stopped banner (the mock stand-in takes over), the error is the one word on it.
    await emit("status", { listening: true, audioMode: "mix", speech: "reconnecting" });
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([expect.stringMatching(/^Speech recognition stopped\./)]);
  });

  it.each(LANGS)("says in %s that capture stopped, what to do about it, and when it is back", async (lang) => {
    localStorage.setItem(STORAGE_KEY, lang);
    const t = (key: Parameters<typeof translate>[1]) => translate(lang, key);
    const { container } = await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "live", capture: "live" }) });
    expect(screen.getByText(t("mic.ok"))).toHaveClass("h-ok");

    // The back end's order: the status that says stopped, then its English error event.
    await emit("status", { listening: true, audioMode: "mix", speech: "live", capture: "stopped" });
    await emit("answer", { phase: "error", scope: "audio", error: "Audio capture is unavailable. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture." });
    expect(screen.getByText(t("mic.stopped"))).toHaveClass("h-warn");
    expect(screen.queryByText(t("mic.ok"))).toBeNull();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([t("mic.stoppedHelp")]);
    expect(t("mic.stoppedHelp")).toMatch(/PulseAudio/);
    expect(container.textContent).not.toContain("Audio capture is unavailable");
    expect(container.querySelector(".dot")).not.toHaveClass("dot-live");
    expect(screen.getByText(t("foot.stopped"))).toBeInTheDocument();

    // Audio arrives again.
    await emit("status", { listening: true, audioMode: "mix", speech: "live", capture: "live" });
    expect(screen.getByText(t("mic.ok"))).toHaveClass("h-ok");
    expect(screen.getByRole("status")).toHaveTextContent(t("mic.resumed"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(container.textContent).not.toContain("Audio capture is unavailable");
  });

  it("never says the sound is OK before audio arrives, nor while the microphone is missing from it", async () => {
    localStorage.setItem(STORAGE_KEY, "ru");
    const { container } = await mount({
      get_status: () => ({ listening: true, audioMode: "mix", speech: "live", capture: "starting" }),
      get_health: () => ({ workers: [], audioMode: "mix" }),
    });
    expect(screen.getByText("Звук: запуск…")).toHaveClass("h-idle");
    expect(screen.queryByText("Звук OK")).toBeNull();

    // The microphone could not be started: only the computer's sound comes.
    await emit("status", { listening: true, audioMode: "system", speech: "live", capture: "live" });
    await emit("health", { workers: [], audioMode: "system" });
    expect(screen.getByText("Звук: без микрофона")).toHaveClass("h-warn");
    expect(screen.queryByText("Звук OK")).toBeNull();
    expect(container.querySelector(".card > .banner-warn")).toHaveTextContent(/^Микрофон не записывается/);
    // Not a stop: nothing says that capture is back.
    expect(screen.queryByText("Захват звука снова работает.")).toBeNull();
  });

  it("says nothing is back when a new capture starts after a stopped one", async () => {
    await mount({ get_status: () => ({ listening: true, audioMode: "mix", speech: "live", capture: "stopped" }) });
    await emit("status", { listening: false, audioMode: "idle", speech: "idle", capture: "idle" });
    await emit("status", { listening: true, audioMode: "mix", speech: "connecting", capture: "starting" });
    expect(screen.getByText("Mic starting…")).toHaveClass("h-idle");
    await emit("status", { listening: true, audioMode: "mix", speech: "live", capture: "live" });
    expect(screen.getByText("Mic OK")).toBeInTheDocument();
    expect(screen.queryByText("Sound capture is back.")).toBeNull();
  });

  it("leaves the key hints out of the footer while two banners stand above the body", async () => {
    const { container } = await mount({
      get_status: () => ({ listening: true, audioMode: "mix", speech: "stopped" }),
      get_permissions: () => ({ mic: false, screen: true, accessibility: true, helper: true }),
    });
    const hints = () => container.querySelectorAll(".card-footer kbd").length;
    expect(container.querySelectorAll(".card > .banner")).toHaveLength(2);
    expect(hints()).toBe(0);
    // The footer still says what state the card is in.
    expect(screen.getByText("Stopped")).toBeInTheDocument();

    // A new capture: no notice that speech is back takes the stopped banner's place.
    await emit("status", { listening: true, audioMode: "mix", speech: "connecting" });
    expect(container.querySelectorAll(".card > .banner")).toHaveLength(1);
    expect(hints()).toBe(7);
  });

  it("writes the back end's texts with Linux key names on Linux", async () => {
    const mac = navigator.userAgent;
    Object.defineProperty(navigator, "userAgent", { configurable: true, value: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15" });
    try {
      await mount();
      await emit("answer", { phase: "error", error: "Speech recognition stopped. Press ⌃⌥I to type the question, or ⌃⌥F for the fixture." });
      expect(screen.getByRole("alert")).toHaveTextContent("Press Ctrl+Alt+I to type the question, or Ctrl+Alt+F for the fixture.");
    } finally {
      Object.defineProperty(navigator, "userAgent", { configurable: true, value: mac });
    }
  });

  it("pulses the live dot only while speech is fresh", async () => {
    vi.useFakeTimers();
    const { container } = await mount({ get_status: () => ({ listening: true, audioMode: "mix" }) });
    const dot = () => container.querySelector(".dot");
    // Listening has just begun: that is news. A timer dims and lights it, one class at a time.
    expect(dot()).toHaveClass("dot-live", "dot-fresh");
    expect(dot()).not.toHaveClass("dot-dim");
    await advance(DOT_STEP_MS);
    expect(dot()).toHaveClass("dot-dim");
    await advance(DOT_STEP_MS);
    expect(dot()).not.toHaveClass("dot-dim");
    await advance(FRESH_MS - 2 * DOT_STEP_MS);
    expect(dot()).not.toHaveClass("dot-dim");
    expect(dot()).toHaveClass("dot-live");
    expect(dot()).not.toHaveClass("dot-fresh");
    // Each piece of speech starts the time again.
    await emit("transcript", { text: "Tell me", final: false, ts: 1 });
    expect(dot()).toHaveClass("dot-fresh");
    await advance(FRESH_MS - 1);
    await emit("transcript", { text: "Tell me about", final: false, ts: 2 });
    await advance(FRESH_MS - 1);
    expect(dot()).toHaveClass("dot-fresh");
    await advance(1);
    expect(dot()).not.toHaveClass("dot-fresh");
    // Not listening: no pulse, whatever arrives.
    await emit("status", { listening: false, audioMode: "idle" });
    await emit("transcript", { text: "late line", final: true, ts: 3 });
    expect(dot()).not.toHaveClass("dot-live");
    expect(dot()).not.toHaveClass("dot-fresh");
  });

  it("blinks the caret and moves the thinking glint by timer while an answer is on its way", async () => {
    vi.useFakeTimers();
    const { container } = await mount();
    await emit("question", { text: "What is a mutex?" });
    await emit("answer", { phase: "start", id: 1, deep: false });
    expect(container.querySelector(".shimmer")).toHaveClass("shimmer-0");
    await advance(SHIMMER_STEP_MS);
    expect(container.querySelector(".shimmer")).toHaveClass("shimmer-1");
    await emit("answer", { phase: "delta", id: 1, text: "A lock" });
    await advance(1000);
    const caret = container.querySelector(".caret");
    expect(caret).not.toBeNull();
    const seen = new Set<boolean>();
    for (let i = 0; i < 4; i++) {
      await advance(CARET_STEP_MS);
      seen.add(container.querySelector(".caret")!.classList.contains("caret-off"));
    }
    expect([...seen].sort()).toEqual([false, true]);
  });

  it("pauses its animations while the window is hidden", async () => {
    let state: DocumentVisibilityState = "visible";
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => state);
    try {
      await mount();
      const root = document.documentElement;
      expect(root).not.toHaveClass("page-hidden");
      state = "hidden";
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      expect(root).toHaveClass("page-hidden");
      state = "visible";
      act(() => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      expect(root).not.toHaveClass("page-hidden");
    } finally {
      spy.mockRestore();
    }
  });

  it("reports where the card is, once per change", async () => {
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly cb: () => void) {
          observers.push(() => this.cb());
        }
        observe() {}
        disconnect() {}
      },
    );
    let bottom = 250;
    const rect = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const card = this.classList.contains("card");
      return { top: card ? 8 : 0, left: card ? 8.4 : 0, right: card ? 431.6 : 100, bottom: card ? bottom : 10, width: 100, height: 10, x: 0, y: 0, toJSON() {} } as DOMRect;
    });
    try {
      await mount({ answer_bounds: () => null });
      const at = (b: number) => ({
        left: 8,
        top: 8,
        right: 432,
        bottom: b,
        width: window.innerWidth,
        viewport: window.innerHeight,
        radius: expect.any(Number),
        background: expect.any(String),
      });
      expect(fake.callsOf("answer_bounds").map((c) => c.args)).toEqual([at(250)]);
      act(() => observers.forEach((o) => o()));
      expect(fake.callsOf("answer_bounds")).toHaveLength(1);
      bottom = 400.2;
      act(() => observers.forEach((o) => o()));
      await flush();
      expect(fake.callsOf("answer_bounds").map((c) => c.args)).toEqual([at(250), at(401)]);
    } finally {
      rect.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("keeps the footer key caps as signs in every language", async () => {
    localStorage.setItem(STORAGE_KEY, "tr");
    const { container } = await mount();
    expect([...container.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual([
      "⌃⌥I",
      "⌃⌥G",
      "⌃⌥P",
      "⌃⌥J",
      "⌃⌥S",
      "⌃⌥N",
      "⌃⌥X",
    ]);
    expect(screen.getByText("ışıltı")).toBeInTheDocument();
  });

  it("covers the page while the screen-share probe is on", async () => {
    await mount();
    expect(screen.queryByTestId("share-probe")).toBeNull();
    await emit("share_probe", { on: true });
    expect(screen.getByTestId("share-probe")).toHaveClass("share-probe");
    await emit("share_probe", {});
    expect(screen.queryByTestId("share-probe")).toBeNull();
  });
});
