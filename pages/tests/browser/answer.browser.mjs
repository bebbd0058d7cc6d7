// Real-browser check of the built answer page: Debian's Chromium loads dist/index.html from a
// static server on 127.0.0.1, a fake shell stands in for WebKit's message handler, and an answer
// streams in. Run with `npm run test:browser` (it builds first). Exits non-zero on any failure;
// LUMENFOLD_SCREENSHOT=<file.png> keeps a picture of the finished card.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const DEADLINE_MS = 60_000;
const CHROMIUM = process.env.LUMENFOLD_CHROMIUM ?? "/usr/bin/chromium";
const dist = resolve(fileURLToPath(new URL("../../dist", import.meta.url)));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** Serves dist/ read-only; anything outside it is a 404. */
function serveDist() {
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url ?? "/", "http://127.0.0.1").pathname);
      const file = normalize(join(dist, path === "/" ? "index.html" : path));
      if (!file.startsWith(dist + sep)) throw new Error("outside dist");
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

/** Runs in the page before its scripts: the shell's message handler, answering like the real one. */
function fakeShell() {
  const listening = new Set();
  const calls = [];
  const replies = {
    get_status: { listening: true, audioMode: "mix" },
    get_health: { workers: [{ name: "stt", lastError: null }, { name: "llm", lastError: null }], audioMode: "mix" },
    get_permissions: { mic: true, screen: true, accessibility: true, helper: true },
    diag_status: { enabled: false, events: 0 },
    onboarding_pending: false,
    get_settings: { scale: 1, opacity: 0.85, accent: "#ffaa00", wispAuto: true, thinkMode: false },
    confirm_session_stop: { saveWaitMs: 61500, sessionsDir: "/home/user/.local/share/lumenfold/sessions" },
    cancel_session_prompt: null,
    reveal_session: null,
    get_legends: {
      active: "legend-1",
      body: "# Legend",
      names: ["legend-1", "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile-in-go"],
    },
    set_legend: {
      active: "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile-in-go",
      body: "",
      names: ["legend-1", "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile-in-go"],
    },
    pick_legend_source: { kind: "dir", path: `/home/someone/${"deeply-nested-folder/".repeat(8)}project` },
  };
  const failures = {
    import_legend_folder: `Not a folder: /home/someone/${"deeply-nested-folder/".repeat(8)}project`,
  };
  const receive = (message) => window.__lumenfold.receive(JSON.stringify(message));
  window.webkit = {
    messageHandlers: {
      lumenfold: {
        postMessage(text) {
          if (typeof text !== "string") throw new Error("the bridge posts JSON text");
          const { id, cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (cmd === "builtin:listen") listening.add(args.event);
          if (cmd === "builtin:unlisten") listening.delete(args.event);
          const known = cmd.startsWith("builtin:") || cmd in replies;
          setTimeout(() =>
            receive(
              cmd in failures
                ? { kind: "reply", id, ok: false, error: failures[cmd] }
                : known
                  ? { kind: "reply", id, ok: true, value: replies[cmd] ?? null }
                  : { kind: "reply", id, ok: false, error: `unknown command: ${cmd}` },
            ),
          );
        },
      },
    },
  };
  window.__shell = {
    calls,
    listening,
    emit(event, payload) {
      if (listening.has(event)) receive({ kind: "event", event, payload });
    },
  };
}

const HOSTILE = '<img src=x onerror="window.__pwned=1"> [link](javascript:alert(1))';
const DELTAS = [
  "Reverse it in place with two indices. ",
  HOSTILE,
  "\n```js\nfor (let i = 0, j = a.length - 1; i < j; i++, j--) {\n",
  "  [a[i], a[j]] = [a[j], a[i]];\n}\n```\n",
  "It runs in **O(n)** with `O(1)` memory.",
];

const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const inside = (inner, outer, slack = 0.5) =>
  inner.left >= outer.left - slack &&
  inner.top >= outer.top - slack &&
  inner.right <= outer.right + slack &&
  inner.bottom <= outer.bottom + slack;
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? "");
const commands = (page, cmd) => page.evaluate((c) => window.__shell.calls.filter((x) => x.cmd === c).length, cmd);

/** The session dialog laid out in the card: a stop confirmed, the folder shown, revealed and closed. */
async function checkSessionDialog(page) {
  await page.evaluate(() => window.__shell.emit("session_prompt", { action: "stop" }));
  const dialog = page.getByRole("dialog", { name: "Сессия" });
  await dialog.waitFor();
  assert.equal(await dialog.getAttribute("aria-modal"), "true");
  assert.equal(await focusedText(page), "Завершить");
  assert.ok(inside(await box(dialog), await box(page.locator(".card"))), "the dialog lies inside the card");

  await page.keyboard.press("Enter");
  await dialog.getByRole("button", { name: "Сохранение…" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Отмена" }).isDisabled(), true);
  assert.equal(await commands(page, "confirm_session_stop"), 1);

  const dir = "/home/user/.local/share/lumenfold/sessions/1765681234567";
  await page.evaluate((d) => {
    window.__shell.emit("session_summary", { ok: true, dir: d });
    window.__shell.emit("session_saved", { dir: d, turns: 3 });
  }, dir);
  await dialog.getByText(dir).waitFor();
  await dialog.getByText("Итоги готовы.").waitFor();
  // A long folder wraps inside the card instead of widening it.
  const overflow = await dialog.evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.ok(overflow <= 0, `the dialog overflows by ${overflow}px`);
  assert.ok(inside(await box(dialog), await box(page.locator(".card"))), "the saved dialog lies inside the card");
  assert.equal(await focusedText(page), "Показать в файловом менеджере");
  if (process.env.LUMENFOLD_SHOT_DIR) await page.screenshot({ path: join(process.env.LUMENFOLD_SHOT_DIR, "session_dialog.png") });

  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "reveal_session"));
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await commands(page, "cancel_session_prompt"), 1);
}

/** The tour from the settings panel: every step's tip inside the card, every hole around its element. */
async function checkTour(page) {
  await page.evaluate(() => window.__shell.emit("settings_toggle", null));
  await page.getByRole("button", { name: "Показать" }).click();
  const tip = page.getByRole("dialog");
  await tip.getByText("Шаг 1 из 5").waitFor();
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".spot-tip")).visibility === "visible");
  const card = await box(page.locator(".card"));
  assert.ok(await page.locator(".spot-scrim").isVisible());
  assert.equal(await focusedText(page), "Далее");
  if (process.env.LUMENFOLD_SHOT_DIR) await page.screenshot({ path: join(process.env.LUMENFOLD_SHOT_DIR, "tour_step1.png") });

  for (const [n, spot] of [[1, null], [2, "question"], [3, "answer"], [4, "foot"], [5, "wisp"]]) {
    if (n > 1) await page.keyboard.press("ArrowRight");
    await tip.getByText(`Шаг ${n} из 5`).waitFor();
    // The hole moves in 0.2 s; the tip is placed again on the next frame.
    await page.waitForTimeout(350);
    const t = await box(tip);
    assert.ok(inside(t, card), `step ${n}: the tip lies inside the card`);
    assert.ok(t.top - card.top >= 14 - 1.5, `step ${n}: the tip keeps 14 px from the card's top`);
    if (spot !== null) {
      const hole = await box(page.locator(".spot-hole"));
      const lit = await box(page.locator(`[data-spot="${spot}"]`));
      assert.ok(inside(lit, hole, 1), `step ${n}: the hole surrounds ${spot}`);
      const overlap = Math.min(t.bottom, hole.bottom) - Math.max(t.top, hole.top);
      assert.ok(overlap <= 0 || t.top <= card.top + 15, `step ${n}: the tip stays off the hole (${overlap}px)`);
    }
  }
  await page.keyboard.press("ArrowRight");
  await tip.getByText("Шаг 5 из 5").waitFor();
  assert.equal(await focusedText(page), "Готово");
  await page.keyboard.press("Escape");
  await tip.waitFor({ state: "detached" });
  await page.getByText("How do you reverse an array in place?").waitFor();
}

async function main() {
  await stat(join(dist, "index.html")).catch(() => {
    throw new Error("dist/index.html is missing: run `npm run build` first");
  });
  const server = await serveDist();
  const { port } = server.address();
  const profile = await mkdtemp(join(tmpdir(), "lumenfold-browser-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      viewport: { width: 440, height: 432 },
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} for ${r.url()}`));
    page.on("request", (r) => {
      if (!r.url().startsWith(`http://127.0.0.1:${port}/`)) problems.push(`request left the page: ${r.url()}`);
    });

    await page.addInitScript(fakeShell);
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    await page.waitForFunction(() => window.__shell.listening.has("settings_toggle"));

    // Russian is the default language; the stored settings are applied to the card.
    await page.getByText("Ответ", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".card")).opacity === "0.85");
    const zoom = await page.evaluate(() => window.__shell.calls.filter((c) => c.cmd === "builtin:zoom"));
    assert.deepEqual(zoom, [{ cmd: "builtin:zoom", args: { factor: 1 } }]);
    // Listening: the live dot, pulsing for its first seconds.
    assert.match(await page.locator(".dot").getAttribute("class"), /^dot dot-live( dot-fresh)?$/);

    await page.evaluate((deltas) => {
      const shell = window.__shell;
      shell.emit("question", { at: Date.now(), text: "How do you reverse an array in place?" });
      shell.emit("answer", { phase: "start", id: 7, deep: false });
      deltas.forEach((text, i) => setTimeout(() => shell.emit("answer", { phase: "delta", id: 7, text }), 40 * (i + 1)));
      setTimeout(() => shell.emit("answer", { phase: "done", id: 7, deep: false }), 40 * (deltas.length + 2));
    }, DELTAS);

    await page.getByText("How do you reverse an array in place?").waitFor();
    await page.locator("strong", { hasText: "O(n)" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".caret"));

    const code = page.locator("pre.code-block");
    assert.equal(await code.count(), 1);
    assert.equal(await code.getAttribute("data-lang"), "js");
    assert.equal(
      await code.textContent(),
      "for (let i = 0, j = a.length - 1; i < j; i++, j--) {\n  [a[i], a[j]] = [a[j], a[i]];\n}",
    );
    assert.equal(await page.locator("code.inline-code").textContent(), "O(1)");
    // The accent setting reaches the stylesheet.
    assert.equal(await code.evaluate((el) => getComputedStyle(el).borderLeftColor), "rgb(255, 170, 0)");

    // Hostile text is on screen as text and nothing of it runs or links.
    assert.ok((await page.locator(".answer-text").textContent()).includes(HOSTILE));
    assert.equal(await page.locator(".card img, .card a, .card script").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The answer scrolls inside the card, never the page.
    const overflow = await page.evaluate(() => getComputedStyle(document.body).overflow);
    assert.equal(overflow, "hidden");

    // The legend row: long names and a long failure path stay inside the card's width.
    await page.evaluate(() => window.__shell.emit("settings_toggle", {}));
    const panel = page.locator(".settings-panel");
    await panel.waitFor();
    const legendList = panel.locator(".legend-row .picker-button");
    assert.equal(await legendList.locator(".picker-value").textContent(), "legend-1");
    assert.equal(await panel.locator("select, input[type=color]").count(), 0, "a control would open a native window");
    await panel.getByRole("button", { name: "Выбрать файл/папку" }).click();
    const legendError = panel.getByRole("alert");
    await legendError.waitFor();
    assert.match(await legendError.textContent(), /^Not a folder: \/home\/someone\//);
    const widths = await page.evaluate(() => {
      const card = document.querySelector(".card").getBoundingClientRect();
      const parts = [".legend-row", ".legend-row .picker-button", ".legend-row > button", ".legend-error"].map((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return { sel, left: r.left, right: r.right };
      });
      const p = document.querySelector(".settings-panel");
      return { card: { left: card.left, right: card.right }, parts, panelOverflow: p.scrollWidth - p.clientWidth };
    });
    for (const part of widths.parts) {
      assert.ok(part.left >= widths.card.left && part.right <= widths.card.right + 0.5, `${part.sel} leaves the card: ${JSON.stringify(widths)}`);
    }
    assert.ok(widths.panelOverflow <= 0, `the settings panel scrolls sideways by ${widths.panelOverflow}px`);
    await legendList.click();
    const longName = "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile-in-go";
    const option = panel.getByRole("option", { name: longName });
    // The open list stays inside the card's width as well.
    const optionBox = await option.boundingBox();
    const cardBox = await page.locator(".card").boundingBox();
    assert.ok(optionBox.x + optionBox.width <= cardBox.x + cardBox.width + 0.5, "the open legend list leaves the card");
    await option.click();
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "set_legend"));
    const setCall = await page.evaluate(() => window.__shell.calls.find((c) => c.cmd === "set_legend").args);
    assert.deepEqual(setCall, { name: "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile-in-go" });
    // The panel closes again, as the checks below expect to find it.
    await page.evaluate(() => window.__shell.emit("settings_toggle", {}));
    await panel.waitFor({ state: "detached" });

    assert.deepEqual(problems, []);
    if (process.env.LUMENFOLD_SCREENSHOT) await page.screenshot({ path: process.env.LUMENFOLD_SCREENSHOT });

    await checkSessionDialog(page);
    await checkTour(page);

    assert.deepEqual(problems, []);
    console.log("answer page in Chromium: ok");
  } finally {
    await context?.close().catch(() => {});
    server.close();
    await rm(profile, { recursive: true, force: true });
  }
}

const deadline = setTimeout(() => {
  console.error(`answer page in Chromium: no result within ${DEADLINE_MS / 1000} s`);
  process.exit(1);
}, DEADLINE_MS);
deadline.unref();

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e instanceof Error ? (e.stack ?? e.message) : e);
    process.exit(1);
  },
);
