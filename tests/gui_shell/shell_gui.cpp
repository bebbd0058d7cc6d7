// The GTK shell on a real X display, inside the test process: the embedded pages in WebKit views, the page
// bridge both ways, event subscriptions, window calls from other threads, and global shortcuts pressed
// with xdotool. Each mode is one CTest test:
//   lumenfold_shell_e2e bridge      pages, bridge, events, windows
//   lumenfold_shell_e2e shortcuts   key grabs, press and release edges
//   lumenfold_shell_e2e pages       the real answer card and wisp, measured per language, state and scale
//   lumenfold_shell_e2e flood       memory and order under a flood of transcript lines to a slow page
//   lumenfold_shell_e2e crash       a page whose web process is killed: reloads, then the word on stderr
// A driver thread runs the checks while the main thread runs the shell; the run ends by itself, and a
// hard deadline ends it if anything hangs.
#include "harness.hpp"
#include "page_checks.hpp"
#include "page_driver.hpp"
#include "screenshot.hpp"

#include "app/hooks.hpp"
#include "overlays/overlays.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "test_support/stderr_file.hpp"
#include "test_support/threads.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace e2e;
using shell::Invoke;
using shell::json;
using shell::Shell;
using shell::WindowPtr;

constexpr auto k_run_limit = std::chrono::seconds(150);
// 126 measured states of the card, each waited for in the page.
constexpr auto k_pages_run_limit = std::chrono::seconds(280);

void expect_refusal(json const& reply, std::string const& error, std::string const& what)
{
    check(reply.value("ok", true) == false && reply.value("error", "") == error,
        what + ": expected the error \"" + error + "\", got " + reply.dump());
}

// The share probe's script turns the application's control window into one block of its colour, edge
// to edge, whatever page it showed: the picture a screen share must be told from.
void probe_checks(Shell& shell, Driver& d)
{
    // The application's own control window, placed clear of the answer window.
    shell::WindowConfig c = hooks::share_window_config();
    c.position = shell::LogicalPosition { 900, 600 };
    c.visible = true;
    auto built = shell.build_window(c);
    if (!check(bool(built), "the probe window builds") || !d.install_kit(c.label))
        return;
    auto w = *built;
    auto pos = w->outer_position();
    auto size = w->inner_size();
    if (!check(pos && size && size->width > 0 && size->height > 0, "the probe window has a place on the screen"))
        return;
    (void)w->eval(std::string(hooks::k_probe_script));
    std::size_t off = 0, total = 0;
    bool whole = eventually([&] {
        auto rgb = read_screen_rgb(int(pos->x), int(pos->y), int(size->width), int(size->height));
        if (!rgb)
            return false;
        off = 0;
        total = rgb->size() / 3;
        for (std::size_t i = 0; i + 2 < rgb->size(); i += 3)
            off += !((*rgb)[i] == 0xff && (*rgb)[i + 1] == 0x00 && (*rgb)[i + 2] == 0xaa);
        return total > 0 && off == 0;
    }, 10s);
    check(whole, "the probe script paints every pixel of the window #ff00aa: " + std::to_string(off) + " of " + std::to_string(total) + " differ");
    (void)w->close();
}

// Pages, bridge and events.
void bridge_checks(Shell& shell, Mailbox& box)
{
    Driver d(shell, box);
    if (!d.install_kit("answer") || !d.install_kit("diag"))
        return;
    auto answer_ready = box.wait("answer", "ready", 0ms).value_or(json::object());
    check(answer_ready["href"] == "lumenfold://app/index.html", "answer shows lumenfold://app/index.html");
    check(answer_ready["ownBridge"] == true, "the answer page sets up its bridge (window.__lumenfold.receive)");
    check(box.wait("diag", "ready", 0ms).value_or(json())["href"] == "lumenfold://app/diag.html", "diag shows lumenfold://app/diag.html");

    // A call and its reply travel as data: markup, quotes, backslashes and line separators survive.
    std::string tricky = "</script><img src=x onerror=alert(1)> \"double\" 'single' `${back}` \\ \u2028 \u00fcnic\u00f8de \U0001F642";
    for (std::string label : { "answer", "diag" }) {
        auto reply = d.call(label, "e2e_echo", { { "text", tricky } });
        check(reply.value("ok", false) && reply["value"] == json { { "echo", tricky }, { "window", label } },
            "e2e_echo from " + label + " comes back unchanged and names its window: " + reply.dump());
    }
    auto later = d.call("answer", "e2e_later");
    check(later.value("ok", false) && later["value"] == 42, "a reply given from another thread reaches the page: " + later.dump());
    expect_refusal(d.call("answer", "e2e_no_such_command"), "command e2e_no_such_command not found", "an unknown command");
    auto bad_arg = d.call("answer", "e2e_echo", { { "text", 5 } });
    check(bad_arg.value("ok", true) == false && bad_arg.value("error", "").starts_with("invalid args `text` for command `e2e_echo`"),
        "a mistyped argument is refused: " + bad_arg.dump());

    // Subscriptions: answer may listen, diag is refused and hears nothing.
    check(d.call("answer", "builtin:listen", { { "event", "e2e_ping" } }).value("ok", false), "answer may listen to e2e_ping");
    expect_refusal(d.call("diag", "builtin:listen", { { "event", "e2e_ping" } }), "builtin:listen not allowed on window diag", "diag listening");
    check(shell.subscribed("answer", "e2e_ping") && !shell.subscribed("diag", "e2e_ping"), "the shell records answer's subscription only");

    json ping { { "n", 1 }, { "text", tricky } };
    shell.emit("e2e_ping", ping);
    auto first = box.wait("answer", "event", k_reply_limit, 0);
    check(first && (*first)["event"] == "e2e_ping" && (*first)["payload"] == ping, "answer receives the emitted event with its payload: " + first.value_or(json()).dump());
    shell.emit("e2e_unheard", json { { "n", 0 } });
    shell.emit_to("diag", "e2e_ping", json { { "n", -1 } });
    shell.emit_to("answer", "e2e_ping", json { { "n", 2 } });
    auto second = box.wait("answer", "event", k_reply_limit, 1);
    check(second && (*second)["event"] == "e2e_ping" && (*second)["payload"]["n"] == 2,
        "answer hears only what it listened to, in order: " + second.value_or(json()).dump());
    auto diag_events = d.report("diag", "diag_events", "window.__e2e.report('diag_events', window.__e2e.events.length);");
    check(diag_events == json(0), "diag receives no event: " + diag_events.value_or(json()).dump());

    check(d.call("answer", "builtin:unlisten", { { "event", "e2e_ping" } }).value("ok", false), "answer may unlisten");
    check(d.call("answer", "builtin:listen", { { "event", "e2e_marker" } }).value("ok", false), "answer listens to e2e_marker");
    shell.emit("e2e_ping", json { { "n", 3 } });
    shell.emit("e2e_marker", json(nullptr));
    auto third = box.wait("answer", "event", k_reply_limit, 2);
    check(third && (*third)["event"] == "e2e_marker", "after unlisten the page no longer hears e2e_ping: " + third.value_or(json()).dump());

    // Zoom is a built-in operation too.
    check(d.call("answer", "builtin:zoom", { { "factor", 1.25 } }).value("ok", false), "answer may zoom");
    auto zero = d.call("answer", "builtin:zoom", { { "factor", 0 } });
    check(!zero.value("ok", true) && zero.value("error", "").find("out of range") != std::string::npos, "a zoom factor of 0 is refused: " + zero.dump());
    expect_refusal(d.call("diag", "builtin:zoom", { { "factor", 1.25 } }), "builtin:zoom not allowed on window diag", "diag zooming");

    // The scheme serves the asset table with its MIME types and answers 404 for anything else.
    auto fetched = d.report("answer", "fetched", R"JS(
        (async () => {
          const type = async (u) => { const r = await fetch(u); return [r.status, r.headers.get("content-type")]; };
          const script = document.querySelector("script[type=module]");
          window.__e2e.report("fetched", {
            page: await type("./index.html"),
            script: script ? await type(script.src) : null,
            missing: await type("./no-such-file.js"),
          });
        })().catch((e) => window.__e2e.report("fetched", { error: String(e) }));
    )JS");
    if (check(fetched.has_value(), "the page fetches from the app scheme")) {
        check((*fetched)["page"] == json { 200, "text/html" }, "index.html is text/html: " + fetched->dump());
        check((*fetched)["script"].is_null() || (*fetched)["script"] == json { 200, "text/javascript" },
            "the module script is text/javascript: " + fetched->dump());
        check((*fetched)["missing"][0] == 404, "an unknown path is a 404: " + fetched->dump());
    }

    // The pages are served with a policy that allows their own origin only.
    auto policy = d.report("answer", "policy", R"JS(
        (async () => {
          const header = (await fetch("./index.html")).headers.get("content-security-policy");
          window.__e2e.report("policy", { header });
        })().catch((e) => window.__e2e.report("policy", { error: String(e) }));
    )JS");
    if (check(policy.has_value(), "the page reports its policy")) {
        check((*policy)["header"].is_string() && (*policy)["header"].get<std::string>().find("connect-src 'self'") != std::string::npos,
            "pages are served with a content security policy: " + policy->dump());
    }

    // Navigation away from the app's pages is refused: the page stays and can still report.
    auto stayed = d.report("answer", "stayed",
        "location.href = 'http://127.0.0.1:47913/elsewhere'; setTimeout(() => window.__e2e.report('stayed', location.href), 800);");
    check(stayed == json("lumenfold://app/index.html"), "a navigation to another origin is refused: " + stayed.value_or(json()).dump());

    // Window calls from this (non-main) thread hop to the main thread.
    auto answer = shell.window("answer");
    double scale = value_or(answer->scale_factor(), 0.0);
    check(scale >= 1, "the scale factor is known");
    auto px = [&](double points) { return int(std::lround(points * scale)); };
    check(value_or(answer->inner_size(), shell::PhysicalSize {}) == shell::PhysicalSize { px(440), px(432) }, "answer's inner size is 440 x 432 points");
    check(value_or(answer->is_visible(), false), "answer is visible");
    check(bool(answer->set_position({ 120, 80 })), "set_position");
    check(eventually([&] { return value_or(answer->outer_position(), shell::PhysicalPosition {}) == shell::PhysicalPosition { px(120), px(80) }; }, 5s),
        "answer moves to (120, 80)");
    check(bool(answer->set_size({ 528, 518.4 })), "set_size");
    check(eventually([&] { return value_or(answer->inner_size(), shell::PhysicalSize {}) == shell::PhysicalSize { px(528), px(518) }; }, 5s),
        "a window the user cannot resize still takes a size from code");
    check(bool(answer->hide()) && !value_or(answer->is_visible(), true), "hide");
    check(bool(answer->show()) && value_or(answer->is_visible(), false), "show");
    auto monitor = shell.primary_monitor();
    check(monitor && monitor->size.width > 0 && monitor->size.height > 0, "the primary monitor is reported");
    auto current = answer->current_monitor();
    check(current && monitor && current->size == monitor->size, "the window's monitor is the only one");
    check(bool(answer->set_content_protected(false)), "turning content protection off succeeds");
    check(!answer->set_content_protected(true), "content protection, which X11 lacks, is reported as not done");

    shell::WindowConfig extra;
    extra.label = "extra";
    extra.page = "diag.html";
    extra.title = "extra";
    extra.size = { 300, 200 };
    extra.position = shell::LogicalPosition { 10, 10 };
    auto built = shell.build_window(extra);
    check(bool(built) && shell.windows().size() == 3, "a window built from another thread is listed");
    auto again = shell.build_window(extra);
    check(!again && again.error().message.find("exists") != std::string::npos, "a second window with one label is refused");
    extra.label = "missing";
    extra.page = "no-such-page.html";
    auto missing = shell.build_window(extra);
    check(!missing && missing.error().message.find("not among the embedded pages") != std::string::npos, "a window for a page that is not embedded is refused");
    if (built) {
        auto w = *built;
        check(bool(w->close()), "close");
        check(shell.window("extra") == nullptr && shell.windows().size() == 2, "a closed window leaves the list");
        auto after = w->is_visible();
        check(!after && after.error().message.find("closed") != std::string::npos, "a call on a closed window fails");
    }

    probe_checks(shell, d);
}

// The resident size of this process and of its page processes, in KiB.
long resident_kib(pid_t pid)
{
    std::istringstream in(test_support::proc_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}
// Every process's id, parent, state and command name, as /proc/<pid>/stat gives them.
struct ProcessStat {
    pid_t pid { 0 };
    pid_t parent { 0 };
    std::string state;
    std::string name;
};
std::vector<ProcessStat> processes()
{
    std::vector<ProcessStat> out;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The process may end while it is read: its text is then empty and it is left out.
        std::string text = test_support::proc_text(entry.path() / "stat");
        auto open = text.find('(');
        auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ProcessStat p;
        p.pid = pid_t(std::stol(id));
        p.name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        rest >> p.state >> p.parent;
        out.push_back(std::move(p));
    }
    return out;
}

long pages_resident_kib()
{
    long total = 0;
    for (auto const& p : processes()) {
        if (p.parent == getpid())
            total += resident_kib(p.pid);
    }
    return total;
}

// Interim transcript lines far faster than the page takes them (each costs the page half a millisecond):
// the shell's memory levels off, the page ends on the newest line, and the final lines it gets come in
// order, none twice, with the ones the back end's short buffer gave up counted.
void flood_checks(Shell& shell, Mailbox& box)
{
    Driver d(shell, box);
    if (!d.install_kit("answer"))
        return;
    auto ready = d.report("answer", "flood_ready", R"JS(
      (() => {
        const inner = window.__lumenfold.receive;
        const seen = { finals: [], last: null, taken: 0 };
        window.__lumenfold.receive = (message) => {
          const m = JSON.parse(message);
          if (m.kind !== "event" || m.event !== "transcript") return inner(message);
          const until = performance.now() + 0.5;
          while (performance.now() < until) {}
          seen.taken++;
          if (m.payload.final) seen.finals.push(m.payload.n);
          seen.last = m.payload.text;
          if (m.payload.text === "end") window.__e2e.report("flood_done", seen);
        };
        window.__e2e.report("flood_ready", true);
      })();
    )JS");
    check(ready.has_value(), "the flood kit is installed");
    check(d.call("answer", "builtin:listen", { { "event", "transcript" } }).value("ok", false), "answer listens to transcript");

    constexpr long k_warm = 100'000;
    constexpr long k_flood = 500'000;
    constexpr long k_final_every = 20'000;
    long n = 0;
    long finals = 0;
    auto emit = [&](long count) {
        for (long end = n + count; n < end; ++n) {
            bool final = n % k_final_every == k_final_every - 1;
            finals += final;
            shell.emit_coalesced("transcript", json { { "text", "line " + std::to_string(n) }, { "final", final }, { "n", n } },
                final ? Shell::Supersede::No : Shell::Supersede::Yes);
        }
    };
    emit(k_warm);
    long const start_self = resident_kib(getpid());
    long const start_pages = pages_resident_kib();
    long peak_self = start_self;
    long peak_pages = start_pages;
    for (long done = 0; done < k_flood; done += 50'000) {
        emit(50'000);
        peak_self = std::max(peak_self, resident_kib(getpid()));
        peak_pages = std::max(peak_pages, pages_resident_kib());
        if (done % 100'000 == 0)
            std::cerr << "flood: " << n << " lines, shell " << peak_self / 1024 << " MiB, page processes " << peak_pages / 1024 << " MiB" << std::endl;
    }
    std::cerr << "flood: " << n << " lines; shell " << start_self / 1024 << " -> " << peak_self / 1024 << " MiB, page processes "
              << start_pages / 1024 << " -> " << peak_pages / 1024 << " MiB" << std::endl;
    // Several times what a level run moves; a shell that queues a page call per line grows by hundreds,
    // and one that leaves a little behind with each call it makes by tens.
    constexpr long k_growth_kib = 16 * 1024;
    check(peak_self - start_self < k_growth_kib, "the shell's memory stays level under the flood: grew by "
        + std::to_string((peak_self - start_self) / 1024) + " MiB");
    check(peak_pages - start_pages < k_growth_kib, "the page processes' memory stays level under the flood: grew by "
        + std::to_string((peak_pages - start_pages) / 1024) + " MiB");

    shell.emit_coalesced("transcript", json { { "text", "end" }, { "final", true }, { "n", n } }, Shell::Supersede::No);
    auto seen = box.wait("answer", "flood_done", 120s);
    if (!check(seen.has_value(), "the page takes the last line after the flood"))
        return;
    check((*seen)["last"] == "end", "the page ends on the newest line: " + (*seen)["last"].dump());
    auto const& got = (*seen)["finals"];
    bool ordered = true;
    for (std::size_t i = 1; i < got.size(); ++i)
        ordered = ordered && got[i].get<long>() > got[i - 1].get<long>();
    check(ordered, "final lines arrive in order, none twice");
    check(long(got.size()) - 1 + long(shell.coalesced_dropped()) == finals,
        "every final line reaches the page or is counted as dropped: " + std::to_string(got.size() - 1) + " shown, "
            + std::to_string(shell.coalesced_dropped()) + " dropped of " + std::to_string(finals));
    std::cerr << "flood: the page took " << (*seen)["taken"] << " transcript messages" << std::endl;
}

// The page processes started for this process (WebKit may start them through a sandbox helper).
std::vector<pid_t> page_processes()
{
    std::map<pid_t, pid_t> parents;
    std::vector<pid_t> pages;
    for (auto const& p : processes()) {
        parents[p.pid] = p.parent;
        if (p.state != "Z" && p.name.starts_with("WebKitWebProces"))
            pages.push_back(p.pid);
    }
    std::vector<pid_t> ours;
    for (pid_t p : pages) {
        for (pid_t up = parents[p]; up > 1; up = parents[up]) {
            if (up == getpid()) {
                ours.push_back(p);
                break;
            }
        }
    }
    return ours;
}

// A page whose process is killed is reloaded a few times, and then left; each loss is said on stderr
// and recorded for the health, with what to do once the window stays empty.
void crash_checks(Shell& shell, Mailbox& box, std::filesystem::path const& err_path)
{
    Driver d(shell, box);
    if (!d.install_kit("diag"))
        return;
    // What the checks say goes to the captured stream too; it is shown once the capture ends.
    std::optional<test_support::StderrFile> err(std::in_place, err_path);
    struct Show {
        std::optional<test_support::StderrFile>& err;
        ~Show()
        {
            auto text = err->text();
            err.reset();
            std::cerr << text << std::flush;
        }
    } show { err };
    auto count = [&](std::string const& text) {
        std::size_t n = 0;
        auto all = err->text();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    std::string const reloading = "[shell] window diag: the page's web process crashed or could not start; reloading the page\n";
    for (std::uint64_t loss = 1; loss <= 4; ++loss) {
        std::vector<pid_t> victims;
        if (!check(eventually([&] { return !(victims = page_processes()).empty(); }, 30s), "the page has a web process"))
            return;
        for (pid_t p : victims)
            ::kill(p, SIGKILL);
        if (!check(eventually([&] {
                auto faults = shell.page_faults();
                return faults.contains("diag") && faults["diag"].losses == loss;
            }, 30s), "loss " + std::to_string(loss) + " of the page's process is recorded"))
            return;
        if (loss < 4) {
            check(eventually([&] { return count(reloading) == loss; }, 10s), "loss " + std::to_string(loss) + " is said on stderr");
            if (!check(eventually([&] { return !shell.page_faults()["diag"].down; }, 60s), "the page is shown again after loss " + std::to_string(loss)))
                return;
        }
    }
    auto const last = shell.page_faults()["diag"];
    check(last.down, "after the fourth loss the page stays down");
    check(last.what.find("again; the window stays empty. Restart Lumenfold") != std::string::npos, "the last loss says what to do: " + last.what);
    check(eventually([&] { return count("[shell] window diag: the page's web process crashed or could not start again; the window stays empty. "
                                        "Restart Lumenfold; if this keeps happening, check the free memory and the limit on processes (ulimit -u)\n") == 1; }, 10s),
        "the last loss is said on stderr with what to do");
    // Nothing more is sent to a page that is gone; the shell carries on.
    shell.emit_to("diag", "e2e_ping", json { { "n", 1 } });
    check(shell.window("diag") != nullptr, "the window stays");
}

// Global shortcuts, pressed through XTEST with xdotool.
void shortcut_checks(Shell& shell)
{
    std::atomic<int> presses { 0 };
    std::atomic<int> releases { 0 };
    auto counter = [&](shell::Shortcut const&, shell::KeyEdge edge) { ++(edge == shell::KeyEdge::Pressed ? presses : releases); };
    auto counts = [&](int p, int r) { return presses == p && releases == r; };
    auto edges = [&] { return std::to_string(presses) + " presses, " + std::to_string(releases) + " releases"; };

    auto g = shell::Shortcut::parse("Control+Alt+Shift+KeyG").value();
    check(bool(shell.register_shortcut(g, counter)), "Control+Alt+Shift+KeyG registers");
    auto second = shell.register_shortcut(g, counter);
    check(!second && second.error().message.find("already registered") != std::string::npos, "a second registration of one shortcut is refused");

    check(run_program({ "xdotool", "key", "ctrl+alt+shift+g" }) == 0, "xdotool key");
    check(eventually([&] { return counts(1, 1); }, 5s), "one press gives one press and one release edge (" + edges() + ")");
    std::this_thread::sleep_for(300ms);
    check(counts(1, 1), "no stray edges after a press (" + edges() + ")");

    // Held past the server's auto-repeat delay: still one press.
    check(run_program({ "xdotool", "keydown", "ctrl+alt+shift+g" }) == 0, "xdotool keydown");
    std::this_thread::sleep_for(1200ms);
    check(run_program({ "xdotool", "keyup", "ctrl+alt+shift+g" }) == 0, "xdotool keyup");
    check(eventually([&] { return counts(2, 2); }, 5s), "a held key gives one press and one release (" + edges() + ")");

    // Modifiers let go before the key: the release still arrives.
    run_program({ "xdotool", "keydown", "ctrl+alt+shift+g" });
    run_program({ "xdotool", "keyup", "ctrl+alt+shift" });
    run_program({ "xdotool", "keyup", "g" });
    check(eventually([&] { return counts(3, 3); }, 5s), "releasing the modifiers first still ends the press (" + edges() + ")");

    // With NumLock on.
    run_program({ "xdotool", "key", "Num_Lock" });
    run_program({ "xdotool", "key", "ctrl+alt+shift+g" });
    run_program({ "xdotool", "key", "Num_Lock" });
    check(eventually([&] { return counts(4, 4); }, 5s), "the shortcut works with NumLock on (" + edges() + ")");

    // Another X client holds a combination: the grab fails and nothing is registered.
    ::Display* other = XOpenDisplay(nullptr);
    if (check(other != nullptr, "a second X connection opens")) {
        auto h = shell::Shortcut::parse("Control+Alt+Shift+KeyH").value();
        KeyCode key = XKeysymToKeycode(other, XStringToKeysym("h"));
        XGrabKey(other, key, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        auto taken = shell.register_shortcut(h, counter);
        check(!taken && taken.error().message.find("another program") != std::string::npos,
            "a combination another program holds is refused: " + (taken ? std::string("registered") : taken.error().message));
        check(!shell.is_registered(h), "a refused grab is not registered");
        XCloseDisplay(other);
    }

    // Every key the shortcuts may name can be grabbed; an unknown one is refused.
    std::vector<std::string> codes { "Equal", "Minus", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Escape", "Space", "Enter" };
    for (char c = 'A'; c <= 'Z'; ++c)
        codes.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c)
        codes.push_back(std::string("Digit") + c);
    for (auto const& code : codes) {
        shell::Shortcut s { shell::Modifier::Control | shell::Modifier::Alt | shell::Modifier::Super, code };
        auto r = shell.register_shortcut(s, counter);
        check(bool(r), s.to_string() + " registers: " + (r ? std::string() : r.error().message));
        if (r)
            check(bool(shell.unregister_shortcut(s)), s.to_string() + " unregisters");
    }
    auto unknown = shell.register_shortcut({ shell::Modifier::Control, "KeyAE" }, counter);
    check(!unknown && unknown.error().message.find("not supported") != std::string::npos, "an unknown key code is refused");

    // After unregistering, the key no longer reaches the callback.
    check(bool(shell.unregister_shortcut(g)), "unregister Control+Alt+Shift+KeyG");
    run_program({ "xdotool", "key", "ctrl+alt+shift+g" });
    std::this_thread::sleep_for(500ms);
    check(counts(4, 4), "an unregistered shortcut is silent (" + edges() + ")");
}

}

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "bridge" && mode != "shortcuts" && mode != "pages" && mode != "flood" && mode != "crash" && mode != "no-display") {
        std::cerr << "usage: lumenfold_shell_e2e bridge|shortcuts|pages|flood|crash|no-display" << std::endl;
        return 2;
    }
    if (mode == "no-display") {
        // A display nobody serves: the shell reports it and ends without crashing.
        setenv("DISPLAY", ":64999", 1);
        auto shell = shell::make_gtk_shell();
        bool setup_ran = false;
        shell->set_setup([&](Shell&) { setup_ran = true; });
        auto status = shell->run();
        check(!status && status.error().message.starts_with("failed to open display: :64999"),
            "run() without a display is an error: " + (status ? std::string("it ran") : status.error().message));
        check(!setup_ran, "the setup hook does not run without a display");
        std::thread([&] { check(!shell->run_on_main([] {}), "nothing can be posted to a loop that could not start"); }).join();
        std::cerr << (failures() == 0 ? "PASS: " : "FAILED: ") << mode << std::endl;
        return failures() == 0 ? 0 : 1;
    }
    e2e::Display display;
    start_deadline(mode == "pages" || mode == "flood" ? k_pages_run_limit : k_run_limit, "the " + mode + " checks");
    TempDir temp;

    shell::ShellConfig config;
    config.web_data_dir = (temp.path() / "webdata").string();
    auto shell = shell::make_gtk_shell(config);
    Mailbox box;
    PageBackEnd back(box);
    std::mutex helpers_mutex;
    std::vector<std::thread> helpers;

    shell->set_invoke_handler([&](Invoke const& call) {
        if (mode == "pages" && back.answer(call))
            return true;
        if (call.name() == "e2e_report") {
            box.put(call.window(), shell::arg<std::string>(call, "name"), shell::arg<json>(call, "value"));
            call.resolve(nullptr);
            return true;
        }
        if (call.name() == "e2e_echo") {
            call.resolve({ { "echo", shell::arg<std::string>(call, "text") }, { "window", call.window() } });
            return true;
        }
        if (call.name() == "e2e_later") {
            std::lock_guard lock(helpers_mutex);
            helpers.emplace_back([call] {
                std::this_thread::sleep_for(50ms);
                call.resolve(42);
            });
            return true;
        }
        return false; // the pages' own start-up calls: this harness knows none of them
    });

    std::thread driver;
    shell->set_setup([&](Shell& s) {
        if (mode == "bridge" || mode == "flood" || mode == "crash") {
            std::vector<shell::WindowConfig> configs;
            if (mode != "crash")
                configs.push_back(card_window_config());
            if (mode != "flood")
                configs.push_back(overlays::diag_window_config());
            for (auto const& c : configs) {
                if (auto r = s.build_window(c); !r)
                    fail("build window " + c.label + ": " + r.error().message);
            }
        } else if (mode == "pages") {
            build_page_windows(s);
        }
        driver = std::thread([&] {
            try {
                if (mode == "bridge")
                    bridge_checks(s, box);
                else if (mode == "flood")
                    flood_checks(s, box);
                else if (mode == "crash")
                    crash_checks(s, box, temp.path() / "stderr.txt");
                else if (mode == "pages")
                    page_checks(s, box, back);
                else
                    shortcut_checks(s);
            } catch (std::exception const& e) {
                fail(std::string("the checks stopped on an exception: ") + e.what());
            }
            s.exit(failures() == 0 ? 0 : 1);
        });
    });

    auto status = shell->run();
    if (driver.joinable())
        driver.join();
    for (auto& t : helpers)
        t.join();
    if (!status) {
        fail("the shell did not start: " + status.error().message);
        return 1;
    }
    // Once the loop has ended, nothing more reaches the main thread and window calls fail cleanly.
    std::thread([&] {
        check(!shell->run_on_main([] {}), "posting to an ended loop fails");
        check(shell->windows().empty(), "an ended shell lists no windows");
    }).join();
    check(!shell->run(), "the loop runs only once");
    std::cerr << (failures() == 0 ? "PASS: " : "FAILED: ") << mode << " (" << failures() << " failed checks)" << std::endl;
    return failures() == 0 && *status == 0 ? 0 : 1;
}
