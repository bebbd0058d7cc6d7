/*
 * Implements the driver that lets a test thread work a page as the page itself would. install_kit
 * evaluates the kit script in the window until the page reports "ready". The kit wraps the page's
 * receiver so that three kinds of message go three ways: replies to the kit's own calls (ids from
 * 1000000 up) settle its promises, e2e_* events are kept and reported, and everything else passes
 * on to the page. call, report and run all use window.__e2e, so they need install_kit to have
 * succeeded on that window first. Reports come back through the Mailbox, keyed by window label and
 * report name.
 */
#include "page_driver.hpp"

namespace e2e {

namespace {

// Installed in a page by the driver: wraps window.__lumenfold.receive (set up by the page's own
// bridge module) so that the test sees replies to its own calls and the e2e_* events, and reports
// through the ordinary bridge with the test command e2e_report.
constexpr char k_page_kit[] = R"JS(
(() => {
  if (window.__e2e || location.protocol !== "lumenfold:") return;
  // A page that has not loaded its bridge module yet gets a moment more; one that never loads it (a
  // page with no calls of its own) gets a stand-in receiver once its document is complete.
  const ownBridge = !!(window.__lumenfold && typeof window.__lumenfold.receive === "function");
  if (!ownBridge && document.readyState !== "complete") return;
  if (!ownBridge) window.__lumenfold = { receive() {} };
  const handler = window.webkit.messageHandlers.lumenfold;
  const e2e = { nextId: 1000000, pending: new Map(), events: [] };
  const post = (id, cmd, args) => handler.postMessage(JSON.stringify({ id, cmd, args }));
  e2e.report = (name, value) => post(e2e.nextId++, "e2e_report", { name, value: value === undefined ? null : value });
  e2e.call = (cmd, args) => new Promise((resolve) => {
    const id = e2e.nextId++;
    e2e.pending.set(id, resolve);
    post(id, cmd, args);
  });
  const pageReceive = window.__lumenfold.receive;
  window.__lumenfold.receive = (message) => {
    if (typeof message !== "string") { e2e.report("not_text", typeof message); return; }
    const m = JSON.parse(message);
    if (m.kind === "reply" && e2e.pending.has(m.id)) {
      const done = e2e.pending.get(m.id);
      e2e.pending.delete(m.id);
      done(m);
      return;
    }
    if (m.kind === "event" && m.event.startsWith("e2e_")) { e2e.events.push(m); e2e.report("event", m); return; }
    pageReceive(message);
  };
  window.__e2e = e2e;
  e2e.report("ready", { href: location.href, ownBridge });
})();
)JS";

}

// Dumping to JSON yields a JavaScript literal, so text with quotes, backslashes or markup enters a
// script as data.
std::string js(json const& value) { return value.dump(); }

bool Driver::install_kit(std::string const& label)
{
    auto w = m_shell.window(label);
    if (!check(w != nullptr, "window " + label + " exists"))
        return false;
    // The kit returns early while the page's bridge is not ready, so each round evaluates it again
    // and waits 250ms for "ready", for up to 60s in all.
    bool ready = eventually([&] {
        (void)w->eval(k_page_kit);
        return m_box.wait(label, "ready", 250ms).has_value();
    }, 60s);
    return check(ready, "the page in window " + label + " loads and reaches the shell");
}

json Driver::call(std::string const& label, std::string const& cmd, json args)
{
    // Each call gets a fresh tag: the third call waits for "reply_3". A late reply to an earlier
    // call is therefore never taken for this one.
    std::string tag = "reply_" + std::to_string(++m_calls);
    run(label, "window.__e2e.call(" + js(cmd) + ", " + js(args) + ").then((r) => window.__e2e.report(" + js(tag) + ", r));");
    auto reply = m_box.wait(label, tag, k_reply_limit);
    check(reply.has_value(), "window " + label + " receives a reply to " + cmd);
    // After a timeout the empty object makes value("ok", false) read as a failed call.
    return reply.value_or(json::object());
}

std::optional<json> Driver::report(std::string const& label, std::string const& tag, std::string const& script, std::chrono::milliseconds limit)
{
    // The script must report under `tag` itself; if it does not, the wait ends after `limit` with
    // no value.
    run(label, script);
    return m_box.wait(label, tag, limit);
}

void Driver::run(std::string const& label, std::string const& script)
{
    auto w = m_shell.window(label);
    if (!w) {
        fail("window " + label + " is missing");
        return;
    }
    // Only the success of the evaluation is checked; whatever the script returns is not read.
    auto r = w->eval(script);
    check(bool(r), "eval in window " + label);
}

}
