import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORAGE_KEY } from "../../lib/i18n";
import type { FakeBridge } from "../../test/fakeBridge";
import { emitTo, flush, mountPage } from "./answerTestKit";
import { placeTip, TIP_GUESS_HEIGHT, WISP_SAMPLE } from "./tour";

let fake: FakeBridge;

const STEPS = [
  {
    title: "Getting started",
    body: "It listens to the interview, catches the question and writes the answer. Four hints follow, on the screen itself.",
    spot: null,
  },
  {
    title: "The question is caught for you",
    body: "The end of the phrase and a short pause put the question in the card. Nothing to press.",
    spot: "question",
  },
  {
    title: "The answer streams in",
    body: "First words in about a second, then you read along. ⌃⌥E for a deeper take.",
    spot: "answer",
  },
  {
    title: "Everything else is on keys",
    body: "⌃⌥L session, ⌃⌥I type, ⌃⌥G wisp, ⌃⌥P task from screen, ⌃⌥S settings, ⌃⌥X hide.",
    spot: "foot",
  },
  {
    title: "Wisp code: ⌃⌥G",
    body: "Caret in the editor — the solution appears in grey. Type and the wisp gives way; your code stays.",
    spot: "wisp",
  },
];

const tip = () => screen.getByRole("dialog");
interface Moves {
  tipHeight: number;
  answerHeight: number;
}
const noTour = () => {
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  expect(screen.queryByTestId("tour-layer")).not.toBeInTheDocument();
};
const button = (name: string) => within(tip()).getByRole("button", { name });

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
});

afterEach(() => {
  fake?.uninstall();
  document.body.innerHTML = "";
});

describe("onboarding tour", () => {
  it("starts at the first step on a first start, over demo content", async () => {
    fake = await mountPage({ onboarding_pending: () => true });
    const t = tip();
    expect(t).toHaveAttribute("aria-modal", "true");
    expect(t).toHaveAccessibleName("Getting started");
    expect(t).toHaveAccessibleDescription(STEPS[0].body);
    expect(within(t).getByText("Step 1 of 5")).toBeInTheDocument();
    expect(button("Next")).toHaveFocus();
    // The back button keeps its place on the first step but is neither seen nor reachable.
    expect(within(tip()).getByText("Back")).not.toBeVisible();
    expect(screen.getByTestId("spot-scrim")).toBeInTheDocument();
    expect(screen.queryByTestId("spot-hole")).not.toBeInTheDocument();

    expect(screen.getByText("Let's talk about binary search.")).toHaveClass("line");
    expect(screen.getByText("How does it work, and what's the complexity?")).toHaveClass("line");
    expect(screen.getByText("How does binary search work?")).toHaveClass("question-text");
    expect(screen.getByText(/^Take the middle of the sorted array\./)).toBeInTheDocument();
    expect(screen.getAllByText("demo")).toHaveLength(3);
    const sample = document.querySelector("[data-spot='wisp'] pre");
    expect(sample?.textContent).toBe(WISP_SAMPLE);
    expect(within(document.querySelector<HTMLElement>("[data-spot='wisp']")!).getByText("⌃⌥G")).toBeInTheDocument();
  });

  it("stays away when the app says onboarding is done, or cannot say", async () => {
    fake = await mountPage({
      onboarding_pending: () => {
        throw new Error("no");
      },
    });
    noTour();
    expect(screen.queryByText("How does binary search work?")).not.toBeInTheDocument();
  });

  it.each(STEPS.map((s, i) => [i + 1, s.title, s.body, s.spot] as const))(
    "step %i: %s, lighting up %s",
    async (n, title, body, spot) => {
      fake = await mountPage({ onboarding_pending: () => true });
      for (let i = 1; i < n; i++) await userEvent.click(button("Next"));
      expect(tip()).toHaveAccessibleName(title);
      expect(tip()).toHaveAccessibleDescription(body);
      expect(within(tip()).getByText(`Step ${n} of 5`)).toBeInTheDocument();
      const primary = button(n === 5 ? "Done" : "Next");
      expect(primary).toHaveFocus();
      if (n > 1) expect(button("Back")).toBeVisible();
      if (spot === null) {
        expect(screen.getByTestId("spot-scrim")).toBeInTheDocument();
      } else {
        expect(document.querySelector(`[data-spot='${spot}']`)).not.toBeNull();
        expect(screen.getByTestId("spot-hole")).toBeInTheDocument();
        expect(screen.queryByTestId("spot-scrim")).not.toBeInTheDocument();
      }
    },
  );

  it("goes back with the back button and ends with done", async () => {
    fake = await mountPage({ onboarding_pending: () => true });
    await userEvent.click(button("Next"));
    await userEvent.click(button("Next"));
    await userEvent.click(button("Back"));
    expect(tip()).toHaveAccessibleName(STEPS[1].title);
    for (let i = 0; i < 3; i++) await userEvent.click(button("Next"));
    await userEvent.click(button("Done"));
    noTour();
  });

  it.each([
    ["right arrow on the last step stays there", ["{ArrowRight>5/}", "{ArrowRight}"], "Step 5 of 5"],
    ["left arrow on the first step stays there", ["{ArrowLeft}"], "Step 1 of 5"],
    ["right then left arrow", ["{ArrowRight}", "{ArrowRight}", "{ArrowLeft}"], "Step 2 of 5"],
  ])("%s", async (_name, keys, count) => {
    fake = await mountPage({ onboarding_pending: () => true });
    for (const k of keys) await userEvent.keyboard(k);
    expect(within(tip()).getByText(count)).toBeInTheDocument();
  });

  it.each([
    ["Skip", async () => userEvent.click(button("Skip"))],
    ["Escape", async () => userEvent.keyboard("{Escape}")],
  ])("ends on %s and gives the live card back", async (_name, end) => {
    fake = await mountPage({ onboarding_pending: () => true });
    await emitTo(fake, "transcript", { text: "Shall we start with closures?", final: true, ts: 1 });
    expect(screen.queryByText("Shall we start with closures?")).not.toBeInTheDocument();
    await end();
    await flush();
    noTour();
    expect(screen.getByText("Shall we start with closures?")).toBeInTheDocument();
    expect(screen.queryByText("demo")).not.toBeInTheDocument();
    expect(document.querySelector("[data-spot='wisp']")).toBeNull();
  });

  const LISTENING = { listening: true, audioMode: "mic" };
  it.each([
    ["a question heard", [["question", { text: "What is a closure?" }]], "What is a closure?"],
    [
      "an answer without a question (screen help)",
      [
        ["answer", { phase: "start", id: 0 }],
        ["answer", { phase: "delta", id: 0, text: "Use a hash map." }],
      ],
      "Use a hash map.",
    ],
    ["an answer that failed", [["answer", { phase: "error", id: 3, error: "The model is busy." }]], "The model is busy."],
    ["a session that starts", [["status", LISTENING]], "Listening…"],
  ] as const)("gives way to the interview: %s ends it and the card shows the live state", async (_name, events, shown) => {
    fake = await mountPage({ onboarding_pending: () => true });
    await userEvent.click(button("Next"));
    const before = fake.calls.length;
    for (const [event, payload] of events) await emitTo(fake, event, payload);
    noTour();
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(screen.queryByText("How does binary search work?")).not.toBeInTheDocument();
    expect(screen.queryByText("demo")).not.toBeInTheDocument();
    // The keyboard goes back to the interview's application.
    expect(fake.calls.slice(before).map((c) => [c.cmd, c.args])).toContainEqual(["set_answer_interactive", { active: false }]);
    // Shown again from the settings, it runs as before.
    await emitTo(fake, "settings_toggle", null);
    await userEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(tip()).toHaveAccessibleName(STEPS[0].title);
  });

  it("stays for what shows nothing new: lines heard, an answer's end, a capture that was running already", async () => {
    // A capture running when the page loads is no session starting: the first question ends the tour.
    fake = await mountPage({ onboarding_pending: () => true, get_status: () => LISTENING });
    for (const [event, payload] of [
      ["transcript", { text: "Shall we start?", final: true, ts: 1 }],
      ["status", { ...LISTENING, speech: "live" }],
      ["answer", { phase: "delta", id: 0, text: "" }],
      ["answer", { phase: "done", id: 0 }],
      ["answer", { phase: "cancelled", id: 0 }],
    ] as const)
      await emitTo(fake, event, payload);
    expect(tip()).toHaveAccessibleName(STEPS[0].title);
    expect(screen.getByText("How does binary search work?")).toBeInTheDocument();
    await emitTo(fake, "question", { text: "What is a closure?" });
    noTour();
    expect(screen.getByText("What is a closure?")).toBeInTheDocument();
  });

  it("calls nothing in the back end while it runs, and hands the keyboard back at its end", async () => {
    fake = await mountPage({ onboarding_pending: () => true });
    const before = fake.calls.length;
    await userEvent.click(button("Next"));
    await userEvent.keyboard("{ArrowRight}{ArrowLeft}");
    expect(fake.calls.slice(before).filter((c) => !c.cmd.startsWith("builtin:"))).toEqual([]);
    await userEvent.keyboard("{Escape}");
    expect(fake.calls.slice(before).filter((c) => !c.cmd.startsWith("builtin:")).map((c) => [c.cmd, c.args])).toEqual([
      ["set_answer_interactive", { active: false }],
    ]);
  });

  it("is started again from the settings panel", async () => {
    fake = await mountPage();
    noTour();
    await emitTo(fake, "settings_toggle", null);
    await userEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(tip()).toHaveAccessibleName("Getting started");
    expect(screen.queryByRole("region", { name: "Settings" })).not.toBeInTheDocument();
  });

  it.each([
    ["its own height changes (its text wrapped late)", 1, (m: Moves): void => {
        m.tipHeight = 146;
      }, `${374 - 146 - 10}px`],
    ["the lit block grows", 3, (m: Moves): void => {
        m.answerHeight = 140;
      }, "14px"],
  ] as const)("places the tip again when %s, so its bottom stays inside the card", async (_name, step, change, top) => {
    // Under load the tip's text can wrap, or the lit block grow, after the tip was placed.
    const watchers: { place: () => void; watched: Element[] }[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        private readonly watcher: { place: () => void; watched: Element[] };
        constructor(cb: () => void) {
          this.watcher = { place: cb, watched: [] };
          watchers.push(this.watcher);
        }
        observe(el: Element) {
          this.watcher.watched.push(el);
        }
        disconnect() {
          this.watcher.watched = [];
        }
      },
    );
    const moves: Moves = { tipHeight: 110, answerHeight: 80 };
    const height = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("spot-tip") ? moves.tipHeight : 0;
    });
    const inner = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.querySelector(":scope > .spot-layer") ? 374 : 0;
    });
    const box = vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const h = this.dataset.spot === "answer" ? moves.answerHeight : 0;
      return { left: 0, top: h ? 100 : 0, width: 0, height: h, right: 0, bottom: h ? 100 + h : 0, x: 0, y: 0, toJSON: () => ({}) };
    });
    try {
      fake = await mountPage({ onboarding_pending: () => true });
      for (let n = 1; n < step; n++) await userEvent.click(button("Next"));
      await act(async () => new Promise<void>((r) => requestAnimationFrame(() => r())));
      const watched = step === 1 ? tip() : document.querySelector("[data-spot='answer']")!;
      const before = tip().style.top;
      change(moves);
      act(() => watchers.filter((w) => w.watched.includes(watched)).forEach((w) => w.place()));
      expect(tip().style.top).not.toBe(before);
      expect(tip().style.top).toBe(top);
    } finally {
      height.mockRestore();
      inner.mockRestore();
      box.mockRestore();
      vi.unstubAllGlobals();
    }
  });

  it("keeps Tab inside the tip", async () => {
    fake = await mountPage({ onboarding_pending: () => true });
    await userEvent.click(button("Next"));
    expect(button("Next")).toHaveFocus();
    // From the last button to the first, Skip beside the counter, and back.
    await userEvent.tab();
    expect(button("Skip")).toHaveFocus();
    await userEvent.tab({ shift: true });
    expect(button("Next")).toHaveFocus();
  });
});

describe("tip placement", () => {
  const card = { width: 420, height: 400 };
  it.each([
    ["no hole: centred near the bottom", card, null, 120, { left: 85, top: 270 }],
    ["no hole, before measuring", card, null, null, { left: 85, top: 400 - TIP_GUESS_HEIGHT - 10 }],
    ["no hole on a small card: never above the margin", { width: 200, height: 100 }, null, 150, { left: 14, top: 14 }],
    ["below a hole that leaves room", card, { left: 30, top: 40, width: 300, height: 60 }, 120, { left: 30, top: 110 }],
    ["above a hole near the bottom", card, { left: 30, top: 300, width: 300, height: 80 }, 120, { left: 30, top: 170 }],
    ["above, but never closer than 14 to the top", card, { left: 30, top: 100, width: 300, height: 250 }, 120, { left: 30, top: 14 }],
    ["left kept off the card's edges", card, { left: 2, top: 40, width: 300, height: 60 }, 120, { left: 14, top: 110 }],
    ["left pulled in from the right", card, { left: 300, top: 40, width: 100, height: 60 }, 120, { left: 156, top: 110 }],
    ["a narrow card gives the tip its width less 20", { width: 200, height: 400 }, null, 100, { left: 14, top: 290 }],
  ])("%s", (_name, size, hole, height, expected) => {
    expect(placeTip(size, hole, height)).toEqual(expected);
  });
});
