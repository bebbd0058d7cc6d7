// The card's layout rules that jsdom cannot measure, read from the style sheet itself: each row names
// a fault seen in the real web view and the declaration that prevents it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// Vitest hands CSS imports over empty, so the sheet is read from disk, next to this file.
const css = readFileSync(join(import.meta.dirname, "styles.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

/** The declarations of the first top-level rule whose selector list is exactly `selector`. */
function rule(selector: string): Record<string, string> {
  const out: Record<string, string> = {};
  const re = /([^{}]+)\{([^{}]*)\}/g;
  for (let m = re.exec(css); m; m = re.exec(css)) {
    if (m[1].trim() !== selector) continue;
    for (const decl of m[2].split(";")) {
      const at = decl.indexOf(":");
      if (at > 0) out[decl.slice(0, at).trim()] = decl.slice(at + 1).trim();
    }
    return out;
  }
  throw new Error(`no rule for ${selector}`);
}

describe("card layout rules", () => {
  it.each([
    // A long error pill in Russian, German, French, Portuguese or Turkish squeezed the live dot to 0.
    [".dot", "flex", "none"],
    [".dot", "min-width", "8px"],
    // Pills wrapped onto a second header line in Turkish and Russian: the header keeps one line.
    [".card-header", "flex-wrap", "nowrap"],
    [".brand", "flex", "none"],
    [".hpill", "min-width", "0"],
    [".hpill", "max-width", "100%"],
    [".hpill", "overflow", "hidden"],
    [".hpill", "text-overflow", "ellipsis"],
    // Code split words in the middle at 12.5 px; it wraps at spaces and breaks only a word longer than the line.
    [".code-block", "word-break", undefined],
    [".code-block", "overflow-wrap", "anywhere"],
    [".code-block", "white-space", "pre-wrap"],
    // A long question was cut mid-line at its top: whole lines of a fixed height, the end at the bottom.
    [".question-text", "line-height", "22px"],
    [".question-text", "max-height", "66px"],
    [".question-text", "display", "flex"],
    [".question-text", "flex-direction", "column"],
    [".question-text", "justify-content", "flex-end"],
    // "#7fd1b9" overflowed the 48 px value column at 0.7 and 1.6 zoom, and one-word labels in Russian and
    // German ran over their control at every zoom.
    [".settings-row", "grid-template-columns", "minmax(104px, min-content) minmax(0, 1fr) minmax(48px, max-content)"],
    [".settings-value", "white-space", "nowrap"],
    // A long answer squeezed the transcript lines above the question to nothing.
    [".transcript", "flex", "none"],
  ])("%s { %s: %s }", (selector, property, value) => {
    expect(rule(selector)[property]).toBe(value);
  });
});

describe("animations repaint a few times a second at most", () => {
  // Endless animations kept the engine's rendering clock running at the display's frame rate, even
  // stepped ones: a timer flips these classes instead, and none of them animates in CSS.
  it.each([
    [".caret", ".caret-off", "visibility", "hidden"],
    [".shimmer", ".shimmer-2", "background-position", "100% 0"],
    [".dot-live", ".dot-live.dot-dim", "opacity", "0.45"],
  ])("%s has no endless animation; %s sets %s", (selector, step, property, value) => {
    expect(rule(selector)["animation"]).toBeUndefined();
    expect(rule(step)[property]).toBe(value);
  });

  it("has no endless animation anywhere", () => {
    expect(css).not.toMatch(/infinite/);
  });

  it("leaves the lit live dot still", () => {
    expect(rule(".dot-live")["animation"]).toBeUndefined();
  });

  // The engine's overlay scroll bars fade at the full frame rate after every scroll, and the body
  // scrolls with every streamed piece; "scrollbar-width" switches them back on in place of the page's own.
  // The web view moves the pixels of such a box when it scrolls: through a see-through background
  // the old lines stayed visible behind the new ones, so each has an opaque one.
  it.each([
    [".card-body", "rgb(11, 13, 17)"],
    [".settings-panel", "rgb(18, 20, 24)"],
    [".picker-list", "#15181e"],
  ])("%s draws its own scroll bar over an opaque background", (selector, background) => {
    expect(rule(selector)["scrollbar-width"]).toBeUndefined();
    expect(css).toMatch(new RegExp(`\\${selector}::-webkit-scrollbar[,\\s{]`));
    expect(rule(selector)["background"]).toBe(background);
  });

  it("pauses everything in a hidden window", () => {
    expect(css).toMatch(/\.page-hidden \*[^{]*\{\s*animation-play-state: paused !important;/);
  });
});
