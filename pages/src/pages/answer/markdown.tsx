// A small markdown subset for answers: fenced code blocks, inline code and bold. It builds React
// elements from the text, never HTML, so whatever the model writes is shown as text; a link stays
// plain text.
import type { ReactNode } from "react";

export type Block = { kind: "prose"; text: string } | { kind: "code"; lang: string; text: string };

export type Inline = { kind: "text" | "code" | "bold"; text: string };

const FENCE = /^```([A-Za-z0-9_+#.-]*)$/;

/** Splits an answer into prose and code blocks. An unclosed block is shown as it grows. */
export function parseBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let prose: string[] = [];
  let code: string[] | null = null;
  let lang = "";

  const flushProse = () => {
    const joined = prose.join("\n").trim();
    if (joined) blocks.push({ kind: "prose", text: joined });
    prose = [];
  };
  const flushCode = () => {
    const joined = (code ?? []).join("\n").replace(/\n+$/, "");
    if (joined.trim()) blocks.push({ kind: "code", lang, text: joined });
    code = null;
  };

  for (const line of text.split(/\r?\n/)) {
    const fence = FENCE.exec(line.trim());
    if (code) {
      if (fence) flushCode();
      else code.push(line);
    } else if (fence) {
      flushProse();
      code = [];
      lang = fence[1];
    } else {
      prose.push(line);
    }
  }
  if (code) flushCode();
  else flushProse();
  return blocks;
}

const INLINE = /`([^`]+)`|\*\*([^*]+)\*\*/g;

/** Splits prose into plain text, `inline code` and **bold** runs. */
export function parseInline(text: string): Inline[] {
  const parts: Inline[] = [];
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    const start = m.index;
    if (start > at) parts.push({ kind: "text", text: text.slice(at, start) });
    if (m[1] !== undefined) parts.push({ kind: "code", text: m[1] });
    else parts.push({ kind: "bold", text: m[2] });
    at = start + m[0].length;
  }
  if (at < text.length) parts.push({ kind: "text", text: text.slice(at) });
  return parts;
}

function renderInline(parts: Inline[]): ReactNode[] {
  return parts.map((p, i) => {
    switch (p.kind) {
      case "code":
        return (
          <code key={i} className="inline-code">
            {p.text}
          </code>
        );
      case "bold":
        return <strong key={i}>{p.text}</strong>;
      case "text":
        return p.text;
    }
  });
}

export function AnswerMarkdown({ text }: { text: string }) {
  return (
    <>
      {parseBlocks(text).map((b, i) =>
        b.kind === "prose" ? (
          <p key={i} className="prose">
            {renderInline(parseInline(b.text))}
          </p>
        ) : (
          <pre key={i} className="code-block" data-lang={b.lang || undefined}>
            {b.text}
          </pre>
        ),
      )}
    </>
  );
}
