import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AnswerMarkdown, parseBlocks, parseInline, type Block } from "./markdown";

const prose = (text: string): Block => ({ kind: "prose", text });
const code = (lang: string, text: string): Block => ({ kind: "code", lang, text });

describe("answer blocks", () => {
  it.each([
    ["plain prose", "Hello\nworld  ", [prose("Hello\nworld")]],
    ["nothing", "   \n\n", []],
    ["a fenced block between prose", "Use this:\n```python\nx = 1\n```\nDone.", [prose("Use this:"), code("python", "x = 1"), prose("Done.")]],
    ["a fence without a language", "```\na\n  b\n```", [code("", "a\n  b")]],
    ["language words with + # . -", "```c++\nint x;\n```\n```objective-c.v2\ny\n```\n```c#\nz\n```", [code("c++", "int x;"), code("objective-c.v2", "y"), code("c#", "z")]],
    ["an indented fence with trailing spaces", "  ```js   \nf()\n  ```  ", [code("js", "f()")]],
    ["an unclosed block while streaming", "Here:\n```ts\nconst a = 1;\nconst b", [prose("Here:"), code("ts", "const a = 1;\nconst b")]],
    ["an unclosed block with only its fence", "Here:\n```ts\n", [prose("Here:")]],
    ["a blank block is dropped", "```\n   \n\n```\ntext", [prose("text")]],
    ["trailing blank lines of code are removed", "```\ncode\n\n\n```", [code("", "code")]],
    ["leading blank lines of code are kept", "```\n\n  code\n```", [code("", "\n  code")]],
    ["not a fence: words after the language", "```js extra\nstays prose", [prose("```js extra\nstays prose")]],
    ["not a fence: four backticks", "````\nprose", [prose("````\nprose")]],
    ["a closing fence with a language still closes", "```py\na\n```py\nafter", [code("py", "a"), prose("after")]],
    ["CRLF line ends", "a\r\n```\r\nb\r\n```\r\n", [prose("a"), code("", "b")]],
  ] as [string, string, Block[]][])("%s", (_name, text, expected) => {
    expect(parseBlocks(text)).toEqual(expected);
  });
});

describe("inline parts", () => {
  it.each([
    ["plain", "just text", [{ kind: "text", text: "just text" }]],
    ["inline code", "call `f(x)` now", [
      { kind: "text", text: "call " },
      { kind: "code", text: "f(x)" },
      { kind: "text", text: " now" },
    ]],
    ["bold", "**O(log n)** time", [
      { kind: "bold", text: "O(log n)" },
      { kind: "text", text: " time" },
    ]],
    ["empty backticks stay text", "a `` b", [{ kind: "text", text: "a `` b" }]],
    ["an unclosed backtick stays text", "a `b", [{ kind: "text", text: "a `b" }]],
    ["asterisks inside code are code", "`**x**`", [{ kind: "code", text: "**x**" }]],
    ["bold with an asterisk inside is not bold", "**a*b**", [{ kind: "text", text: "**a*b**" }]],
    ["both, side by side", "**a**`b`", [
      { kind: "bold", text: "a" },
      { kind: "code", text: "b" },
    ]],
  ])("%s", (_name, text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});

describe("rendering", () => {
  it("renders paragraphs, inline code, bold and a code block with its language", () => {
    const { container } = render(
      <AnswerMarkdown text={"Use **two pointers** and `i < j`.\n```go\nfor i < j {\n}\n```"} />,
    );
    expect(container.querySelector("p.prose strong")?.textContent).toBe("two pointers");
    expect(container.querySelector("p.prose code.inline-code")?.textContent).toBe("i < j");
    const pre = container.querySelector("pre.code-block");
    expect(pre?.getAttribute("data-lang")).toBe("go");
    expect(pre?.textContent).toBe("for i < j {\n}");
  });

  it("leaves out data-lang when the block has no language", () => {
    const { container } = render(<AnswerMarkdown text={"```\nx\n```"} />);
    expect(container.querySelector("pre.code-block")?.hasAttribute("data-lang")).toBe(false);
  });

  it.each([
    "<img src=x onerror=\"window.__pwned=1\">",
    "<script>window.__pwned=1</script>",
    "[click](javascript:alert(1)) https://example.invalid/x",
    "**<b>bold?</b>** `<i>code</i>`",
    "```html\n<iframe src=\"https://example.invalid\"></iframe>\n```",
    "&lt;escaped&gt; &amp; raw",
  ])("shows hostile text %j as text", (text) => {
    const { container } = render(<AnswerMarkdown text={text} />);
    expect(container.querySelector("img, script, a, iframe, b, i")).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    // Every character of the source is on screen apart from the markup this renderer owns.
    const shown = container.textContent ?? "";
    const source = text.replace(/```[a-z]*\n?/g, "").replace(/\*\*|`/g, "").trim();
    expect(shown.replace(/\s+/g, " ").trim()).toBe(source.replace(/\s+/g, " "));
  });
});
