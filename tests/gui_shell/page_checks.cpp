/*
 * Drives the application's pages through the shell and checks how they lay out. The C++ side emits
 * the events that bring about a state. A JavaScript helper inside the page waits until that state
 * is drawn, measures the DOM and reports a JSON result under a unique tag, which the driver
 * collects from the mailbox. CardRun carries the scale, language, tag counter and answer id that
 * its checks share: start must succeed first, and set_scale and set_lang set the context every
 * later check waits for and names in its messages. page_checks orders the run: the wisp page, the
 * card over every scale, language and state, the failed stream, the banner and import checks, the
 * wisp picture and the diagnostics window, while PageBackEnd answers the pages' invoke calls.
 */
#include "page_checks.hpp"

#include "page_driver.hpp"
#include "screenshot.hpp"

#include "overlays/overlays.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using shell::Shell;

// The card's size at scale 1. set_scale sizes the window to these times the scale and then expects
// innerWidth back at 440, so at 1.6 the window is 704 by 691.2 and the page still lays out 440 CSS
// px.
constexpr double k_card_width = 440;
constexpr double k_card_height = 432;
// The host-side wait for a report or a subscription. probe adds the page's own limit on top, so a
// default probe is given 8 s + 5 s = 13 s.
constexpr auto k_settle_limit = 8s;

// Installed once in the answer page. probe(ready) waits (up to 5 s) for the state the driver just sent
// to be on screen, lets two frames pass, and measures what the checks need.
constexpr char k_answer_probe[] = R"JS(
(() => {
  const q = (s) => document.querySelector(s);
  const qa = (s) => [...document.querySelectorAll(s)];
  const text = (s) => q(s)?.textContent ?? "";
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  // A frame, or a short pause when the view does not paint (frames are what layout waits on).
  const frame = () => Promise.race([new Promise((r) => requestAnimationFrame(() => r())), pause(100)]);
  const box = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, sw: el.scrollWidth, cw: el.clientWidth };
  };
  const settle = async (ready, limit = 5000) => {
    const end = Date.now() + limit;
    let ok = false;
    while (!(ok = !!ready({ q, qa, text })) && Date.now() < end) await pause(16);
    await frame();
    await frame();
    return ok;
  };
  // For a picture: the state is in the DOM and a few frames have been painted since.
  window.__painted = async (ready) => {
    await settle(ready);
    // Ten frames, at most 3 s: painting under a loaded X server lags the DOM.
    await Promise.race([new Promise((r) => { let n = 0; const f = () => (++n >= 10 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), pause(3000)]);
  };
  const lines = (el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size;
  };
  window.__probe = async (ready, limit) => {
    const settled = await settle(ready, limit);
    const body = q(".card-body");
    return {
      settled,
      lang: document.documentElement.lang,
      innerWidth,
      header: box(q(".card-header")),
      dot: box(q(".card-header .dot")),
      card: box(q(".card")),
      panel: box(q(".settings-panel")),
      nativePickers: qa("select, input[type=color]").length,
      codeBlocks: qa(".code-block").length,
      transcript: box(q(".transcript")),
      // The question's lines against its box, which shows whole lines from the end.
      question: (() => {
        const box = q(".question-text");
        if (!box) return null;
        const text = document.createRange();
        text.selectNodeContents(box);
        return { lines: text.getBoundingClientRect().height, box: box.clientHeight, start: box.textContent.slice(0, 1) };
      })(),
      pills: qa(".card-header .hpill").map((p) => p.textContent),
      speechPill: qa(".card-header .hpill")[1]?.className ?? null,
      footer: text(".foot-health"),
      // Key names as Linux writes them, wherever the page shows text: no Mac sign anywhere.
      keycaps: qa(".keycap").map((k) => k.textContent),
      signs: [document.body.innerText, ...qa("[title]").map((el) => el.title), ...qa("input[placeholder]").map((el) => el.placeholder)]
        .filter((s) => /[\u2303\u2325\u2318]/.test(s))
        .map((s) => s.slice(0, 160)),
      banners: qa(".card > .banner").map((b) => ({ text: b.textContent, role: b.getAttribute("role"), top: b.getBoundingClientRect().top, bottom: b.getBoundingClientRect().bottom })),
      innerHeight,
      // The answer's first line against the part of the body in view.
      answerLine: (() => {
        const first = q(".answer-text > :first-child");
        if (!first || !body) return null;
        const r = document.createRange();
        r.selectNodeContents(first);
        const line = [...r.getClientRects()].find((b) => b.width > 0);
        const b = body.getBoundingClientRect();
        return line ? { top: line.top, bottom: line.bottom, bodyTop: b.top, bodyBottom: b.bottom, scrollTop: body.scrollTop } : null;
      })(),
      body: body && { top: body.scrollTop, max: body.scrollHeight - body.clientHeight },
      // How far the settings panel lets itself be scrolled sideways (it should not move at all).
      sideways: (() => {
        const panel = q(".settings-panel");
        if (!panel) return null;
        panel.scrollLeft = 50;
        const moved = panel.scrollLeft;
        panel.scrollLeft = 0;
        return moved;
      })(),
      // What sticks out of the settings panel, named for the failure message.
      wide: (() => {
        const panel = q(".settings-panel");
        if (!panel) return [];
        const edge = panel.getBoundingClientRect().left + panel.clientLeft + panel.clientWidth + 0.5;
        const spills = (el) => el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && getComputedStyle(el).overflowX === "visible";
        return qa(".settings-panel *")
          .filter((el) => el.getBoundingClientRect().right > edge || spills(el))
          .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${Math.round(el.getBoundingClientRect().width)}px`);
      })(),
    };
  };
  // The header once the pills show texts other than the last ones measured here, with the levels given.
  window.__header = async (levels) => {
    const pills = () => qa(".card-header .hpill");
    const texts = () => pills().map((p) => p.textContent).join("|");
    const settled = await settle(() => texts() !== window.__headerSeen && pills().map((p) => p.className.replace(/.*h-/, "")).join() === levels.join());
    window.__headerSeen = texts();
    const header = q(".card-header");
    const parts = [...header.children].map((el) => { const r = el.getBoundingClientRect(); return { cls: el.className, text: el.textContent, top: r.top, bottom: r.bottom, sw: el.scrollWidth, cw: el.clientWidth }; });
    const r = header.getBoundingClientRect();
    return { settled, parts, height: r.height, sw: header.scrollWidth, cw: header.clientWidth };
  };
  // Scrolls the settings panel down to the legend row as a reader would, presses import, and measures the
  // line that says how it ended against the part of the panel in view.
  window.__importInPanel = async () => {
    const panel = q(".settings-panel");
    if (!panel) return { error: "no settings panel" };
    panel.scrollTop = panel.scrollHeight;
    await frame();
    const button = q(".legend-row > button");
    const pressed = box(button);
    // The line of an earlier import, still standing, is not this import's.
    const result = ".legend-error:not([data-earlier]), .legend-result:not([data-earlier])";
    for (const earlier of qa(".legend-error, .legend-result")) earlier.dataset.earlier = "1";
    button.click();
    const said = await settle(() => q(result));
    const line = q(result);
    const p = panel.getBoundingClientRect();
    const inside = { top: p.top + panel.clientTop, bottom: p.top + panel.clientTop + panel.clientHeight };
    return { said, text: line?.textContent ?? null, line: box(line), button: box(button), pressed, panel: inside, card: box(q(".card")), innerHeight,
      scrolls: panel.scrollHeight > panel.clientHeight + 1, dialog: !!q(".session-dialog") };
  };
  // Scrolls the card body as a reader would and reports where it ended.
  window.__scrollTo = async (where) => {
    const body = q(".card-body");
    const question = q(".question");
    const target = question.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    const followed = body.scrollTop;
    // The page must have heard the scroll before the driver sends more text.
    const heard = new Promise((r) => body.addEventListener("scroll", () => r(true), { once: true }));
    body.scrollTop = where === "up" ? 0 : body.scrollHeight;
    await Promise.race([heard, pause(2000)]);
    await frame();
    return { followed, questionTop: target, top: body.scrollTop, max: body.scrollHeight - body.clientHeight };
  };
  // The typed-question form: its placeholder's width against the room in its field, and its button.
  window.__manual = () => {
    const input = q(".manual-form input");
    const button = q(".manual-form button");
    const cs = getComputedStyle(input);
    const ruler = document.createElement("span");
    for (const p of ["fontFamily", "fontSize", "fontWeight", "fontStyle", "letterSpacing"]) ruler.style[p] = cs[p];
    ruler.style.position = "absolute";
    ruler.style.visibility = "hidden";
    ruler.style.whiteSpace = "pre";
    ruler.textContent = input.placeholder;
    document.body.appendChild(ruler);
    const text = ruler.getBoundingClientRect().width;
    ruler.remove();
    const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    return { placeholder: input.placeholder, text, room, button: { ...box(button), lines: lines(button) }, form: box(q(".manual-form")), card: box(q(".card")) };
  };
  // Runs the tour from the settings panel through its five steps and measures each tip. With hold, the
  // second step stays until window.__tourGo() (for a picture).
  window.__tour = async (hold) => {
    const start = qa(".settings-panel .settings-row:not(.legend-row) > button");
    if (start.length !== 1) return { error: `${start.length} tour buttons in the settings panel` };
    start[0].click();
    const steps = [];
    for (let n = 1; n <= 5; ++n) {
      // Measured once the tip and the card have held still for 200 ms: under load the window's new size
      // reaches the page a while after the tip first shows.
      let seen = "";
      let since = 0;
      const shown = await settle(({ q }) => {
        const tip = q(".spot-tip");
        if (!tip || tip.style.visibility === "hidden" || !q(".tip-count")?.textContent.includes(String(n))) return false;
        const now = JSON.stringify([tip.getBoundingClientRect(), q(".card").getBoundingClientRect(), innerHeight]);
        if (now !== seen) [seen, since] = [now, Date.now()];
        return Date.now() - since >= 200;
      });
      const tip = q(".spot-tip");
      if (!shown || !tip) return { error: `step ${n} is not shown`, steps };
      const measured = (b) => ({ text: b.textContent, top: Math.round(b.getBoundingClientRect().top), bottom: b.getBoundingClientRect().bottom, lines: lines(b), sw: b.scrollWidth, cw: b.clientWidth, right: b.getBoundingClientRect().right });
      const t = tip.getBoundingClientRect();
      const c = q(".card").getBoundingClientRect();
      const count = q(".tip-count").getBoundingClientRect();
      steps.push({
        row: qa(".tip-buttons button").map(measured),
        buttons: qa(".spot-tip button").map(measured),
        count: { top: count.top, bottom: count.bottom },
        titleTop: q(".tip-title").getBoundingClientRect().top,
        tip: { left: t.left, right: t.right, top: t.top, bottom: t.bottom, inner: t.right - tip.clientLeft - parseFloat(getComputedStyle(tip).paddingRight) },
        card: { left: c.left, right: c.right, top: c.top, bottom: c.bottom },
      });
      if (hold && n === 2) await new Promise((r) => { window.__tourGo = r; });
      q(".tip-primary").click();
    }
    const closed = await settle(({ q }) => !q(".spot-layer"));
    return { steps, closed };
  };
  // Opens the language list drawn in the page and measures it against the card.
  // With hold, the list stays open until window.__closeLanguages() (for a picture).
  window.__openLanguages = async (hold) => {
    const combo = qa(".settings-panel [role=combobox]")[0];
    combo.click();
    await settle(({ q }) => q("[role=listbox]"));
    const list = box(q("[role=listbox]"));
    const options = qa("[role=listbox] [role=option]").length;
    if (hold) await new Promise((r) => { window.__closeLanguages = r; });
    combo.click();
    const closed = await settle(({ q }) => !q("[role=listbox]"));
    return { list, card: box(q(".card")), options, closed, nativePickers: qa("select, input[type=color]").length };
  };
})();
)JS";

// Seven languages, visited in this order at each scale. check_settings expects the language list
// to offer exactly seven, and the diagnostics checks switch through the same list.
constexpr std::array k_langs { "ru", "en", "tr", "de", "fr", "es", "pt" };
// Visited in this order, and no two neighbours are equal: 1.0 to 0.7 at the start (m_scale begins
// at 1.0) and 1.6 to 0.7 when the second pass begins. set_scale needs this to tell its zoom step
// from its size step.
constexpr std::array k_scales { 0.7, 1.0, 1.6 };

// A number as JavaScript and people write it (0.7, 440, 628.571).
std::string num(double v)
{
    // Default stream formatting keeps six significant digits, so 440 * 1.0 / 0.7 = 628.5714…
    // prints as 628.571 and 440 * 1.6 / 0.7 as 1005.71. The probes compare with a 1.5 px
    // tolerance, which absorbs the cut.
    std::ostringstream out;
    out << v;
    return out.str();
}

// Pictures of a few states are kept in the build folder for a person to look at.
void keep_picture(std::string const& name)
{
    // A failed save is only written to stderr and is not a failed check, so pictures never decide
    // the outcome of a run.
    auto file = std::filesystem::path(SHOT_DIR) / name;
    if (auto failed = save_screen_png(file))
        std::cerr << "no picture " << name << ": " << *failed << std::endl;
}

// A worker entry as the health event carries it. lastError stays null unless an error text is
// given.
json worker(char const* name, json error = nullptr) { return { { "name", name }, { "lastError", std::move(error) } }; }

// Lists audio, stt and llm in that order, and audio never carries an error. Callers pass null for
// a healthy worker and a text to raise a warning.
json health(json stt_error, json llm_error, char const* mode)
{
    return { { "workers", json::array({ worker("audio"), worker("stt", std::move(stt_error)), worker("llm", std::move(llm_error)) }) }, { "audioMode", mode } };
}

// Has no speech field. status_stopped and check_header_limits add one where the speech state
// matters.
json status(bool listening, char const* mode) { return { { "listening", listening }, { "audioMode", mode } }; }

// One state of the card: the events that bring it about and the condition that says it is drawn.
struct CardState {
    char const* name;
    // In the streaming state this holds the word MARK, which check_state replaces with the quoted
    // mark-<id> of the answer it just streamed.
    char const* ready; // a JS expression over q, qa and text
};

// check_state runs these in array order, and the events of one state stay in force into the next.
// Each condition therefore has to rule out what the state before left behind, as speech error
// requires exactly one warning pill and no warning banner. The tour's condition is only the open
// panel, because the tour starts from the settings panel and check_tour waits for each tip itself.
constexpr std::array k_states {
    CardState { "idle", "!q('.dot-live') && !q('.h-warn') && !q('.settings-panel')" },
    CardState { "listening", "q('.dot-live') && !q('.h-warn')" },
    CardState { "speech error", "q('.dot-live') && qa('.h-warn').length === 1 && !q('.banner-warn')" },
    CardState { "model error", "q('.dot-live') && q('.banner-warn')" },
    CardState { "streaming answer with code", "q('.code-block') && text('.answer-text').includes(MARK)" },
    CardState { "settings open", "q('.settings-panel')" },
    CardState { "typed question", "q('.manual-form input')" },
    CardState { "tour", "q('.settings-panel')" },
    CardState { "stopped speech", "!q('.dot-live') && qa('.card > .banner-warn[role=alert]').length === 1" },
};

// Texts of the stopped-speech state that are known here, to show that the state reads as stopped, not as
// reconnecting or live: {language, pill, footer}.
struct StoppedTexts {
    char const* lang;
    char const* pill;
    char const* footer;
};
// Only Russian and English have known texts. In the other five languages check_stopped still
// compares the footer with the one recorded while listening, but skips the exact texts.
constexpr std::array k_stopped_texts {
    StoppedTexts { "ru", "Речь: стоп", "Остановлено" },
    StoppedTexts { "en", "Speech stopped", "Stopped" },
};

// Listening stays true while speech is stopped, yet the stopped-speech condition expects no live
// dot. The dot must therefore follow speech, not listening.
json status_stopped() { return { { "listening", true }, { "audioMode", "mix" }, { "speech", "stopped" } }; }

// What the diagnostics log holds for the page: lines as the log writes them, a few much wider than the
// window, one of them without a space to break at.
json diag_tail()
{
    // Each entry is serialized with dump, so lines holds strings, one JSON object per line as a
    // log file stores them. The six short tick lines come first, with ts counting up from one
    // base.
    json lines = json::array();
    for (int i = 0; i < 6; ++i)
        lines.push_back(json { { "ts", 1765700000000 + i }, { "kind", "tick" }, { "n", i } }.dump());
    // Far wider than the window but with spaces to break at. Its marker mark-diag-long is how the
    // diagnostics check confirms that the whole line is in the log box.
    lines.push_back(json { { "ts", 1765700000100 }, { "kind", "caret_probe" }, { "app", "Code" }, { "role", "AXTextArea" },
        { "windowTitle", "interview-notes.md — a very long window title that goes on and on — Visual Studio Code" },
        { "contextBefore", "    for (let i = 0, j = a.length - 1; i < j; i++, j--) {" }, { "reason", "no caret: the focused element has no text range" },
        { "tail", "mark-diag-long" } }
                        .dump());
    // 240 'x' with no space make a line that cannot wrap. mark-diag-unbroken at its end is what
    // the diagnostics page's readiness condition waits for, so the log is fully drawn before
    // anything is measured.
    lines.push_back(json { { "ts", 1765700000200 }, { "kind", "open_panel_failed" }, { "error", "/home/someone/" + std::string(240, 'x') + "/mark-diag-unbroken" } }.dump());
    // The back end answers diag_tail with this object. It is built once into PageBackEnd's fixed
    // table, so every diagnostics measure sees the same lines.
    return { { "path", "/root/.local/share/lumenfold/diagnostics/diag.jsonl" }, { "lines", std::move(lines) }, { "bytes", 4096 } };
}

std::string answer_text(int id)
{
    // Six copies of one sentence, a fenced js block, six more copies, then a closing sentence that
    // ends in mark-<id>. The text is long enough to overflow the card body, has exactly one code
    // block for check_streaming to count, and carries a marker that tells this answer from earlier
    // ones.
    std::string prose;
    for (int i = 0; i < 6; ++i)
        prose += "Two pointers walk towards each other from both ends and swap as they go, so the array is reversed in place. ";
    return prose + "\n\n```js\nfor (let i = 0, j = a.length - 1; i < j; i++, j--) {\n  [a[i], a[j]] = [a[j], a[i]];\n}\n```\n\n"
        + prose + "It takes O(n) time and O(1) memory. mark-" + std::to_string(id);
}

// Checks the answer card through one Driver bound to the answer window. m_lang and m_scale are the
// context each check waits for and prefixes to its messages. m_probes gives every report a fresh
// tag, and m_answer_id gives every streamed answer a fresh id.
class CardRun {
public:
    CardRun(Shell& shell, Mailbox& box, PageBackEnd& back)
        : m_shell(shell)
        , m_box(box)
        , m_back(back)
        , m_driver(shell, box)
    {
    }

    // Returns false when the kit does not install or the page never subscribes. page_checks then
    // skips every card check, the wisp picture and the diagnostics window.
    bool start()
    {
        if (!m_driver.install_kit("answer"))
            return false;
        // The page subscribes at mount; "legend" is the last of its subscriptions.
        if (!check(eventually([&] { return m_shell.subscribed("answer", "legend"); }, k_settle_limit), "the answer page subscribes to its events"))
            return false;
        // Defines window.__probe and the other measurers that probe, scroll and run_measure call.
        // Every later report depends on this script having run once.
        m_driver.run("answer", k_answer_probe);
        return true;
    }

    void set_scale(double scale)
    {
        // Kept so the zoom step can compute the width the page shows while the window still has
        // the old size.
        double before = m_scale;
        m_scale = scale;
        // Must come before the event, because the event's payload is read back from the back end's
        // settings.
        m_back.set_scale(scale);
        // The page zooms its web view to the scale; the back end sizes the window for it. Zoom first, then
        // size, so each step has a width of its own to wait for and neither can be mistaken for the other.
        m_shell.emit_to("answer", "settings", m_back.settings());
        // The window still has the previous scale's size, so after the zoom innerWidth is 440 *
        // before / scale. Going from 1.0 to 1.6 gives 275; going from 1.6 to 0.7 gives about
        // 1005.71.
        double zoomed_width = k_card_width * before / scale;
        auto zoomed = probe("Math.abs(innerWidth - " + num(zoomed_width) + ") < 1.5");
        check(zoomed.value("settled", false),
            "the settings event zooms the page to " + num(scale) + " (innerWidth " + zoomed.value("innerWidth", json()).dump() + " in a window for " + num(before)
                + ", expected " + num(zoomed_width) + ")");
        // Without an answer window nothing is resized, and the failure surfaces when the sized
        // probe below does not settle.
        if (auto w = m_shell.window("answer"))
            check(bool(w->set_size({ k_card_width * scale, k_card_height * scale })), "the answer window takes its scaled size");
        // With the window at 440 * scale (704 at 1.6, 308 at 0.7), the zoomed page lays out 440
        // CSS px again.
        auto sized = probe("Math.abs(innerWidth - " + num(k_card_width) + ") < 1.5");
        check(sized.value("settled", false),
            "at scale " + num(scale) + " the " + num(k_card_width * scale) + " px window holds 440 CSS px (innerWidth " + sized.value("innerWidth", json()).dump() + ")");
    }

    void set_lang(std::string const& lang)
    {
        // Stored first because check_state and check_two_banners require documentElement.lang to
        // equal it. A probe therefore cannot pass while the page still shows the previous
        // language.
        m_lang = lang;
        // Another window chose the language: the storage event makes every page read it again.
        m_driver.run("answer", "localStorage.setItem('lumenfold.lang', " + js(lang) + "); window.dispatchEvent(new StorageEvent('storage', { key: 'lumenfold.lang' }));");
    }

    // Emits the events of one state by its name, then waits until the page shows the chosen
    // language and the state's condition holds. It checks what every state shares (header width,
    // live dot, card width, zoom, key names) and then the state's own checks. Nothing further is
    // checked when the state never settles.
    void check_state(CardState const& state)
    {
        // Produces prefixes such as "[de x1.6 idle] ", so every failure names its language, scale
        // and state.
        std::string where = "[" + m_lang + " x" + num(m_scale) + " " + state.name + "] ";
        std::string name = state.name;
        std::string ready = state.ready;
        bool streaming = name == "streaming answer with code";
        if (name == "idle") {
            // The idle condition also requires no settings panel, so it waits until the tour of
            // the previous language pass has closed it.
            m_shell.emit("status", status(false, "idle"));
            m_shell.emit("health", health(nullptr, nullptr, "idle"));
        } else if (name == "listening") {
            m_shell.emit("status", status(true, "mix"));
            m_shell.emit("health", health(nullptr, nullptr, "mix"));
        } else if (name == "speech error") {
            // A reconnecting speech state whose error text still carries Mac key signs. Its
            // condition expects exactly one warning pill and no warning banner.
            m_shell.emit("status", json { { "listening", true }, { "audioMode", "mix" }, { "speech", "reconnecting" } });
            m_shell.emit("health", health("Speech relay closed the connection (1006); reconnecting in 2 s. Press ⌃⌥I to type the question.", nullptr, "mix"));
        } else if (name == "model error") {
            m_shell.emit("status", status(true, "mix"));
            // Texts from the back end still carry the Mac signs; the card writes them the Linux way.
            m_shell.emit("health", health(nullptr, "The model relay answered 502 Bad Gateway. Press ⌃⌥E to retry.", "mix"));
        } else if (streaming) {
            m_shell.emit("health", health(nullptr, nullptr, "mix"));
            // Transcript lines above the question give the card somewhere to scroll up to.
            for (auto const* line : { "Let's move on to arrays.", "Say you have to reverse one without extra memory." })
                m_shell.emit("transcript", json { { "text", line }, { "final", true }, { "ts", 1 } });
            // A fresh id per streamed answer keeps mark-<id> unique, so the condition cannot be
            // met by an answer left over from an earlier language or scale.
            ++m_answer_id;
            // Long enough to be cut: the part shown starts with its ellipsis.
            m_shell.emit("question",
                json { { "text",
                    "So we talked about your last project and the service you split out of the monolith, the queue in front of it and how you "
                    "kept it consistent, and now something smaller: how would you reverse an array in place?" } });
            m_shell.emit("answer", json { { "phase", "start" }, { "id", m_answer_id } });
            // Sent in pieces of 97 characters, and substr clamps the last one: a body of 1000
            // characters goes out as ten deltas of 97 and one of 30. The body is plain ASCII, so
            // no piece splits a character.
            std::string body = answer_text(m_answer_id);
            // In pieces, as the model streams it.
            for (std::size_t at = 0; at < body.size(); at += 97)
                m_shell.emit("answer", json { { "phase", "delta" }, { "id", m_answer_id }, { "text", body.substr(at, 97) } });
            // Only the streaming condition holds MARK, so find locates it here. The replaced
            // condition waits for this answer's own marker.
            ready.replace(ready.find("MARK"), 4, js("mark-" + std::to_string(m_answer_id)));
        } else if (name == "settings open" || name == "tour") {
            // Both states start from the open panel. check_settings and check_tour close it again,
            // so the next state begins without it.
            m_shell.emit_to("answer", "settings_toggle", json::object());
        } else if (name == "typed question") {
            // check_typed_question sends active false at its end to close the form again.
            m_shell.emit("manual", json { { "active", true } });
        } else if (name == "stopped speech") {
            m_shell.emit("status", status_stopped());
            m_shell.emit("health", health(nullptr, nullptr, "mix"));
        }

        // Joining the language test to the state's condition makes the probe wait through the
        // language switch as well as the state change.
        auto m = probe("document.documentElement.lang === " + js(m_lang) + " && (" + ready + ")");
        if (!check(m.value("settled", false), where + "the state is drawn: " + m.dump()))
            return;
        check(m["lang"] == m_lang, where + "the page follows the chosen language: " + m["lang"].dump());
        auto const& header = m["header"];
        // sw and cw are the probe's scrollWidth and clientWidth. They are equal when nothing
        // overflows sideways.
        check(header.is_object() && header["sw"].get<double>() <= header["cw"].get<double>(),
            where + "the header fits its width (scrollWidth <= clientWidth): " + header.dump() + " pills " + m["pills"].dump());
        check(m["dot"].is_object() && m["dot"]["width"].get<double>() > 0, where + "the live dot keeps its width: " + m["dot"].dump());
        check(m["card"].is_object() && m["card"]["sw"].get<double>() <= m["card"]["cw"].get<double>(), where + "nothing widens the card: " + m["card"].dump());
        // The zoom must keep mapping the window to 440 CSS px in every state, not only right after
        // set_scale.
        check(std::abs(m["innerWidth"].get<double>() - k_card_width) < 1.5, where + "the zoom holds: innerWidth " + m["innerWidth"].dump());
        check_key_names(where, m);
        // Kept per language so check_stopped can tell the stopped footer from the live one. Idle
        // and listening come before stopped speech in k_states, so the entries exist by then.
        if (name == "idle" || name == "listening")
            m_footers[m_lang + " " + name] = m["footer"];
        // The health event gave the key in Mac signs; the banner must show it rewritten as
        // Ctrl+Alt+E.
        if (name == "model error")
            check(m["banners"].dump().find("Press Ctrl+Alt+E to retry.") != std::string::npos, where + "the back end's error names the key as Linux does: " + m["banners"].dump());

        if (streaming)
            check_streaming(where, m);
        if (name == "settings open")
            check_settings(where, m);
        if (name == "typed question")
            check_typed_question(where);
        if (name == "tour")
            check_tour(where);
        if (name == "stopped speech")
            check_stopped(where, m);
    }

    // The permission banner comes once the back end reports a missing microphone; its re-check notice
    // has gone before the checks look.
    void show_permission_banner()
    {
        // The microphone permission is cleared before the event, so the page's permission read
        // sees it missing.
        m_back.set_permissions(false);
        m_shell.emit("permissions", json::object());
        // Given 9 s instead of 5 s, because the page must re-read permissions and drop its
        // re-check notice first. The host waits 8 s + 9 s for the report.
        auto m = probe("qa('.card > .banner-warn[role=alert] > div').length > 0 && !q('.card > .banner[role=status]')", 9000);
        check(m.value("settled", false), "[x" + num(m_scale) + "] the permission banner shows without the re-check notice: " + m["banners"].dump());
    }

    void hide_permission_banner()
    {
        // Only the back end changes here and no event is sent. The banner must go through the
        // page's own periodic re-check.
        m_back.set_permissions(true);
        // The page looks again every 2 s while something is missing.
        auto m = probe("!q('.card > .banner-warn > div')", 9000);
        check(m.value("settled", false), "[x" + num(m_scale) + "] the permission banner goes once nothing is missing: " + m["banners"].dump());
    }

    // Speech stopped and the microphone missing: two warnings above the body, and still the start of the
    // answer in view without scrolling.
    void check_two_banners()
    {
        // Relies on the microphone banner from show_permission_banner still standing. page_checks
        // calls this only between show_permission_banner and hide_permission_banner.
        std::string where = "[" + m_lang + " x" + num(m_scale) + " two banners] ";
        // Stopped speech adds the second alert banner beside the microphone one.
        m_shell.emit("status", status_stopped());
        m_shell.emit("health", health(nullptr, nullptr, "mix"));
        ++m_answer_id;
        for (auto const* line : { "Let's move on to arrays.", "Say you have to reverse one without extra memory." })
            m_shell.emit("transcript", json { { "text", line }, { "final", true }, { "ts", 1 } });
        m_shell.emit("question", json { { "text", "How would you reverse an array in place, and what does it cost in time and memory?" } });
        m_shell.emit("answer", json { { "phase", "start" }, { "id", m_answer_id } });
        std::string body = answer_text(m_answer_id);
        for (std::size_t at = 0; at < body.size(); at += 97)
            m_shell.emit("answer", json { { "phase", "delta" }, { "id", m_answer_id }, { "text", body.substr(at, 97) } });
        // The answer is finished, so the condition below can also require that no streaming caret
        // remains.
        m_shell.emit("answer", json { { "phase", "done" }, { "id", m_answer_id } });
        auto m = probe("document.documentElement.lang === " + js(m_lang) + " && qa('.card > .banner-warn[role=alert]').length === 2 && text('.answer-text').includes("
            + js("mark-" + std::to_string(m_answer_id)) + ") && !q('.caret')");
        if (!check(m.value("settled", false), where + "the state is drawn: " + m["banners"].dump()))
            return;
        auto const& line = m["answerLine"];
        // The 0.5 px tolerances absorb subpixel layout. The first line must sit wholly between the
        // body's top and bottom at scroll position zero.
        check(line.is_object() && line["top"].get<double>() >= line["bodyTop"].get<double>() - 0.5 && line["bottom"].get<double>() <= line["bodyBottom"].get<double>() + 0.5,
            where + "the answer's first line is in view without scrolling: " + line.dump() + " banners " + m["banners"].dump());
        // Each banner must end inside the card, and the card inside the window's height.
        for (auto const& banner : m["banners"])
            check(banner["bottom"].get<double>() <= m["card"]["bottom"].get<double>() + 0.5 && m["card"]["bottom"].get<double>() <= m["innerHeight"].get<double>() + 0.5,
                where + "the banner is in view: " + banner.dump() + " card " + m["card"].dump());
        // A picture is kept only for Russian at 0.7, and only after the page reports painted
        // frames.
        if (m_lang == "ru" && m_scale == 0.7) {
            std::string tag = "painted_" + std::to_string(++m_probes);
            if (m_driver.report("answer", tag, "window.__painted(() => true).then(() => window.__e2e.report(" + js(tag) + ", true));", k_settle_limit))
                keep_picture("pages_two_banners_ru_0.7.png");
        }
    }

    // With the no-microphone banner (and the session dialog) taking the card's height, the settings panel
    // shows a few rows; an import pressed in its legend row says how it ended in view, next to the button.
    void check_import_in_panel(bool dialog)
    {
        // With dialog set, a session dialog is opened over the panel as well. Each call closes
        // everything it opened, so the next call starts from the card alone.
        std::string where = "[" + m_lang + " x" + num(m_scale) + (dialog ? " dialog" : "") + " legend import] ";
        // Listening again removes the stopped-speech banner left by check_two_banners and keeps
        // only the microphone one. A failed probe only fails its check; the import is still tried.
        if (dialog) {
            // The dialog beside the no-microphone banner alone: speech is back.
            m_shell.emit("status", status(true, "mix"));
            check(probe("qa('.card > .banner-warn[role=alert]').length === 1").value("settled", false), where + "one banner stands");
        }
        m_shell.emit_to("answer", "settings_toggle", json::object());
        if (dialog)
            m_shell.emit_to("answer", "session_prompt", json { { "action", "start" } });
        // With the microphone missing the dialog says so once its permission check is back.
        auto open = probe(std::string("q('.settings-panel')") + (dialog ? " && q('.session-dialog .session-err')" : ""));
        // With the dialog, the probe above also waited for the dialog's error line, so its
        // permission check has finished before anything is measured.
        if (check(open.value("settled", false), where + "the settings panel is open")) {
            // __importInPanel scrolls the panel to its end, presses import and waits for a result
            // line newer than any earlier one.
            auto r = run_measure("__importInPanel");
            if (check(r.value("said", false), where + "the import says how it ended: " + r.dump())) {
                // This is the rejection text that PageBackEnd::answer always gives for
                // import_legend_folder.
                check(r["text"] == "No readable text files in that folder.", where + "the row says why nothing was added: " + r["text"].dump());
                auto const& line = r["line"];
                auto const& panel = r["panel"];
                // panel holds the inside of the panel's border. The line must be visible within
                // the panel's scrolled view and within the window.
                check(line["top"].get<double>() >= panel["top"].get<double>() - 0.5 && line["bottom"].get<double>() <= panel["bottom"].get<double>() + 0.5
                        && line["bottom"].get<double>() <= r["innerHeight"].get<double>() + 0.5,
                    where + "the result is in view inside the panel: " + r.dump());
                // The import button's top must still be inside the panel, so the button and its
                // result line are seen together.
                check(r["button"]["top"].get<double>() >= panel["top"].get<double>() - 0.5, where + "the import button stays in view above it: " + r.dump());
            }
        }
        if (dialog) {
            // Presses the dialog's last button to close it. The optional chaining turns a missing
            // dialog into no click, which the probe after it catches.
            m_driver.run("answer", "document.querySelector('.session-dialog .session-buttons button:last-child')?.click();");
            check(probe("!q('.session-dialog')").value("settled", false), where + "the session dialog closes");
        }
        // A toggle, so this closes the panel only because it was opened above.
        m_shell.emit_to("answer", "settings_toggle", json::object());
        check(probe("!q('.settings-panel')").value("settled", false), where + "the settings panel closes");
    }

    // Every pill text the card can show at once, the longest of each language among them: the header keeps
    // one line and each pill its whole text.
    void check_header_limits()
    {
        // Nine combinations of mic and speech, each run with and without a model error. That is 18
        // header measurements per language and scale, and 378 over the first pass.
        struct Pills {
            char const* mic; // "idle", "manual" or "ok"
            char const* speech; // "idle", "connecting", "reconnecting", "stopped" or "ok"
        };
        constexpr std::array k_pills { Pills { "idle", "idle" }, Pills { "manual", "stopped" }, Pills { "manual", "reconnecting" },
            Pills { "manual", "connecting" }, Pills { "manual", "ok" }, Pills { "ok", "stopped" }, Pills { "ok", "reconnecting" },
            Pills { "ok", "connecting" }, Pills { "ok", "ok" } };
        for (bool model_error : { true, false }) {
            for (auto const& p : k_pills) {
                std::string mic = p.mic, speech = p.speech;
                // The manual mode counts as listening, and the audio mode follows as manual, mix
                // or idle.
                bool listening = mic != "idle";
                char const* mode = mic == "manual" ? "manual" : listening ? "mix" : "idle";
                // Only a reconnecting speech state carries an STT error text.
                json stt_error = speech == "reconnecting" ? json("Speech relay closed the connection (1006); reconnecting in 2 s.") : json(nullptr);
                json llm_error = model_error ? json("The model relay answered 502 Bad Gateway.") : json(nullptr);
                // The status names the ok speech state live.
                m_shell.emit("status", json { { "listening", listening }, { "audioMode", mode }, { "speech", speech == "ok" ? "live" : speech } });
                m_shell.emit("health", health(stt_error, llm_error, mode));
                // The levels the pills must show, in the order mic, speech, model. mic ok gives
                // ok, manual gives warn and idle gives idle; speech ok gives ok, idle or
                // connecting gives idle, and the rest give warn. For example, mic manual with
                // speech reconnecting and a model error expects warn, warn, warn.
                json levels = json::array({ mic == "ok" ? "ok" : mic == "manual" ? "warn" : "idle",
                    speech == "ok" ? "ok" : speech == "idle" || speech == "connecting" ? "idle" : "warn", model_error ? "warn" : "ok" });
                std::string where = "[" + m_lang + " x" + num(m_scale) + " header mic " + mic + ", speech " + speech + (model_error ? ", model error" : "") + "] ";
                // __header waits until the pills' classes end in these levels and their texts
                // differ from the header it last measured, then records the texts for the next
                // call.
                auto h = run_measure("__header.bind(null, " + js(levels) + ")");
                if (!check(h.value("settled", false), where + "the pills are drawn: " + h.dump()))
                    continue;
                // Starting values that any part overrides. With no parts at all, pill_height stays
                // 0 and the check below fails.
                double top = 1e9, bottom = -1e9, pill_height = 0;
                bool whole = true;
                for (auto const& part : h["parts"]) {
                    top = std::min(top, part["top"].get<double>());
                    bottom = std::max(bottom, part["bottom"].get<double>());
                    // Only pills set the line height and take part in the whole-text test; other
                    // header children count only toward the vertical span.
                    if (part["cls"].get<std::string>().starts_with("hpill")) {
                        pill_height = std::max(pill_height, part["bottom"].get<double>() - part["top"].get<double>());
                        whole = whole && part["sw"].get<double>() <= part["cw"].get<double>();
                    }
                }
                // One line means all children span no more than the tallest pill plus 2 px, the
                // header is no taller, and nothing overflows its width.
                check(pill_height > 0 && bottom - top <= pill_height + 2 && h["height"].get<double>() <= pill_height + 2 && h["sw"].get<double>() <= h["cw"].get<double>(),
                    where + "the header keeps one line inside its width: " + h.dump());
                // At the card's usual scale every pill shows its whole text; smaller, the web view's hinted
                // glyphs are wider and the longest ones may end in an ellipsis (their title holds all of it).
                if (m_scale == 1.0)
                    check(whole, where + "each pill shows its whole text: " + h.dump());
            }
        }
        // Back to idle, so the next language's state pass starts from a quiet card.
        m_shell.emit("status", status(false, "idle"));
        m_shell.emit("health", health(nullptr, nullptr, "idle"));
    }

    // A stream that breaks off half way: the card shows the error and then the canned answer the back end
    // streams under the same id, on its own.
    void check_failed_answer()
    {
        // Runs once, after the first pass, so it uses the last scale and language set there.
        std::string where = "[" + m_lang + " x" + num(m_scale) + " failed answer] ";
        ++m_answer_id;
        m_shell.emit("question", json { { "text", "How would you rate-limit an API?" } });
        m_shell.emit("answer", json { { "phase", "start" }, { "id", m_answer_id }, { "deep", false } });
        delta("A token bucket per key: bucket =");
        // Waiting for the half answer makes sure the page drew it before the error arrives. The
        // equality check below then proves it was replaced, not that it never showed.
        auto half = probe("text('.answer-text').includes('bucket =')");
        check(half.value("settled", false), where + "the half answer is drawn");
        m_shell.emit("answer", json { { "phase", "error" }, { "id", m_answer_id }, { "error", "The model stream ended early (mark-failed)." } });
        std::string canned = "I once owned a payments ledger where p99 reads hit 900 ms.";
        // The canned answer follows the error under the same id, in pieces of 9 characters with a
        // shorter last one.
        for (std::size_t at = 0; at < canned.size(); at += 9)
            delta(canned.substr(at, 9));
        m_shell.emit("answer", json { { "phase", "done" }, { "id", m_answer_id } });
        std::string tag = "failed_" + std::to_string(++m_probes);
        // The page polls every 16 ms for up to 5 s, until the text ends with the canned answer's
        // last words and no caret remains. It then reports the answer text and the error line.
        auto shown = m_driver.report("answer", tag,
            "(async () => { const end = Date.now() + 5000; const text = () => document.querySelector('.answer-text')?.textContent ?? '';"
            " while (!(text().endsWith('900 ms.') && !document.querySelector('.caret')) && Date.now() < end) await new Promise((r) => setTimeout(r, 16));"
            " return { answer: text(), error: document.querySelector('.answer-error')?.textContent ?? null }; })()"
            ".then((r) => window.__e2e.report("
                + js(tag) + ", r));",
            k_settle_limit);
        if (!check(shown.has_value(), where + "the answer page reports its answer"))
            return;
        // Exact equality fails if any of the half answer is left in front of the canned one.
        check((*shown)["answer"] == canned, where + "the canned answer stands on its own, not after the half answer: " + shown->dump());
        check((*shown)["error"].is_string() && (*shown)["error"].get<std::string>().find("mark-failed") != std::string::npos,
            where + "the error stays shown with the canned answer: " + shown->dump());
    }

private:
    // Runs __probe with ready as the body of an arrow over q, qa and text; a rejection is reported
    // as an error object. The host waits k_settle_limit plus the page's limit, 13 s by default. On
    // a timeout it returns an empty object, whose value("settled", false) reads false.
    json probe(std::string const& ready, int limit_ms = 5000)
    {
        // Each report gets its own tag, and its answer is looked up under that tag.
        std::string tag = "probe_" + std::to_string(++m_probes);
        auto r = m_driver.report("answer", tag,
            "window.__probe(({ q, qa, text }) => (" + ready + "), " + std::to_string(limit_ms) + ").then((r) => window.__e2e.report(" + js(tag)
                + ", r), (e) => window.__e2e.report(" + js(tag) + ", { error: String(e) }));",
            k_settle_limit + std::chrono::milliseconds(limit_ms));
        check(r.has_value(), "the answer page answers probe " + tag);
        return r.value_or(json::object());
    }

    // __scrollTo records where the body stood and scrolls to the top or the end. It then waits up
    // to 2 s for the scroll event, waits one frame, and reports the positions.
    json scroll(std::string const& where)
    {
        std::string tag = "scroll_" + std::to_string(++m_probes);
        auto r = m_driver.report("answer", tag, "window.__scrollTo(" + js(where) + ").then((r) => window.__e2e.report(" + js(tag) + ", r));", k_settle_limit);
        check(r.has_value(), "the answer page scrolls " + where);
        return r.value_or(json::object());
    }

    // Always appends to the answer with the current m_answer_id.
    void delta(std::string const& text) { m_shell.emit("answer", json { { "phase", "delta" }, { "id", m_answer_id }, { "text", text } }); }

    void check_streaming(std::string const& where, json const& m)
    {
        check(m["codeBlocks"] == 1, where + "the answer shows its code block: " + m["codeBlocks"].dump());
        auto const& question = m["question"];
        // The question box shows whole lines from its end. A question long enough to be cut must
        // therefore start with the ellipsis, and its text may be no taller than the box plus 1 px.
        check(question.is_object() && question["start"] == "…" && question["lines"].get<double>() <= question["box"].get<double>() + 1,
            where + "a long question shows its ellipsis line: " + question.dump());
        // At least 20 px of transcript must stay visible above the long answer.
        check(m["transcript"].is_object() && m["transcript"]["width"].get<double>() > 0 && m["transcript"]["bottom"].get<double>() - m["transcript"]["top"].get<double>() >= 20,
            where + "a long answer leaves the transcript lines their room: " + m["transcript"].dump());
        auto up = scroll("up");
        // questionTop is the question's offset in the body's scrolled content, which is the
        // scrollTop that puts the question at the top.
        double question_top = up.value("questionTop", 0.0);
        // More than 40 px to scroll, with the question more than 20 px down, shows that there is
        // transcript above it. Without that overflow the scroll checks below would prove nothing,
        // so they are skipped.
        if (!check(up.value("max", 0.0) > 40 && question_top > 20, where + "the answer overflows the card below the transcript: " + up.dump()))
            return;
        // followed is scrollTop from before the scroll up. While streaming, the card must have
        // kept the question within 2 px of the top.
        check(std::abs(up.value("followed", -1.0) - question_top) <= 2,
            where + "while it streams the card keeps the question at the top: " + up.dump());

        std::string mark = "up-" + std::to_string(m_answer_id);
        // A marker per direction and per answer lets the probe wait until this very delta is
        // drawn.
        delta(" " + mark);
        auto after_up = probe("text('.answer-text').includes(" + js(mark) + ")");
        // After the reader scrolled to 0, the new text must leave scrollTop at exactly 0.
        check(after_up.value("settled", false) && after_up["body"]["top"] == 0,
            where + "a reader who scrolled up stays there when text arrives: " + after_up["body"].dump());

        auto down = scroll("down");
        mark = "down-" + std::to_string(m_answer_id);
        delta(" " + mark);
        auto after_down = probe("text('.answer-text').includes(" + js(mark) + ")");
        // The position may grow with the new text, but it may not fall more than 1 px below where
        // the reader left it.
        check(after_down.value("settled", false) && after_down["body"]["top"].get<double>() >= down.value("top", 0.0) - 1,
            where + "a reader who scrolled down is not pulled back up when text arrives: from " + down.dump() + " to " + after_down["body"].dump());
        // Finishing the answer removes the caret, which the picture's painted condition waits for.
        m_shell.emit("answer", json { { "phase", "done" }, { "id", m_answer_id } });
        if (m_lang == "ru" && m_scale == 1.0) {
            // Back at the question, as the card shows a finished answer to someone who did not scroll.
            std::string tag = "painted_" + std::to_string(++m_probes);
            // The last scroll left the body at its end, so it is put back at the top by script
            // before the picture.
            m_driver.run("answer", "document.querySelector('.card-body').scrollTop = 0;");
            if (m_driver.report("answer", tag, "window.__painted(() => !document.querySelector('.caret')).then(() => window.__e2e.report(" + js(tag) + ", true));", k_settle_limit))
                keep_picture("pages_answer_ru.png");
        }
    }

    // Wraps the call in Promise.resolve, so synchronous measurers such as __manual and async ones
    // report alike. fn may be a bound call such as __header.bind(null, levels). 30 s covers the
    // tour, whose five steps may each wait up to 5 s.
    json run_measure(std::string const& fn)
    {
        std::string tag = "measure_" + std::to_string(++m_probes);
        auto r = m_driver.report("answer", tag,
            "Promise.resolve(window." + fn + "()).then((r) => window.__e2e.report(" + js(tag) + ", r), (e) => window.__e2e.report(" + js(tag) + ", { error: String(e) }));",
            30s);
        check(r.has_value(), "the answer page answers " + fn);
        return r.value_or(json::object());
    }

    void check_key_names(std::string const& where, json const& m)
    {
        // At least seven key caps are required, so a card that drew fewer fails even if those few
        // read right.
        bool linux_caps = m["keycaps"].size() >= 7;
        for (auto const& cap : m["keycaps"]) {
            auto text = cap.get<std::string>();
            // Exactly ten characters: "Ctrl+Alt+" is nine, then one capital letter, as in
            // Ctrl+Alt+I. A lowercase or longer key name fails.
            linux_caps = linux_caps && text.size() == 10 && text.starts_with("Ctrl+Alt+") && text[9] >= 'A' && text[9] <= 'Z';
        }
        check(linux_caps, where + "every key cap reads Ctrl+Alt+<key>: " + m["keycaps"].dump());
        // signs holds any body text, title or placeholder that contains a Mac modifier sign, cut
        // to 160 characters.
        check(m["signs"].empty(), where + "no text on the card uses the Mac key signs: " + m["signs"].dump());
    }

    void check_typed_question(std::string const& where)
    {
        auto f = run_measure("__manual");
        // __manual gives a hidden span the input's font to measure the placeholder. room is the
        // field's client width without its padding.
        check(f["text"].is_number() && f["text"].get<double>() <= f["room"].get<double>() + 0.5,
            where + "the typed-question placeholder fits its field: " + f.dump());
        // The extra 1 px allows for scrollWidth rounding up; lines counts distinct line tops in
        // the button's text.
        check(f["button"].is_object() && f["button"]["sw"].get<double>() <= f["button"]["cw"].get<double>() + 1 && f["button"]["lines"] == 1,
            where + "the send button shows its text on one line: " + f["button"].dump());
        check(f["form"].is_object() && f["form"]["sw"].get<double>() <= f["form"]["cw"].get<double>(), where + "nothing widens the form: " + f["form"].dump());
        // Closes the form, so the next state starts without it.
        m_shell.emit("manual", json { { "active", false } });
        check(probe("!q('.manual-form')").value("settled", false), where + "the typed-question form closes");
    }

    void check_tour(std::string const& where)
    {
        json tour;
        // Only Russian at scale 1.0 takes a picture, holding the tour at its second step.
        if (m_lang == "ru" && m_scale == 1.0) {
            // One picture of a tip, in Russian, whose buttons once wrapped.
            std::string tag = "tour_" + std::to_string(++m_probes);
            // Started with run rather than report, because the tour's report comes only after it
            // is released. The result is collected from the mailbox under tag further down.
            m_driver.run("answer", "window.__tour(true).then((r) => window.__e2e.report(" + js(tag) + ", r));");
            std::string shown = tag + "_shown";
            // __tourGo exists only once step 2 has been measured and is holding. This report
            // therefore waits for the held tip and its painted frames.
            if (m_driver.report("answer", shown, "window.__painted(() => window.__tourGo).then(() => window.__e2e.report(" + js(shown) + ", true));", k_settle_limit))
                keep_picture("pages_tour_ru.png");
            // Released whether or not the picture was taken. The && skips the call when the tour
            // never reached step 2.
            m_driver.run("answer", "window.__tourGo && window.__tourGo();");
            // 30 s covers the remaining steps and the final settle for the closed layer.
            tour = m_box.wait("answer", tag, 30s).value_or(json::object());
        } else {
            tour = run_measure("__tour");
        }
        // Stops when the tour did not reach five steps or reported an error, since the per-step
        // checks below index the steps.
        if (!check(tour["steps"].is_array() && tour["steps"].size() == 5 && !tour.contains("error"), where + "the tour runs its five steps: " + tour.dump()))
            return;
        int n = 0;
        for (auto const& step : tour["steps"]) {
            std::string at = where + "step " + std::to_string(++n) + ": ";
            // Back and the primary button share the bottom row; Skip sits in the counter's line.
            auto const& row = step["row"];
            // The row must hold exactly two buttons, Back and the primary one, at one rounded top.
            bool one_row = row.size() == 2;
            for (auto const& b : row)
                one_row = one_row && b["top"] == row[0]["top"];
            check(one_row, at + "the tip's buttons stay on one row: " + row.dump());
            auto const& buttons = step["buttons"];
            // All buttons in the tip, three expected: the two of the row plus Skip.
            bool fit = buttons.size() == 3;
            bool head = false;
            for (auto const& b : buttons) {
                // scrollWidth is rounded up: a text of 54.4 px in a 54 px box reads 55.
                fit = fit && b["lines"] == 1 && b["sw"].get<double>() <= b["cw"].get<double>() + 1 && b["right"].get<double>() <= step["tip"]["inner"].get<double>() + 0.5;
                // A button off the row's top is Skip. It must overlap the counter's vertical span
                // and end by the title's top. head stays false when no button sits off the row.
                if (!row.empty() && b["top"] != row[0]["top"])
                    head = b["top"].get<double>() < step["count"]["bottom"].get<double>() && b["bottom"].get<double>() > step["count"]["top"].get<double>()
                        && b["bottom"].get<double>() <= step["titleTop"].get<double>() + 0.5;
            }
            check(head, at + "Skip stands in the counter's line, clear of the title: " + step.dump());
            check(fit, at + "each button shows its whole text on one line inside the tip: " + buttons.dump() + " tip " + step["tip"].dump());
            // Only the left, right and bottom edges are compared; the tip's top is not held to the
            // card.
            check(step["tip"]["left"].get<double>() >= step["card"]["left"].get<double>() - 0.5 && step["tip"]["right"].get<double>() <= step["card"]["right"].get<double>() + 0.5
                    && step["tip"]["bottom"].get<double>() <= step["card"]["bottom"].get<double>() + 0.5,
                at + "the tip stays inside the card: " + step.dump());
        }
        check(tour["closed"] == true, where + "the tour closes at its end");
        check(probe("!q('.spot-layer') && !q('.settings-panel')").value("settled", false), where + "after the tour the card is back without the panel");
    }

    void check_stopped(std::string const& where, json const& m)
    {
        // speechPill is the class of the second header pill.
        check(m["speechPill"].is_string() && m["speechPill"].get<std::string>().find("h-warn") != std::string::npos, where + "the speech pill warns: " + m["speechPill"].dump());
        auto listening = m_footers.find(m_lang + " listening");
        // When no listening footer was recorded for this language, the comparison is skipped.
        check(listening == m_footers.end() || m["footer"] != listening->second, where + "the footer does not say live: " + m["footer"].dump());
        for (auto const& t : k_stopped_texts) {
            if (m_lang != t.lang)
                continue;
            // The speech pill is the second of exactly three.
            check(m["pills"].size() == 3 && m["pills"][1] == t.pill, where + "the speech pill says stopped: " + m["pills"].dump());
            check(m["footer"] == t.footer, where + "the footer says stopped: " + m["footer"].dump());
        }
        auto const& card = m["card"];
        bool seen = false;
        for (auto const& banner : m["banners"]) {
            if (banner["role"] != "alert")
                continue;
            seen = true;
            auto text = banner["text"].get<std::string>();
            // The alert must name both keys in Linux form.
            check(text.find("Ctrl+Alt+I") != std::string::npos && text.find("Ctrl+Alt+F") != std::string::npos, where + "the banner names the keys as Linux does: " + text);
            // The alert must lie inside the card, and the card inside the window's height.
            check(banner["top"].get<double>() >= card["top"].get<double>() && banner["bottom"].get<double>() <= card["bottom"].get<double>() + 0.5
                    && card["bottom"].get<double>() <= m["innerHeight"].get<double>() + 0.5,
                where + "the banner that says what to do is in view: " + banner.dump() + " card " + card.dump());
        }
        // Fails when no alert banner was present at all.
        check(seen, where + "a banner says what to do: " + m["banners"].dump());
    }

    void check_settings(std::string const& where, json const& m)
    {
        auto const& panel = m["panel"];
        // wide lists the panel's elements that pass its inner right edge or overflow with visible
        // overflow. Any entry fails the check and names the element.
        check(panel.is_object() && panel["sw"].get<double>() <= panel["cw"].get<double>() + 1 && m["wide"].empty(),
            where + "the settings panel fits its width: " + panel.dump() + " wider: " + m["wide"].dump());
        // The probe set scrollLeft to 50, read it back and reset it. A panel that cannot scroll
        // sideways reads 0.
        check(m["sideways"] == 0, where + "the settings panel does not scroll sideways: " + m["sideways"].dump());
        check(m["nativePickers"] == 0, where + "no control in the panel opens a native picker window");
        std::string tag = "langs_" + std::to_string(++m_probes);
        // One picture of the open list, in the language with the longest labels.
        bool picture = m_lang == "de" && m_scale == 1.0;
        // Started with run, so a held list can be pictured before its report comes. The result is
        // read from the mailbox below.
        m_driver.run("answer", "window.__openLanguages(" + js(picture) + ").then((r) => window.__e2e.report(" + js(tag) + ", r));");
        if (picture) {
            std::string open_tag = tag + "_open";
            // The picture is kept whatever this report returns.
            m_driver.report("answer", open_tag, "window.__painted(() => document.querySelector('[role=listbox]')).then(() => window.__e2e.report(" + js(open_tag) + ", true));");
            keep_picture("pages_settings_de.png");
            m_driver.run("answer", "window.__closeLanguages();");
        }
        // With hold, this report arrives only after __closeLanguages has released the list.
        auto langs = m_box.wait("answer", tag, k_settle_limit);
        if (check(langs.has_value(), where + "the language list opens")) {
            auto const& list = (*langs)["list"];
            auto const& card = (*langs)["card"];
            // Seven options, the size of k_langs.
            check(list.is_object() && (*langs)["options"] == 7, where + "the language list offers seven languages: " + langs->dump());
            check(list.is_object() && card.is_object() && list["left"].get<double>() >= card["left"].get<double>() - 0.5
                    && list["right"].get<double>() <= card["right"].get<double>() + 0.5,
                where + "the open language list stays inside the card: " + langs->dump());
            check((*langs)["closed"] == true, where + "the language list closes again");
        }
        // Closed again for the next case.
        m_shell.emit_to("answer", "settings_toggle", json::object());
        // After the toggle above, the panel must be gone, so the next state starts from the card
        // alone.
        check(probe("!q('.settings-panel')").value("settled", false), where + "the settings panel closes");
    }

    Shell& m_shell;
    Mailbox& m_box;
    PageBackEnd& m_back;
    Driver m_driver;
    // Starts as Russian at scale 1.0. m_scale is the before value of the first set_scale.
    std::string m_lang { "ru" };
    double m_scale { 1.0 };
    // One counter for every tag prefix, so no tag repeats within one CardRun.
    int m_probes { 0 };
    // Raised for every streamed answer, in check_state's streaming state, check_two_banners and
    // check_failed_answer.
    int m_answer_id { 0 };
    std::map<std::string, json> m_footers; // "<lang> <state>" -> the footer's status text
};

// The wisp page: its text, its notice, its height report and hiding. Returns what takes its picture.
std::function<void()> wisp_checks(Shell& shell, Mailbox& box)
{
    // Checks the wisp page's text, notice, height reports and hiding in a fixed order, counting
    // wisp_resize reports as it goes. It returns a closure that redraws the first suggestion and
    // takes its picture. The driver is shared so that closure keeps it after this function
    // returns.
    auto d = std::make_shared<Driver>(shell, box);
    // Without the kit or the subscription, a closure that does nothing is returned, so page_checks
    // can still call it.
    if (!d->install_kit("wisp"))
        return [] { };
    if (!check(eventually([&] { return shell.subscribed("wisp", "wisp"); }, k_settle_limit), "the wisp page listens to \"wisp\""))
        return [] { };
    auto measure = [d](std::string const& ready) {
        // One counter for this lambda, shared by its copy in the returned closure, so tags run
        // wisp_1, wisp_2 and on.
        static int n = 0;
        std::string tag = "wisp_" + std::to_string(++n);
        // ready is spliced into the loop condition by closing and reopening the raw string. The
        // loop polls every 16 ms for up to 5 s, then waits ten frames or 3 s before measuring.
        std::string script = R"JS(
          (async () => {
            const end = Date.now() + 5000;
            const q = (s) => document.querySelector(s);
            while (!()JS" + ready + R"JS() && Date.now() < end) await new Promise((r) => setTimeout(r, 16));
            // Ten frames (at most 3 s), so a picture taken next shows this state.
            await Promise.race([new Promise((r) => { let n = 0; const f = () => (++n >= 10 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), new Promise((r) => setTimeout(r, 3000))]);
            const layer = q(".wisp-layer"), text = q(".wisp-text");
            return {
              layer: layer && { scrollHeight: layer.scrollHeight, clientHeight: layer.clientHeight, scrollTop: layer.scrollTop },
              text: text && { content: text.textContent, className: text.className, font: getComputedStyle(text).fontSize, lineHeight: getComputedStyle(text).lineHeight, whiteSpace: getComputedStyle(text).whiteSpace },
              hint: q(".wisp-hint")?.textContent ?? null,
              empty: q("#root").childElementCount === 0,
            };
          })().then((r) => window.__e2e.report()JS" + js(tag) + R"JS(, r));)JS";
        auto r = d->report("wisp", tag, script, k_settle_limit);
        check(r.has_value(), "the wisp page answers " + tag);
        return r.value_or(json::object());
    };
    // Fixes the font size and line height at 13 and 18 px, which the first check reads back from
    // the computed style.
    auto payload = [](json remaining, json hint, bool visible = true) {
        return nlohmann::ordered_json { { "visible", visible }, { "remaining", std::move(remaining) }, { "typed", "" }, { "hint", std::move(hint) }, { "app", "Code" },
            { "fontSize", 13.0 }, { "lineHeight", 18.0 }, { "fontFamily", "DejaVu Sans Mono, monospace" } };
    };

    // Fourteen long lines plus the return line make fifteen lines of 18 px. The layer must be at
    // least 270 px high, more than the 154 px window.
    std::string code;
    for (int i = 0; i < 14; ++i)
        code += "    total += values[" + std::to_string(i) + "] * weights[" + std::to_string(i) + "];\n";
    code += "    return total;";
    shell.emit("wisp", payload(code, nullptr));
    auto shown = measure("q('.wisp-text')");
    // The first height the page reported, stored by PageBackEnd::answer from the call's height
    // argument.
    auto first = box.wait("wisp", "wisp_resize", k_reply_limit, 0);
    if (check(shown["text"].is_object() && first.has_value(), "a suggestion is drawn and its height reported: " + shown.dump())) {
        check(shown["text"]["content"] == code && shown["text"]["font"] == "13px" && shown["text"]["lineHeight"] == "18px" && shown["text"]["whiteSpace"] == "pre",
            "the suggestion is drawn whole, unwrapped, in the payload's font: " + shown["text"].dump());
        int layer_height = shown["layer"]["scrollHeight"].get<int>();
        // The reported height must equal the layer's scrollHeight exactly, and be at least 270 for
        // these fifteen lines.
        check(*first == layer_height && layer_height >= 15 * 18, "wisp_resize carries the layer's height (" + first->dump() + " for " + shown["layer"].dump() + ")");
    }

    shell.emit("wisp", payload("", "No caret here — anchored at the pointer"));
    auto hint = measure("q('.wisp-hint')");
    // A notice with empty text shows only its hint, and no text element exists.
    check(hint["hint"] == "No caret here — anchored at the pointer" && hint["text"].is_null(), "a notice shows only its bubble: " + hint.dump());
    // The second height report belongs to the notice.
    check(eventually([&] { return box.count("wisp", "wisp_resize") == 2; }, k_settle_limit), "the notice's height is reported");

    shell.emit("wisp", payload("", nullptr, false));
    // visible false must leave #root with no children at all.
    auto hidden = measure("q('#root').childElementCount === 0");
    check(hidden["empty"] == true, "a hidden wisp draws nothing: " + hidden.dump());
    shell.emit("wisp", payload("x = 1", nullptr));
    auto again = measure("q('.wisp-text')?.textContent === 'x = 1'");
    check(again["layer"].is_object() && again["layer"]["scrollTop"] == 0, "a wisp shown again starts at its top: " + again.dump());
    // Three reports after showing again means hiding sent none. The second count, taken after the
    // wait, confirms that no fourth report has arrived by then.
    check(eventually([&] { return box.count("wisp", "wisp_resize") == 3; }, k_settle_limit) && box.count("wisp", "wisp_resize") == 3,
        "hiding sends no height and showing again sends one (" + std::to_string(box.count("wisp", "wisp_resize")) + " reports)");
    // shell refers to the Shell passed to page_checks, which calls this closure before it returns.
    return [&shell, measure, payload, code] {
        // Taken last: the views paint their first frames a while after their pages report ready.
        shell.emit("wisp", payload(code, nullptr));
        if (measure("q('.wisp-text')?.textContent.startsWith('    total')")["text"].is_object())
            keep_picture("pages_wisp.png");
    };
}

// The share of a picture's pixels that are light (all three channels above 200 of 255).
double light_share(std::vector<unsigned char> const& rgb)
{
    // n counts whole pixels, and the loop stops before a trailing partial one. A pixel of 255,
    // 255, 201 is light and one of 255, 255, 200 is not; an empty buffer gives 0.
    std::size_t light = 0, n = rgb.size() / 3;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        light += rgb[i] > 200 && rgb[i + 1] > 200 && rgb[i + 2] > 200;
    return n == 0 ? 0.0 : double(light) / double(n);
}

// The diagnostics window as the application builds it: dark from its first frame to its page's, and
// every log line whole inside the window in every language.
void diag_checks(Shell& shell, Mailbox& box)
{
    // Builds the diagnostics window and watches its screen area until its page has painted,
    // counting mostly light samples. It then switches the page through every language and checks
    // that long log lines scroll inside the log box. The window is built here so the watch can
    // start from its first frame.
    auto built = shell.build_window(overlays::diag_window_config());
    if (!check(bool(built), "the diagnostics window builds"))
        return;
    auto window = *built;
    // Position and inner size fix the screen rectangle that the watcher reads.
    auto pos = window->outer_position();
    auto size = window->inner_size();
    if (!check(pos && size, "the diagnostics window has a place on the screen"))
        return;

    // Watched from the moment it is built until its page has painted several frames: a white window
    // meanwhile would be mostly light pixels, where the page itself has light text on a dark ground.
    std::atomic<bool> painted { false };
    // Written only by the watcher thread and read after join, which orders those writes before the
    // reads.
    int samples = 0, white = 0;
    double worst = 0;
    // Samples every 15 ms until painted is set or 60 s pass. A sample counts as white when more
    // than half its pixels are light.
    std::thread watcher([&] {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (!painted && std::chrono::steady_clock::now() < end) {
            if (auto rgb = read_screen_rgb(int(pos->x), int(pos->y), int(size->width), int(size->height))) {
                double share = light_share(*rgb);
                ++samples;
                white += share > 0.5;
                worst = std::max(worst, share);
            }
            // The watch's sampling period; what it waits for is the flag above.
            std::this_thread::sleep_for(15ms);
        }
    });
    Driver d(shell, box);
    bool loaded = d.install_kit("diag");
    // With lang any, the readiness test accepts whatever language the page shows, because "any" is
    // then in the list it searches; any other value must equal documentElement.lang.
    auto measure = [&](std::string const& lang) {
        static int n = 0;
        std::string tag = "diag_" + std::to_string(++n);
        // Waits for the form and for a log holding mark-diag-unbroken, then ten frames. bar is the
        // pre's offsetHeight less its clientHeight, the room a horizontal scroll bar takes.
        std::string script = R"JS(
          (async () => {
            const q = (s) => document.querySelector(s);
            const qa = (s) => [...document.querySelectorAll(s)];
            const pause = (ms) => new Promise((r) => setTimeout(r, ms));
            const end = Date.now() + 5000;
            const ready = () => [document.documentElement.lang, "any"].includes()JS" + js(lang) + R"JS() && q(".diag-form") && q(".diag-log pre")?.textContent.includes("mark-diag-unbroken");
            while (!ready() && Date.now() < end) await pause(16);
            await Promise.race([new Promise((r) => { let n = 0; const f = () => (++n >= 10 ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), pause(3000)]);
            const pre = q(".diag-log pre");
            const page = document.scrollingElement;
            const scrolls = (el) => el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0;
            return {
              ready: !!ready(),
              innerWidth,
              page: { sw: page.scrollWidth, cw: page.clientWidth },
              log: pre && { sw: pre.scrollWidth, cw: pre.clientWidth, bar: pre.offsetHeight - pre.clientHeight, right: pre.getBoundingClientRect().right, bottom: pre.getBoundingClientRect().bottom, innerHeight, whole: pre.textContent.includes("mark-diag-long") },
              wide: qa(".diag *")
                .filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5 || (scrolls(el) && el !== pre))
                .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${Math.round(el.getBoundingClientRect().right)}/${el.scrollWidth}/${el.clientWidth}`),
            };
          })().then((r) => window.__e2e.report()JS" + js(tag) + R"JS(, r), (e) => window.__e2e.report()JS" + js(tag) + R"JS(, { error: String(e) }));)JS";
        // 15 s is more than the page's own 5 s wait plus its 3 s of frames.
        auto r = d.report("diag", tag, script, 15s);
        check(r.has_value(), "the diagnostics page answers " + tag);
        return r.value_or(json::object());
    };
    // First in whatever language the card chose last.
    if (loaded)
        (void)measure("any");
    // The first measure ends the watch: its painted frames come before painted is set. When the
    // kit failed to load, this is set at once and the watcher stops here.
    painted = true;
    watcher.join();
    // Any white sample fails. A watch with no samples at all proved nothing, and that fails too.
    check(samples > 0 && white == 0,
        "the diagnostics window is never white before its page paints: " + std::to_string(white) + " of " + std::to_string(samples) + " looks were mostly light (at most "
            + num(std::round(worst * 100)) + " % light pixels)");
    if (!loaded)
        return;
    for (auto const* next : k_langs) {
        // The same storage-event language switch that set_lang uses on the card.
        d.run("diag", "localStorage.setItem('lumenfold.lang', " + js(next) + "); window.dispatchEvent(new StorageEvent('storage', { key: 'lumenfold.lang' }));");
        json m = measure(next);
        std::string where = std::string("[diag ") + next + "] ";
        if (!check(m.value("ready", false), where + "the page shows its form and log: " + m.dump()))
            continue;
        // sw beyond cw + 1 shows that the long line scrolls instead of wrapping. A bar of 6 px or
        // more shows a scroll bar, and a bottom within the window shows that bar in view.
        auto const& log = m["log"];
        // Lines keep their own lines: a line wider than the box scrolls sideways, with a bar drawn in view.
        check(log.is_object() && log["whole"] == true && log["sw"].get<double>() > log["cw"].get<double>() + 1
                && log["bar"].get<double>() >= 6 && log["bottom"].get<double>() <= log["innerHeight"].get<double>() + 0.5,
            where + "a long log line scrolls sideways inside the log box, its scroll bar drawn in view: " + log.dump());
        // wide leaves out the log's own sideways scroll, but anything past the window's right edge
        // counts, the pre included.
        check(m["page"]["sw"].get<double>() <= m["page"]["cw"].get<double>() + 1 && m["wide"].empty(),
            where + "nothing on the page reaches past the window's right edge: " + m["page"].dump() + " " + m["wide"].dump());
        if (std::string(next) == "en")
            keep_picture("pages_diag_en.png");
    }
}

}

// Answers one invoke call from a page and returns true when it did; false leaves the call
// unanswered here. Names whose answer changes are handled before the fixed table.
bool PageBackEnd::answer(shell::Invoke const& call)
{
    auto const& name = call.name();
    if (name == "wisp_resize") {
        // Stored under the calling window and the tag wisp_resize, which wisp_checks waits for and
        // counts.
        m_box.put(call.window(), "wisp_resize", call.args().value("height", json()));
        call.resolve(nullptr);
        return true;
    }
    if (name == "get_permissions" || name == "request_permissions") {
        // Both names return the current permissions. Only the microphone changes, through
        // set_permissions.
        call.resolve(permissions());
        return true;
    }
    // Built once on first use, and its answers never change during the run. diag_tail supplies the
    // log lines the diagnostics page has to fit.
    static std::map<std::string, json> const fixed {
        { "get_status", status(false, "idle") },
        { "get_health", health(nullptr, nullptr, "idle") },
        { "diag_status", json { { "enabled", false }, { "events", 4096 }, { "dropped", 0 }, { "bytes", 4096 }, { "keys", false }, { "paused", false } } },
        { "diag_tail", diag_tail() },
        { "get_legends",
            json { { "active", "legend-1" }, { "body", "" }, { "names", { "legend-1", "a-very-long-legend-name-for-a-senior-backend-platform-engineering-profile" } },
                { "profile", { { "path", "/home/user-with-a-long-name/.local/share/Lumenfold/context.md" }, { "holds", "sample" } } } } },
        { "onboarding_pending", false },
        { "set_settings", nullptr },
        { "set_answer_interactive", nullptr },
    };
    // Settings depend on the current scale, so they stay out of the fixed table.
    if (name == "get_settings") {
        call.resolve(settings());
        return true;
    }
    if (name == "pick_legend_source") {
        call.resolve(json { { "kind", "dir" }, { "path", "/home/user/notes" } });
        return true;
    }
    if (name == "import_legend_folder") {
        // Always rejected, with the text check_import_in_panel expects to see on the result line.
        call.reject("No readable text files in that folder.");
        return true;
    }
    if (auto it = fixed.find(name); it != fixed.end()) {
        call.resolve(it->second);
        return true;
    }
    return false;
}

void PageBackEnd::set_permissions(bool mic)
{
    // m_mutex guards m_mic and m_scale between these setters and the readers below.
    std::lock_guard lock(m_mutex);
    m_mic = mic;
}

json PageBackEnd::permissions() const
{
    std::lock_guard lock(m_mutex);
    // Only the microphone varies; screen, accessibility and helper always read as granted.
    return { { "mic", m_mic }, { "screen", true }, { "accessibility", true }, { "helper", true } };
}

void PageBackEnd::set_scale(double scale)
{
    std::lock_guard lock(m_mutex);
    m_scale = scale;
}

json PageBackEnd::settings() const
{
    std::lock_guard lock(m_mutex);
    // Only the scale varies, and the other settings are constant.
    return { { "scale", m_scale }, { "opacity", 1 }, { "accent", "#7fd1b9" }, { "wispAuto", true }, { "thinkMode", false } };
}

// The card window, k_card_width by k_card_height: borderless, transparent, without shadow, always
// on top, on all workspaces and not focused when shown.
shell::WindowConfig card_window_config()
{
    shell::WindowConfig answer;
    answer.label = "answer";
    answer.page = "index.html";
    answer.title = "Orvenna";
    answer.size = { k_card_width, k_card_height };
    answer.min_size = shell::LogicalSize { 440, 200 };
    answer.transparent = true;
    answer.decorations = false;
    answer.resizable = false;
    answer.always_on_top = true;
    answer.focused = false;
    answer.visible_on_all_workspaces = true;
    answer.shadow = false;
    return answer;
}

void build_page_windows(Shell& shell)
{
    shell::WindowConfig answer = card_window_config();
    answer.position = shell::LogicalPosition { 20, 20 };
    // The wisp starts as a copy of the card's config and overrides what differs: label, page,
    // title, size, position, no minimum size and no focus.
    shell::WindowConfig wisp = answer;
    wisp.label = "wisp";
    wisp.page = "wisp.html";
    wisp.title = "Orvenna wisp";
    wisp.size = { 640, 154 };
    wisp.min_size.reset();
    wisp.position = shell::LogicalPosition { 500, 40 };
    wisp.focusable = false;
    for (auto const& c : { answer, wisp }) {
        // A window that fails to build ends the run through fail, naming its label.
        if (auto r = shell.build_window(c); !r)
            fail("build window " + c.label + ": " + r.error().message);
    }
}

// The first pass runs 3 scales × 7 languages × 9 states, 189 state checks, with the header limits
// after each language. The second pass turns the microphone banner on per scale, runs the
// two-banner check and both imports per language, then turns the banner off.
void page_checks(Shell& shell, Mailbox& box, PageBackEnd& back)
{
    // The wisp checks come first; their picture is taken only at the end.
    auto wisp_picture = wisp_checks(shell, box);

    CardRun card(shell, box, back);
    // Without the answer page's kit and subscriptions, no card check runs, and the wisp picture
    // and the diagnostics checks are skipped too.
    if (!card.start())
        return;
    for (double scale : k_scales) {
        card.set_scale(scale);
        for (auto const* lang : k_langs) {
            card.set_lang(lang);
            for (auto const& state : k_states)
                card.check_state(state);
            card.check_header_limits();
        }
    }
    // Runs at the last scale and language of the first pass, 1.6 and pt.
    card.check_failed_answer();
    for (double scale : k_scales) {
        card.set_scale(scale);
        // The microphone banner stays up through all seven languages at this scale and is cleared
        // before the next scale.
        card.show_permission_banner();
        for (auto const* lang : k_langs) {
            card.set_lang(lang);
            card.check_two_banners();
            card.check_import_in_panel(false);
            card.check_import_in_panel(true);
        }
        card.hide_permission_banner();
    }
    wisp_picture();
    // The diagnostics window is built last, after every card and wisp check.
    diag_checks(shell, box);
}

}
