import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LANGS, STORAGE_KEY, translate, type Lang } from "../../lib/i18n";
import { installFakeBridge, type FakeBridge, type Handler } from "../../test/fakeBridge";
import { SHRINK_DIM_MS, WispPage } from "./WispPage";

const SHOWN = {
  visible: true,
  remaining: "a + b",
  typed: "return ",
  hint: null,
  app: "Code",
  fontSize: 13,
  lineHeight: 18,
  fontFamily: "Menlo, monospace",
};
const HIDDEN = { ...SHOWN, visible: false, remaining: "", typed: "", hint: null };

let fake: FakeBridge;
/** The height jsdom reports for every element's scrollHeight (it lays nothing out). */
let contentHeight = 0;
/** Every value a script wrote into an element's scrollTop, in order. */
let scrollWrites: { el: Element; value: number }[] = [];

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function mount(handlers: Record<string, Handler> = {}) {
  fake = installFakeBridge({ wisp_resize: () => null, ...handlers });
  const view = render(<WispPage />);
  await flush();
  return view;
}

async function emit(payload: unknown) {
  await act(async () => {
    expect(fake.emit("wisp", payload), "page listens to wisp").toBe(true);
  });
  await flush();
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const heights = () => fake.callsOf("wisp_resize").map((c) => c.args.height);
const text = () => document.querySelector(".wisp-text");

beforeEach(() => {
  localStorage.setItem(STORAGE_KEY, "en");
  contentHeight = 0;
  scrollWrites = [];
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(() => contentHeight);
  vi.spyOn(Element.prototype, "scrollTop", "set").mockImplementation(function (this: Element, value: number) {
    scrollWrites.push({ el: this, value });
  });
});

afterEach(() => {
  vi.useRealTimers();
  fake?.uninstall();
});

describe("wisp page drawing", () => {
  it("draws nothing until a visible payload arrives, and listens to the one event", async () => {
    const { container } = await mount();
    expect(container).toBeEmptyDOMElement();
    expect(fake.listening).toEqual(new Set(["wisp"]));
    await emit(HIDDEN);
    expect(container).toBeEmptyDOMElement();
    expect(heights()).toEqual([]);
  });

  it("draws the remaining text in the payload's font, inside one layer", async () => {
    const { container } = await mount();
    await emit(SHOWN);
    const layer = container.firstElementChild as HTMLElement;
    expect(layer).toHaveClass("wisp-layer");
    expect(layer.children).toHaveLength(1);
    const pre = layer.firstElementChild as HTMLElement;
    expect(pre.tagName).toBe("PRE");
    expect(pre.className).toBe("wisp-text");
    expect(pre.textContent).toBe("a + b");
    expect(pre.style.fontSize).toBe("13px");
    expect(pre.style.lineHeight).toBe("18px");
    expect(pre.style.fontFamily).toBe("Menlo, monospace");
  });

  it.each([
    ["nothing typed: the loading text, paler", "", "", "…", ["wisp-text", "wisp-loading"]],
    ["typed past the end or diverged: nothing, still paler", "", "retu", "", ["wisp-text", "wisp-loading"]],
    ["a suggestion: the suggestion", "x = 1\ny = 2", "", "x = 1\ny = 2", ["wisp-text"]],
  ])("%s", async (_name, remaining, typed, shown, classes) => {
    await mount();
    await emit({ ...SHOWN, remaining, typed });
    expect(text()?.textContent).toBe(shown);
    expect([...(text()?.classList ?? [])]).toEqual(classes);
  });

  it.each(LANGS)("the loading text in %s is the table's", async (lang: Lang) => {
    localStorage.setItem(STORAGE_KEY, lang);
    await mount();
    await emit({ ...SHOWN, remaining: "", typed: "" });
    expect(translate(lang, "wisp.loading")).not.toBe("wisp.loading");
    expect(text()?.textContent).toBe(translate(lang, "wisp.loading"));
  });

  it("a hint shows only its bubble, whatever the remaining text", async () => {
    const { container } = await mount();
    await emit({ ...SHOWN, hint: "No caret here — anchored at the pointer" });
    const layer = container.querySelector(".wisp-layer")!;
    expect(layer.children).toHaveLength(1);
    expect(layer.firstElementChild).toHaveClass("wisp-hint");
    expect(layer).toHaveTextContent("No caret here — anchored at the pointer");
    expect(text()).toBeNull();
  });

  it("text from outside is drawn as text, never as markup", async () => {
    await mount();
    await emit({ ...SHOWN, remaining: "<b>x</b> & <img src=x>" });
    expect(text()?.textContent).toBe("<b>x</b> & <img src=x>");
    expect(document.querySelector("img, b")).toBeNull();
  });

  it("fields of the wrong type fall back to the initial look", async () => {
    await mount();
    await emit({ visible: true, remaining: 42, typed: null, hint: 7, fontSize: -1, lineHeight: "x", fontFamily: "" });
    const pre = text() as HTMLElement;
    expect(pre.textContent).toBe("…");
    expect(pre.style.fontSize).toBe("13px");
    expect(pre.style.lineHeight).toBe("18px");
    expect(pre.style.fontFamily).toBe("Menlo, SFMono-Regular, monospace");
  });
});

describe("wisp page dimming", () => {
  it.each([
    ["20 to 19 characters dims", 20, 19, true],
    ["a growing suggestion does not", 19, 20, false],
    ["the same length does not", 20, 20, false],
    // Lengths count UTF-16 units: an astral character typed away is a shrink of two.
    ["one emoji fewer dims", 4, 2, true],
  ])("%s", async (_name, before, after, dims) => {
    vi.useFakeTimers();
    await mount();
    const body = (n: number) => (n === 4 ? "😀😀" : n === 2 ? "😀" : "x".repeat(n));
    await emit({ ...SHOWN, remaining: body(before) });
    expect(text()).not.toHaveClass("wisp-shrank");
    await emit({ ...SHOWN, remaining: body(after) });
    expect(text()?.classList.contains("wisp-shrank")).toBe(dims);
    await advance(SHRINK_DIM_MS - 1);
    expect(text()?.classList.contains("wisp-shrank")).toBe(dims);
    await advance(1);
    expect(text()).not.toHaveClass("wisp-shrank");
  });

  it("every shrink starts its own timer: the first one lifts the dim", async () => {
    vi.useFakeTimers();
    await mount();
    await emit({ ...SHOWN, remaining: "abcd" });
    await emit({ ...SHOWN, remaining: "bcd" });
    await advance(100);
    await emit({ ...SHOWN, remaining: "cd" });
    expect(text()).toHaveClass("wisp-shrank");
    await advance(SHRINK_DIM_MS - 100);
    expect(text()).not.toHaveClass("wisp-shrank");
    await emit({ ...SHOWN, remaining: "d" });
    expect(text()).toHaveClass("wisp-shrank");
    await advance(SHRINK_DIM_MS);
    expect(text()).not.toHaveClass("wisp-shrank");
  });

  it("a pending dim timer does nothing after the page is gone", async () => {
    vi.useFakeTimers();
    const errors = vi.spyOn(console, "error");
    const { unmount } = await mount();
    await emit({ ...SHOWN, remaining: "ab" });
    await emit({ ...SHOWN, remaining: "b" });
    unmount();
    await advance(SHRINK_DIM_MS * 2);
    expect(vi.getTimerCount()).toBe(0);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("wisp page height report", () => {
  it("reports the layer's height, rounded up, after changes of visible, remaining or hint only", async () => {
    await mount();
    contentHeight = 36.2;
    await emit(SHOWN);
    expect(heights()).toEqual([37]);

    // A new font alone does not change what the Part measures against.
    contentHeight = 60;
    await emit({ ...SHOWN, fontSize: 20, lineHeight: 30 });
    expect(heights()).toEqual([37]);

    await emit({ ...SHOWN, remaining: "a + b\nreturn c" });
    await emit({ ...SHOWN, remaining: "a + b\nreturn c", hint: "Thinking" });
    expect(heights()).toEqual([37, 60, 60]);
  });

  it("hiding sends no height; showing again scrolls to the top and reports the new height", async () => {
    const { container } = await mount();
    contentHeight = 200;
    await emit({ ...SHOWN, remaining: "line\n".repeat(11) });
    const firstLayer = container.querySelector(".wisp-layer");
    expect(scrollWrites).toEqual([{ el: firstLayer, value: 0 }]);
    await emit({ ...SHOWN, remaining: "line\n".repeat(10) });
    expect(scrollWrites).toHaveLength(1);

    await emit(HIDDEN);
    expect(container).toBeEmptyDOMElement();
    expect(heights()).toEqual([200, 200]);

    contentHeight = 40;
    await emit({ ...SHOWN, remaining: "x" });
    const layer = container.querySelector(".wisp-layer");
    expect(scrollWrites.at(-1)).toEqual({ el: layer, value: 0 });
    expect(heights()).toEqual([200, 200, 40]);
  });

  it("a refused resize changes nothing the user sees", async () => {
    await mount({
      wisp_resize: () => {
        throw new Error("no window");
      },
    });
    await emit(SHOWN);
    await emit({ ...SHOWN, remaining: "a +" });
    expect(text()?.textContent).toBe("a +");
    expect(heights()).toHaveLength(2);
  });

  it("stops listening when the page goes", async () => {
    const { unmount } = await mount();
    unmount();
    await flush();
    expect(fake.listening.size).toBe(0);
  });
});
