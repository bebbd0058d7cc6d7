// The wisp on the headless shell: the suffix rule and the payload, the window at the caret and its
// re-placement, the trigger's branches (caret, retry, pointer, no permission, a caret without text), the
// watcher's stop reasons, the notice timer against newer wisps, the code hand-off, the commands, and
// the Escape binding.
#include "core_app_fixture.hpp"

#include "ax/worker.hpp"
#include "net/http.hpp"
#include "wisp/wisp.hpp"

#include "relay/fake_relay.hpp"
#include "test_support/stderr_file.hpp"
#include "test_support/block_on.hpp"
#include "test_support/eventually.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

using namespace core_test;
using test_support::eventually;
using ::testing::HasSubstr;

namespace {

shell::Shortcut const k_escape { shell::Modifier::None, "Escape" };

// A caret snapshot as the lookup would give it.
ax::CaretSnapshot caret(double x, double y, std::optional<std::string> text, std::uint64_t loc, double height = 16, double font = 14)
{
    ax::CaretSnapshot s;
    s.ok = true;
    s.trusted = true;
    s.x = x;
    s.y = y;
    s.width = 1;
    s.height = height;
    s.font_size = font;
    s.app = "Editor";
    s.role = "AXTextArea";
    s.language = "python";
    s.caret_loc = loc;
    if (text) {
        std::string const& t = *text;
        s.context_before = t.substr(0, std::min<std::size_t>(loc, t.size()));
        s.context_after = t.substr(std::min<std::size_t>(loc, t.size()));
        s.caret_loc = loc;
        s.text_len = t.size();
        s.full_text = t;
    }
    return s;
}

util::Result<std::string> ok(std::string text) { return util::Result<std::string>(boost::system::in_place_value, std::move(text)); }

ax::CaretSnapshot no_caret(bool trusted)
{
    ax::CaretSnapshot s;
    s.trusted = trusted;
    s.reason = trusted ? "focused element has no caret range" : std::string(ax::k_no_bus_reason);
    return s;
}

// A scripted lookup: each call takes the next answer (the last one repeats); an empty optional throws,
// as a failed lookup job does.
class Script {
public:
    void set(std::vector<std::optional<ax::CaretSnapshot>> answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
    }
    std::size_t calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Lookups made while the wisp was hidden: a trigger's, before it shows the wisp; the watcher looks
    // only at a shown one.
    std::size_t calls_while_hidden() const
    {
        std::lock_guard lock(m_mutex);
        return m_hidden_calls;
    }
    ax::CaretSnapshot next(bool wisp_shown = false)
    {
        std::optional<ax::CaretSnapshot> a;
        {
            std::lock_guard lock(m_mutex);
            ++m_calls;
            if (!wisp_shown)
                ++m_hidden_calls;
            if (m_answers.empty())
                throw std::runtime_error("no scripted caret");
            a = m_answers.front();
            if (m_answers.size() > 1)
                m_answers.pop_front();
        }
        if (!a)
            throw std::runtime_error("lookup job failed");
        return *a;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<ax::CaretSnapshot>> m_answers;
    std::size_t m_calls { 0 };
    std::size_t m_hidden_calls { 0 };
};

class Wisp : public CoreApp {
protected:
    void SetUp() override
    {
        CoreApp::SetUp();
        test_support::write_text(dir / "diag.on", "");
        ASSERT_TRUE(state->diag->start(dir.path(), version::k_text));
        relay = fake_relay::FakeRelay::create().value();
        fake_relay::LlmReply reply;
        reply.text = "return a + b";
        relay->script_llm("wisp", reply);
        state->config.proxy_base = relay->base_url();
        state->config.proxy_token = relay->token();
        state->http = http::Client::create(http::Client::Options {}).value();
        state->timings.wisp = wisp::Timing { 30ms, 20ms };
        // The scripted caret, unless a test gives its own lookup.
        state->links.caret_lookup = [this](bool with_text) {
            std::function<ax::CaretSnapshot(bool)> own;
            {
                std::lock_guard lock(own_lookup_mutex);
                own = own_lookup;
            }
            return own ? own(with_text) : script.next(state->wisp.get().visible);
        };
        start_plain();
    }

    void use_lookup(std::function<ax::CaretSnapshot(bool)> lookup)
    {
        std::lock_guard lock(own_lookup_mutex);
        own_lookup = std::move(lookup);
    }

    std::size_t running() const { return state->wisp_work.running(); }

    wisp::WispState record() { return state->wisp.get(); }
    std::optional<shell::WindowRecord> window() { return app.record("wisp"); }

    std::vector<json> diag_of(std::string const& kind)
    {
        state->diag->flush();
        std::vector<json> out;
        for (auto const& line : test_support::read_lines(dir / "diag.jsonl")) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("kind", "") == kind)
                out.push_back(j);
        }
        return out;
    }

    json last_wisp_event()
    {
        auto events = app.events_named("wisp");
        return events.empty() ? json() : events.back().payload;
    }

    void trigger(bool automatic = false) { test_support::block_on_for(wisp::trigger(app, state, automatic)); }

    // A wisp anchored at a caret with a suggestion, as a trigger and its suggestion leave it.
    std::uint64_t anchored(std::string anchor_text, std::uint64_t anchor, std::string suggestion)
    {
        std::uint64_t g = state->wisp_gen.fetch_add(1) + 1;
        state->wisp.with([&](wisp::WispState& w) {
            w = wisp::WispState {};
            w.anchor_text = anchor_text;
            w.anchor = anchor;
            w.suggestion = suggestion;
            w.gen = g;
            w.visible = true;
            w.ax_anchored = true;
            w.font_size = 14;
            w.line_height = 18;
        });
        return g;
    }

    std::unique_ptr<fake_relay::FakeRelay> relay;
    Script script;
    std::mutex own_lookup_mutex;
    std::function<ax::CaretSnapshot(bool)> own_lookup;
};

// ---- The record and its payload ----

TEST(WispRules, RemainingSuffix)
{
    struct Case {
        std::string suggestion;
        std::string typed;
        std::optional<std::string> remaining;
    } const cases[] = {
        { "return a + b", "return ", "a + b" },
        { "return a + b", "return a + b", "" },
        { "return a + b", "retx", std::nullopt },
        { "return a + b", "", "return a + b" },
        { "", "anything", "" },
        { "ab", "abc", std::nullopt },
        { "naïve()", "naï", "ve()" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.suggestion + " / " + c.typed);
        EXPECT_EQ(wisp::remaining_suffix(c.suggestion, c.typed), c.remaining);
    }
}

TEST(WispRules, PayloadKeepsItsKeyOrderAndDefaults)
{
    wisp::WispState s;
    s.visible = true;
    s.suggestion = "return a + b";
    s.typed = "return ";
    s.app = "Code";
    s.font_size = 13;
    s.line_height = 18;
    s.font_family = "Menlo, monospace";
    EXPECT_EQ(util::dump(wisp::payload(s)),
        R"({"visible":true,"remaining":"a + b","typed":"return ","hint":null,"app":"Code","fontSize":13.0,"lineHeight":18.0,"fontFamily":"Menlo, monospace"})");

    // Diverged typing, no fonts, no application.
    wisp::WispState d;
    d.suggestion = "return";
    d.typed = "rx";
    d.hint = "note";
    auto p = wisp::payload(d);
    EXPECT_EQ(p["remaining"], "");
    EXPECT_EQ(p["typed"], "rx");
    EXPECT_EQ(p["hint"], "note");
    EXPECT_EQ(p["app"], nullptr);
    EXPECT_EQ(p["fontSize"], 13.0);
    EXPECT_EQ(p["lineHeight"], 19.0);
    EXPECT_EQ(p["fontFamily"], "Menlo, SFMono-Regular, monospace");
}

TEST(WispRules, WindowHeights)
{
    // wisp_resize: at least 40, at most 80 % of the monitor less 40, never capped below 240.
    struct Resize {
        double content;
        std::optional<double> monitor;
        double height;
    } const resizes[] = {
        { 10, 1000, 40 },
        { 5000, 1000, 760 },
        { 5000, 300, 240 },
        { 100, std::nullopt, 100 },
        { 5000, std::nullopt, 700 },
    };
    for (auto const& r : resizes)
        EXPECT_DOUBLE_EQ(wisp::resize_height(r.content, r.monitor), r.height) << r.content;

    // The suggestion's fit: lines times line height plus 8 (18 without a line height).
    struct Fit {
        double line_height;
        std::size_t lines;
        std::optional<double> monitor;
        double height;
    } const fits[] = {
        { 20, 3, std::nullopt, 68 },
        { 0, 3, std::nullopt, 62 },
        { 20, 1, std::nullopt, 40 },
        { 20, 100, std::nullopt, 680 },
        { 20, 100, 1000, 760 },
        { 20, 100, 300, 240 },
    };
    for (auto const& f : fits)
        EXPECT_DOUBLE_EQ(wisp::suggestion_height(f.line_height, f.lines, f.monitor), f.height) << f.lines;
}

// ---- Display ----

TEST_F(Wisp, ShowPlacesTheWindowWithoutFocusAndBindsEscapeHideUndoesIt)
{
    wisp::show(app, state, 100, 200, 18);
    app.drain();
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->focused);
    EXPECT_EQ(w->position.x, 100);
    EXPECT_EQ(w->position.y, 200);
    EXPECT_EQ(w->size.width, 640);
    EXPECT_EQ(w->size.height, 154);
    EXPECT_TRUE(app.is_registered(k_escape));
    auto native = fakes.native_window->state(app.window("wisp"));
    ASSERT_TRUE(native);
    EXPECT_TRUE(native->ignores_mouse_events);
    EXPECT_FALSE(native->accepts_focus);
    EXPECT_GT(native->level, 0);

    wisp::show(app, state, 1, 2, 3);
    app.drain();
    EXPECT_EQ(window()->size.height, 40);

    // Escape hides the wisp; the binding goes with it.
    app.press(k_escape);
    app.release(k_escape);
    app.drain();
    EXPECT_FALSE(window()->visible);
    EXPECT_FALSE(app.is_registered(k_escape));
    auto p = last_wisp_event();
    EXPECT_EQ(p["visible"], false);
    EXPECT_EQ(p["remaining"], "");
    EXPECT_EQ(p["hint"], nullptr);
    EXPECT_TRUE(diag_of("hotkey").empty());
}

TEST_F(Wisp, EachShownWispBindsEscapeOnceAndEachHideReleasesItWithoutAWord)
{
    test_support::StderrFile err(dir / "stderr.txt");
    for (int cycle = 0; cycle < 2; ++cycle) {
        // A new wisp hides the one before, which may hold no binding; the watcher shows it again
        // wherever the caret moves.
        wisp::hide(app, state);
        wisp::show(app, state, 100, 200, 18);
        wisp::show(app, state, 120, 200, 18);
        app.drain();
        EXPECT_TRUE(app.is_registered(k_escape));
        wisp::hide(app, state);
        app.drain();
        EXPECT_FALSE(app.is_registered(k_escape));
    }
    EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("[hotkeys]")));
}

TEST_F(Wisp, HideKeepsTheAnchorAndEmptiesWhatWasShown)
{
    std::uint64_t g = anchored("ab", 2, "return 1");
    state->wisp.with([](wisp::WispState& w) {
        w.typed = "ret";
        w.hint = "note";
        w.app = "Editor";
    });
    wisp::hide(app, state);
    auto r = record();
    EXPECT_FALSE(r.visible);
    EXPECT_EQ(r.suggestion, "");
    EXPECT_EQ(r.typed, "");
    EXPECT_FALSE(r.hint);
    EXPECT_EQ(r.anchor, 2u);
    EXPECT_EQ(r.anchor_text, "ab");
    EXPECT_EQ(r.app, "Editor");
    EXPECT_EQ(r.gen, g);
    EXPECT_TRUE(r.ax_anchored);
}

// ---- The trigger ----

TEST_F(Wisp, TriggerAtACaretAnchorsTheWindowOnTheCaret)
{
    script.set({ caret(300, 400, "def f():\n    ", 13) });
    trigger();
    app.drain();

    auto r = record();
    EXPECT_TRUE(r.visible);
    EXPECT_TRUE(r.ax_anchored);
    EXPECT_FALSE(r.hint);
    EXPECT_EQ(r.x, 300);
    EXPECT_EQ(r.y, 400);
    EXPECT_EQ(r.font_size, 14);
    EXPECT_DOUBLE_EQ(r.line_height, 14 * 1.35);
    EXPECT_EQ(r.anchor, 13u);
    EXPECT_EQ(r.anchor_text, "def f():\n    ");
    EXPECT_EQ(r.font_family, "Menlo, monospace");
    EXPECT_EQ(r.gen, state->wisp_gen.load());
    auto w = window();
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->position.x, 300);
    EXPECT_EQ(w->position.y, 400);
    EXPECT_TRUE(app.is_registered(k_escape));

    ASSERT_EQ(journal_of("wisp_position").size(), 1u);
    EXPECT_EQ(journal_of("wisp_position")[0]["source"], "caret");
    auto t = journal_of("wisp_trigger");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]["caret_ok"], true);
    EXPECT_EQ(t[0]["source"], "caret");
    EXPECT_EQ(t[0]["before_len"], 13);
    EXPECT_EQ(t[0]["after_len"], 0);
    EXPECT_EQ(t[0]["app"], "Editor");
    EXPECT_EQ(t[0]["caret_marker"], nullptr);
    auto c = diag_of("caret");
    ASSERT_EQ(c.size(), 1u);
    // One lookup without a retry. The lookups are not counted: once the suggestion is in, the watcher
    // looks the caret up too, as often as a loaded machine lets it before this line runs.
    EXPECT_EQ(c[0]["retried"], false);
    EXPECT_EQ(c[0]["trigger"], "manual");
}

TEST_F(Wisp, TriggerBranches)
{
    fakes.pointer->set_location(platform::Point { 500, 600 });
    struct Case {
        std::string name;
        std::vector<std::optional<ax::CaretSnapshot>> answers;
        bool retried;
        std::string source;
        double x, y, line_height;
        bool ax_anchored;
        std::optional<std::string> notice;
        bool pointer_known { true };
    } const cases[] = {
        { "second lookup finds the caret", { no_caret(true), caret(10, 20, "x", 1, 20, 13) }, true, "caret", 10, 20, 20, true, std::nullopt },
        { "no caret: pointer with notice", { no_caret(true) }, true, "pointer", 502, 586, 19, false, wisp::k_no_caret_notice },
        { "no permission", { no_caret(false) }, true, "pointer", 502, 586, 19, false, wisp::k_no_access_notice },
        { "failed lookup jobs", { std::nullopt }, true, "pointer", 502, 586, 19, false, wisp::k_no_access_notice },
        { "pointer unknown", { no_caret(true) }, true, "pointer", 42, 106, 19, false, wisp::k_no_caret_notice, false },
        // A caret found without its text sits at the caret but cannot be followed by the watcher.
        { "caret without text", { caret(70, 80, std::nullopt, 0, 15, 13) }, false, "caret", 70, 80, 17.55, false, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's suggestion, still on its way, would show in this one.
        ASSERT_TRUE(end_wisp_tasks());
        // Each case is a fresh process as far as the one-time notice goes.
        state->wisp.with([](wisp::WispState& w) { w.notice_shown = false; });
        fakes.pointer->set_location(c.pointer_known ? std::optional(platform::Point { 500, 600 }) : std::nullopt);
        script.set(c.answers);
        // Once the suggestion is in, the watcher of a followed caret looks it up too: only the lookups
        // before the wisp shows are the trigger's.
        std::size_t before = script.calls_while_hidden();
        app.clear_events();
        trigger();
        app.drain();
        auto r = record();
        EXPECT_EQ(script.calls_while_hidden() - before, c.retried ? 2u : 1u);
        EXPECT_EQ(journal_of("wisp_position").back()["source"], c.source);
        EXPECT_EQ(diag_of("caret").back()["retried"], c.retried);
        EXPECT_TRUE(r.visible);
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_DOUBLE_EQ(r.line_height, c.line_height);
        EXPECT_EQ(r.ax_anchored, c.ax_anchored);
        // The notice as the trigger showed it: the suggestion, which may already be in, replaces it.
        auto const events = app.events_named("wisp");
        auto const shown = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.payload["visible"] == true; });
        ASSERT_NE(shown, events.end());
        EXPECT_EQ(shown->payload["hint"], c.notice ? json(*c.notice) : json(nullptr));
        EXPECT_EQ(r.notice_shown, c.notice.has_value());
        EXPECT_EQ(window()->position.x, c.x);
        EXPECT_EQ(last_wisp_event()["visible"], true);
    }
}

TEST_F(Wisp, ThePointerNoticeShowsOncePerProcessAndThePromptOnce)
{
    // The hint as the trigger showed it: the suggestion, which may already be in, replaces it.
    auto shown_hint = [&] {
        std::size_t const before = app.events_named("wisp").size();
        trigger();
        auto const events = app.events_named("wisp");
        auto const shown = std::find_if(events.begin() + std::ptrdiff_t(before), events.end(), [](auto const& e) { return e.payload["visible"] == true; });
        return shown == events.end() ? json("no wisp shown") : shown->payload["hint"];
    };
    fakes.pointer->set_location(platform::Point { 10, 100 });
    script.set({ no_caret(false) });
    EXPECT_EQ(shown_hint(), json(wisp::k_no_access_notice));
    EXPECT_EQ(shown_hint(), json(nullptr));
    EXPECT_TRUE(record().notice_shown);
    // The system prompt shows at most once per process (an earlier test may have had it already).
    auto calls = fakes.accessibility->calls();
    EXPECT_LE(std::count(calls.begin(), calls.end(), "request_trust"), 1);

    // After a timed notice the first pointer trigger stays silent too.
    state->wisp.with([](wisp::WispState& w) { w.notice_shown = false; });
    wisp::show_hint(app, state, "hello", 300ms);
    script.set({ no_caret(true) });
    EXPECT_EQ(shown_hint(), json(nullptr));
}

TEST_F(Wisp, ANewerTriggerWinsOverOneStillLookingUp)
{
    // The first trigger's lookup waits until the second trigger has advanced the generation.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> n { 0 };
    use_lookup([&, released](bool) {
        if (n.fetch_add(1) == 0)
            released.wait();
        return caret(n.load() == 1 ? 1.0 : 50.0, 60, "abc", 3);
    });
    auto first = runtime::spawn(wisp::trigger(app, state, false));
    ASSERT_TRUE(eventually([&] { return n.load() >= 1; }, 10s));
    trigger();
    std::uint64_t const second_gen = state->wisp_gen.load();
    release.set_value();
    ASSERT_TRUE(first.wait_for(10s));
    app.drain();
    EXPECT_EQ(record().gen, second_gen);
    EXPECT_EQ(record().x, 50);
    EXPECT_EQ(journal_of("wisp_trigger").size(), 1u);
    EXPECT_EQ(diag_of("caret").size(), 2u);
}

TEST_F(Wisp, TheSuggestionFillsTheWispAndAHiddenOneIsLeftAlone)
{
    script.set({ caret(300, 400, "def add(a, b):\n    ", 19) });
    trigger();
    ASSERT_TRUE(eventually([&] { return !record().suggestion.empty() || record().hint; }, 20s));
    // Until the model side is in place the request fails and says so in the wisp; either way the
    // wisp shows the outcome for its own generation.
    auto r = record();
    if (r.hint)
        EXPECT_THAT(*r.hint, HasSubstr("wisp failed: "));
    else
        EXPECT_EQ(r.suggestion, "return a + b");

    // A suggestion that arrives for a hidden or replaced wisp changes nothing. The trigger's watcher
    // ends first: its last sample may still speak for the wisp it followed.
    std::uint64_t g = state->wisp_gen.load();
    wisp::hide(app, state);
    ASSERT_TRUE(eventually([&] { return running() == 0; }, 10s));
    app.drain();
    app.clear_events();
    wisp::apply_suggestion(app, state, g, std::chrono::steady_clock::now(), ok("late"));
    EXPECT_EQ(record().suggestion, "");
    EXPECT_TRUE(app.events_named("wisp").empty());
    wisp::apply_suggestion(app, state, g - 1, std::chrono::steady_clock::now(), ok("older"));
    EXPECT_EQ(record().suggestion, "");
}

TEST_F(Wisp, AppliedSuggestionLosesLeadingLineFeedsAndFitsTheWindow)
{
    std::uint64_t g = anchored("", 0, "");
    state->wisp.with([](wisp::WispState& w) {
        w.line_height = 20;
        w.hint = "old";
    });
    wisp::apply_suggestion(app, state, g, std::chrono::steady_clock::now(), ok("\r\n\nx = 1\ny = 2\nz = 3"));
    app.drain();
    EXPECT_EQ(record().suggestion, "x = 1\ny = 2\nz = 3");
    EXPECT_FALSE(record().hint);
    EXPECT_EQ(window()->size.height, 68);
    EXPECT_EQ(last_wisp_event()["remaining"], "x = 1\ny = 2\nz = 3");
    auto paint = diag_of("wisp_paint");
    ASSERT_EQ(paint.size(), 1u);
    EXPECT_EQ(paint[0]["chars"], 17);
    EXPECT_EQ(paint[0]["gen"], g);

    // A failure keeps the suggestion and shows why.
    wisp::apply_suggestion(app, state, g, std::chrono::steady_clock::now(), util::Result<std::string>(util::error("empty completion")));
    EXPECT_EQ(record().suggestion, "x = 1\ny = 2\nz = 3");
    EXPECT_EQ(record().hint, std::optional<std::string>("wisp failed: empty completion"));
}

// ---- The watcher ----

TEST_F(Wisp, WatcherStopReasons)
{
    std::string const text = "ab";
    struct Case {
        std::string name;
        std::optional<ax::CaretSnapshot> snapshot;
        std::string reason;
    } const cases[] = {
        { "lookup job failed", std::nullopt, "caret_lost" },
        { "no caret", no_caret(true), "caret_lost" },
        { "caret before the anchor", caret(0, 0, std::string("ab"), 1), "caret_before_anchor" },
        { "no text", caret(0, 0, std::nullopt, 2), "no_text" },
        { "edited before the anchor", caret(0, 0, std::string("xbret"), 5), "edited_before_anchor" },
        { "shorter than the anchor", caret(0, 0, std::string("a"), 1), "caret_before_anchor" },
        { "diverged", caret(0, 0, std::string("abrex"), 5), "diverged" },
        { "moved right over other text", caret(0, 0, std::string("ab  zz"), 6), "diverged" },
        { "typed all", caret(0, 0, std::string("abreturn a + b"), 14), "typed_all" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t g = anchored(text, 2, "return a + b");
        script.set({ c.snapshot });
        wisp::show(app, state, 0, 0, 18);
        test_support::block_on_for(wisp::watch(app, state, g));
        auto ends = diag_of("wisp_hide");
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back()["reason"], c.reason);
        EXPECT_EQ(ends.back()["gen"], g);
        EXPECT_EQ(ends.back()["samples"], 1);
        EXPECT_FALSE(record().visible);
        EXPECT_FALSE(window()->visible);
        EXPECT_FALSE(app.is_registered(k_escape));
    }
}

TEST_F(Wisp, WatcherFollowsTypingAndTheCaret)
{
    std::uint64_t g = anchored("ab", 2, "return a + b");
    script.set({ caret(10, 20, std::string("ab"), 2) });
    auto task = runtime::spawn(wisp::watch(app, state, g));
    app.clear_events();

    // Typing that follows the suggestion: typed stored, one emit with what remains.
    script.set({ caret(10, 20, std::string("abreturn "), 9, 17, 12) });
    ASSERT_TRUE(eventually([&] { return record().typed == "return "; }, 10s));
    ASSERT_TRUE(eventually([&] { return !app.events_named("wisp").empty() && last_wisp_event()["remaining"] == "a + b"; }, 10s));
    EXPECT_EQ(record().line_height, 17);
    EXPECT_EQ(record().font_size, 12);

    // Nothing new: no further emit over several cycles.
    std::size_t const seen = app.events_named("wisp").size();
    std::size_t const calls = script.calls();
    ASSERT_TRUE(eventually([&] { return script.calls() >= calls + 3; }, 10s));
    EXPECT_EQ(app.events_named("wisp").size(), seen);

    // Half a point is no move; three points are.
    script.set({ caret(10.5, 20, std::string("abreturn "), 9, 17, 12) });
    std::size_t const calls2 = script.calls();
    ASSERT_TRUE(eventually([&] { return script.calls() >= calls2 + 3; }, 10s));
    app.drain();
    EXPECT_EQ(window()->position.x, 10);
    EXPECT_EQ(app.events_named("wisp").size(), seen);
    script.set({ caret(13, 20, std::string("abreturn "), 9, 17, 12) });
    ASSERT_TRUE(eventually([&] { return app.events_named("wisp").size() > seen; }, 10s));
    app.drain();
    EXPECT_EQ(window()->position.x, 13);

    // The last character typed ends it, with the remaining length last emitted.
    script.set({ caret(13, 20, std::string("abreturn a + "), 13) });
    ASSERT_TRUE(eventually([&] { return last_wisp_event()["remaining"] == "b"; }, 10s));
    script.set({ caret(13, 20, std::string("abreturn a + b"), 14) });
    ASSERT_TRUE(task.wait_for(10s));
    auto end = diag_of("wisp_hide").back();
    EXPECT_EQ(end["reason"], "typed_all");
    EXPECT_EQ(end["remainingLen"], 1);
    EXPECT_EQ(end["typedLen"], 12);
    EXPECT_FALSE(record().visible);
}

TEST_F(Wisp, WatcherWaitsWithoutLookupsAndLeavesANewerWispAlone)
{
    // No suggestion yet, or a pointer wisp: no lookups; a hide ends it as superseded, without a hide.
    for (bool ax_anchored : { true, false }) {
        SCOPED_TRACE(ax_anchored);
        std::uint64_t g = anchored("ab", 2, ax_anchored ? "" : "return 1");
        state->wisp.with([&](wisp::WispState& w) { w.ax_anchored = ax_anchored; });
        script.set({ caret(0, 0, std::string("ab"), 2) });
        std::size_t const calls = script.calls();
        auto task = runtime::spawn(wisp::watch(app, state, g));
        ASSERT_FALSE(task.wait_for(200ms));
        EXPECT_EQ(script.calls(), calls);
        // A newer wisp takes over: the old watcher stops without hiding it.
        std::uint64_t newer = anchored("ab", 2, "");
        ASSERT_TRUE(task.wait_for(10s));
        auto end = diag_of("wisp_hide").back();
        EXPECT_EQ(end["reason"], "superseded");
        EXPECT_EQ(end["samples"], 0);
        EXPECT_TRUE(record().visible);
        EXPECT_EQ(record().gen, newer);
    }
}

// ---- Notices ----

TEST_F(Wisp, NoticeShowsNearThePointerAndItsTimerHidesOnlyItsOwnWisp)
{
    fakes.pointer->set_location(std::nullopt);
    wisp::show_hint(app, state, std::string(250, 'n'), 50ms);
    app.drain();
    auto r = record();
    EXPECT_TRUE(r.visible);
    EXPECT_EQ(r.hint->size(), 200u);
    EXPECT_EQ(r.x, 40);
    EXPECT_EQ(r.y, 120);
    EXPECT_EQ(r.line_height, 18);
    EXPECT_TRUE(r.notice_shown);
    EXPECT_FALSE(r.ax_anchored);
    EXPECT_TRUE(eventually([&] { return !record().visible; }, 10s));
    EXPECT_TRUE(eventually([&] { return running() == 0; }, 10s));

    // A trigger after the notice: the notice's timer finds another generation.
    fakes.pointer->set_location(platform::Point { 5, 5 });
    wisp::show_hint(app, state, "Think mode on", 200ms);
    script.set({ caret(1, 2, std::string("a"), 1) });
    trigger();
    std::uint64_t const g = state->wisp_gen.load();
    // Once the suggestion is in, only the trigger's watcher may still run: the timer is gone.
    ASSERT_TRUE(eventually([&] { return !record().suggestion.empty(); }, 20s));
    ASSERT_TRUE(eventually([&] { return running() <= 1; }, 10s));
    EXPECT_TRUE(record().visible);
    EXPECT_EQ(record().gen, g);
    wisp::hide(app, state);
    ASSERT_TRUE(eventually([&] { return running() == 0; }, 10s));

    // A notice hidden by Escape first: the timer finds it hidden and does nothing.
    wisp::show_hint(app, state, "bye", 100ms);
    app.drain();
    app.press(k_escape);
    app.release(k_escape);
    app.drain();
    std::size_t const events = app.events_named("wisp").size();
    ASSERT_TRUE(eventually([&] { return running() == 0; }, 10s));
    EXPECT_EQ(app.events_named("wisp").size(), events);
}

// ---- The code hand-off ----

TEST_F(Wisp, CodeHandOffShowsTheCodeAtTheCaret)
{
    ax::CaretSnapshot snap = caret(100, 200, std::string("x"), 1, 16, 14);
    snap.profile = ax::Profile { "pycharm", "PyCharm", "'JetBrains Mono', Menlo, monospace", "python" };
    script.set({ snap });
    test_support::block_on_for(wisp::show_code(app, state, "  print(1)\n"));
    app.drain();
    auto r = record();
    EXPECT_TRUE(r.visible);
    EXPECT_EQ(r.suggestion, "  print(1)\n");
    EXPECT_EQ(r.font_size, 14);
    EXPECT_DOUBLE_EQ(r.line_height, 18.9);
    EXPECT_EQ(r.x, 100);
    EXPECT_EQ(r.y, 200);
    EXPECT_TRUE(r.notice_shown);
    EXPECT_TRUE(r.ax_anchored);
    EXPECT_EQ(last_wisp_event()["fontFamily"], "'JetBrains Mono', Menlo, monospace");
    EXPECT_EQ(window()->position.x, 100);
    // No watcher: nothing follows the caret.
    EXPECT_EQ(running(), 0u);

    // White space only changes nothing, not even the visible wisp.
    std::uint64_t const g = state->wisp_gen.load();
    test_support::block_on_for(wisp::show_code(app, state, " \n\t"));
    EXPECT_TRUE(record().visible);
    EXPECT_EQ(state->wisp_gen.load(), g);

    // No caret: the hidden wisp stays hidden.
    script.set({ no_caret(true) });
    test_support::block_on_for(wisp::show_code(app, state, "x"));
    EXPECT_FALSE(record().visible);
    EXPECT_FALSE(window()->visible);
}

// ---- Commands ----

TEST_F(Wisp, Commands)
{
    script.set({ caret(30, 40, std::string("ab"), 2) });
    EXPECT_EQ(*app.invoke_wait("wisp", "trigger_wisp", json::object()), nullptr);
    ASSERT_TRUE(eventually([&] { return record().visible; }, 10s));

    EXPECT_EQ(*app.invoke_wait("wisp", "hide_wisp", json::object()), nullptr);
    EXPECT_FALSE(record().visible);
    // The trigger places its window on the main thread after the wisp reads visible: once its tasks
    // have ended and the main thread has caught up, no placing of theirs can land on the resize below.
    ASSERT_TRUE(eventually([&] { return running() == 0; }, 10s));
    app.drain();

    EXPECT_EQ(*app.invoke_wait("wisp", "wisp_resize", json { { "height", 10 } }), nullptr);
    EXPECT_EQ(window()->size.height, 40);
    EXPECT_EQ(window()->size.width, 640);
    EXPECT_EQ(*app.invoke_wait("wisp", "wisp_resize", json { { "height", 300.4 } }), nullptr);
    EXPECT_DOUBLE_EQ(window()->size.height, 300.4);
    EXPECT_FALSE(app.invoke_wait("wisp", "wisp_resize", json { { "height", "tall" } }));

    wisp::show(app, state, 0, 0, 18);
    state->wisp.with([](wisp::WispState& w) { w.visible = true; });
    EXPECT_EQ(*app.invoke_wait("answer", "hide_all", json::object()), nullptr);
    app.drain();
    EXPECT_FALSE(record().visible);
    EXPECT_FALSE(window()->visible);
    EXPECT_FALSE(app.record("answer")->visible);
    std::lock_guard lock(state->overlays->monitor.mutex);
    EXPECT_FALSE(state->overlays->monitor.installed);
}

// The window never gets smaller than 40 x 40; a smaller content is all of it that is drawn and
// hovered, so that no band of the window shows around it. The part is given with the size it is of,
// so that it is not taken for a part of the window's size before the resize.
TEST_F(Wisp, ResizeDrawsOnlyTheContent)
{
    struct Row {
        char const* name;
        json box;
        double width, height;
        platform::VisiblePart part;
    };
    Row const rows[] = {
        { "one line", { { "height", 24 }, { "width", 47 } }, 47, 40, { 0, 0, 1, 24 / 40.0, 0, "", 47, 40 } },
        { "narrower than the least width", { { "height", 24 }, { "width", 20 } }, 40, 40, { 0, 0, 0.5, 24 / 40.0, 0, "", 40, 40 } },
        { "a bubble: its radius and colour, the radius at most half its height",
            { { "height", 10 }, { "width", 100 }, { "radius", 8 }, { "background", "rgb(18, 20, 25)" } }, 100, 40,
            { 0, 0, 1, 10 / 40.0, 5 / 100.0, "rgb(18, 20, 25)", 100, 40 } },
        { "taller than the window may be: the whole window, scrolled", { { "height", 5000 }, { "width", 300 } }, 300, 700, { 0, 0, 1, 1, 0, "", 300, 700 } },
        { "no width: the full width", { { "height", 60.2 } }, 640, 60.2, { 0, 0, 1, 1, 0, "", 640, 60.2 } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(*app.invoke_wait("wisp", "wisp_resize", row.box), nullptr);
        app.drain();
        EXPECT_DOUBLE_EQ(window()->size.width, row.width);
        EXPECT_DOUBLE_EQ(window()->size.height, row.height);
        EXPECT_EQ(state->overlays->parts.get("wisp"), row.part);
    }
}

// The page's size report places the window from its anchor: a notice near an edge of the monitor (the
// headless one is 1920 x 1080) is drawn wholly on it, while a wisp at a caret keeps to its caret.
TEST_F(Wisp, ANoticeNearTheMonitorsEdgeIsDrawnOnTheMonitor)
{
    struct Row {
        char const* name;
        bool at_caret;
        double x, y;
        double placed_x, placed_y;
    };
    Row const rows[] = {
        { "a notice at the pointer in the bottom-right corner", false, 1910, 1070, 1920 - 302, 1080 - 40 },
        { "a notice at the pointer by the right edge", false, 1900, 500, 1920 - 302, 500 },
        { "a notice well inside the monitor", false, 600, 500, 600, 500 },
        { "a wisp at a caret in the corner", true, 1910, 1070, 1910, 1070 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fakes.pointer->set_location(platform::Point { row.x, row.y });
        if (row.at_caret) {
            anchored("x", 1, "return a + b");
            wisp::show(app, state, row.x, row.y, 18);
        } else {
            wisp::show_hint(app, state, "Think mode on — answers take a few seconds longer.", 3s);
        }
        app.drain();
        EXPECT_EQ(*app.invoke_wait("wisp", "wisp_resize", json { { "height", 26 }, { "width", 302 } }), nullptr);
        app.drain();
        EXPECT_EQ(window()->position.x, row.placed_x);
        EXPECT_EQ(window()->position.y, row.placed_y);
        wisp::hide(app, state);
    }
}

TEST_F(Wisp, ResizeWithoutTheWindowAnswersNull)
{
    ASSERT_TRUE(app.window("wisp")->close());
    app.drain();
    EXPECT_EQ(*app.invoke_wait("wisp", "wisp_resize", json { { "height", 100 } }), nullptr);
}

}
