// The whole application under a flood of recognition results: the real lumenfold under X, playing the
// recorded interview against the fake relay executable, whose speech socket sends interim results as
// fast as the application reads them (up to 12,700 a second, every 100th final) for 20 s. The memory of
// the application and of its web process is read from /proc before the flood and all along until the
// application has handled the line sent after it; what either keeps per result, or results waiting in a
// queue, would show as growth of their anonymous memory (their heaps). Resident size is shown beside it
// but not judged: on a machine short of memory the kernel drops the clean pages of mapped libraries from
// an idle process and the flood reads them back in, which is no growth of ours.
#include "harness.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

using e2e::Child;
using e2e::json;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A long hypothesis, as a long utterance gives, with a word list to match: each result costs the
// application far more to handle than the relay to send, so the relay can outpace it.
constexpr char k_flood_text[] = "and then we moved the billing service to the new database one customer at a time while the old one "
                                "kept taking writes so that we could compare both sides every night and switch back within minutes "
                                "if anything looked wrong which in the end we never needed but it gave the whole team the confidence "
                                "to keep going";
constexpr char k_last_line[] = "That is all the flood had to say.";
// After the recording's first question (6 s in) has been answered, with a few seconds for the page to
// settle before the flood.
constexpr int k_flood_after_ms = 14000;
constexpr int k_flood_ms = 20000;

// What a process holds: resident, private (resident in no other process) and anonymous (heaps and
// stacks, no mapped file) kibibytes.
struct Memory {
    long rss { 0 };
    long priv { 0 };
    long anon { 0 };
};

Memory memory_of(pid_t pid)
{
    Memory m;
    std::istringstream in(test_support::proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        if (!(fields >> key >> kib))
            continue;
        if (key == "Rss:")
            m.rss = kib;
        else if (key == "Anonymous:")
            m.anon = kib;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            m.priv += kib;
    }
    return m;
}

struct Proc {
    pid_t pid;
    pid_t parent;
    std::string name;
};

std::vector<Proc> processes()
{
    std::vector<Proc> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = test_support::proc_text(entry.path() / "stat");
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state != "Z")
            out.push_back({ pid_t(std::stol(name)), parent, stat.substr(open + 1, close - open - 1) });
    }
    return out;
}

// The application started by this test, and the web processes below it (WebKit may start them through
// a helper of its own).
struct Tree {
    pid_t app { -1 };
    std::vector<pid_t> web;
};

Tree tree()
{
    Tree t;
    auto all = processes();
    for (auto const& p : all) {
        if (p.parent == getpid() && p.name == "lumenfold")
            t.app = p.pid;
    }
    std::map<pid_t, pid_t> parents;
    for (auto const& p : all)
        parents[p.pid] = p.parent;
    for (auto const& p : all) {
        if (!p.name.starts_with("WebKitWebProces"))
            continue;
        for (pid_t up = parents[p.pid]; up > 1; up = parents[up]) {
            if (up == t.app) {
                t.web.push_back(p.pid);
                break;
            }
        }
    }
    return t;
}

struct Reading {
    Memory app;
    Memory web;
};

Reading read_tree(Tree const& t)
{
    Reading r;
    r.app = memory_of(t.app);
    for (pid_t p : t.web) {
        auto m = memory_of(p);
        r.web.rss += m.rss;
        r.web.priv += m.priv;
        r.web.anon += m.anon;
    }
    return r;
}

Reading highest(Reading a, Reading const& b)
{
    a.app.rss = std::max(a.app.rss, b.app.rss);
    a.app.priv = std::max(a.app.priv, b.app.priv);
    a.app.anon = std::max(a.app.anon, b.app.anon);
    a.web.rss = std::max(a.web.rss, b.web.rss);
    a.web.priv = std::max(a.web.priv, b.web.priv);
    a.web.anon = std::max(a.web.anon, b.web.anon);
    return a;
}

// Each figure taken alone over the readings: `pick` gets its values sorted.
template<class Pick>
Reading each_figure(std::vector<Reading> const& readings, Pick pick)
{
    auto of = [&](long Memory::*field, Memory Reading::*process) {
        std::vector<long> values;
        for (auto const& r : readings)
            values.push_back(r.*process.*field);
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : pick(values);
    };
    Reading m;
    m.app = { of(&Memory::rss, &Reading::app), of(&Memory::priv, &Reading::app), of(&Memory::anon, &Reading::app) };
    m.web = { of(&Memory::rss, &Reading::web), of(&Memory::priv, &Reading::web), of(&Memory::anon, &Reading::web) };
    return m;
}

// A reading taken in a spike (a paint, a collection due but not yet run) moves the median no more than
// one taken after it.
Reading median(std::vector<Reading> const& readings)
{
    return each_figure(readings, [](std::vector<long> const& v) { return v[v.size() / 2]; });
}

// What a process comes back down to between collections; what it keeps it never drops below.
Reading lowest(std::vector<Reading> const& readings)
{
    return each_figure(readings, [](std::vector<long> const& v) { return v.front(); });
}

// The last quarter of the readings (at least one): the state they came to.
std::vector<Reading> last_quarter(std::vector<Reading> const& readings)
{
    std::size_t const n = std::max<std::size_t>(readings.size() / 4, 1);
    return std::vector<Reading>(readings.end() - std::ptrdiff_t(std::min(n, readings.size())), readings.end());
}

long mib(long kib) { return kib / 1024; }

std::string describe(Memory const& m)
{
    return std::to_string(mib(m.anon)) + " MiB anonymous (" + std::to_string(mib(m.rss)) + " resident, " + std::to_string(mib(m.priv)) + " private)";
}

std::string describe(Reading const& r) { return "application " + describe(r.app) + ", web process " + describe(r.web); }

// How many flood lines the journal holds, and whether the line sent after the flood is among them.
struct Heard {
    int flood_lines { 0 };
    bool last { false };
};

Heard heard(fs::path const& journal)
{
    Heard h;
    for (auto const& r : e2e::records_of(journal, "transcript_final")) {
        auto text = r.value("text", "");
        h.flood_lines += text.find(k_flood_text) != std::string::npos;
        h.last = h.last || text.find(k_last_line) != std::string::npos;
    }
    return h;
}

// The relay's script: the recording's own results and answers, the flood, and one line after it.
json relay_script()
{
    json script = json::parse(e2e::read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "text", "A short answer." }, { "chunk_delay_ms", 10 } } } };
    script["stt_options"] = { { "flood",
        { { "per_second", 12700 }, { "after_ms", k_flood_after_ms }, { "for_ms", k_flood_ms }, { "text", k_flood_text }, { "final_every", 100 } } } };
    script["stt"].push_back({ { "after_ms", k_flood_after_ms + k_flood_ms + 500 }, { "text", k_last_line }, { "is_final", true }, { "speech_final", true } });
    return script;
}

// Polls every 200 ms until the condition holds or the limit passes; `each` sees every round.
template<class Done, class Each>
bool poll_until(Done done, Each each, std::chrono::milliseconds limit)
{
    auto const end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        each();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(200ms);
    }
}

}

TEST(FloodE2E, TheApplicationAndItsWebProcessStayLevelThroughAFloodOfResults)
{
    e2e::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path home = tmp.path() / "home";
    fs::create_directories(data);
    fs::create_directories(home);
    std::string token = e2e::random_hex(16);
    std::ofstream(tmp.path() / "relay.json") << relay_script().dump();

    Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string(), "--quiet" }, e2e::base_env(),
        tmp.path() / "relay.err");
    ASSERT_TRUE(relay.started());
    auto ready = relay.first_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
    std::string base = "http://" + ready->substr(std::string("listening on ").size());

    auto env = e2e::base_env();
    for (std::string kv : { "LUMENFOLD_DATA_DIR=" + data.string(), "HOME=" + home.string(), "LUMENFOLD_ENV=" + (tmp.path() / "none.env").string(),
             "PROXY_BASE=" + base, "PROXY_TOKEN=" + token, "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string(),
             std::string("LUMENFOLD_AUTOFIXTURE=1"), std::string("LUMENFOLD_FIXTURE_LOOP=1") })
        env.push_back(kv);
    Child app({ LUMENFOLD_EXE }, env, tmp.path() / "lumenfold.err");
    ASSERT_TRUE(app.started());
    fs::path journal = data / "session.jsonl";

    // Before: the first question has been answered on the card, and the flood is yet to come.
    Tree procs;
    ASSERT_TRUE(poll_until([&] { return !procs.web.empty() && !e2e::records_of(journal, "answer_done").empty(); }, [&] { procs = tree(); }, 90s))
        << "the first question was not answered\n" << app.err();
    bool const early = heard(journal).flood_lines > 0;
    // Settled figures before the flood: the median of the last quarter of the readings until it is
    // heard, as the page's own warm-up (its script heap, its first paints) falls into the first of these
    // seconds on a loaded machine.
    std::vector<Reading> settling;
    poll_until([&] { return heard(journal).flood_lines > 0; }, [&] { settling.push_back(read_tree(procs)); }, 60s);
    ASSERT_FALSE(settling.empty());
    Reading before = median(last_quarter(settling));
    ASSERT_GT(before.app.anon, 0);
    ASSERT_GT(before.web.anon, 0);

    // Until the line after the flood is handled: every reading on the way, and the highest.
    std::vector<Reading> during;
    Reading peak = before;
    Heard end;
    bool over = poll_until([&] { return end.last; },
        [&] {
            end = heard(journal);
            during.push_back(read_tree(procs));
            peak = highest(peak, during.back());
        },
        120s);
    ASSERT_FALSE(during.empty());
    ASSERT_TRUE(over) << "the line after the flood was not heard\n" << app.err();

    // Results waiting in a queue, or a page that paints every one, moved the application by 40 MiB and
    // the web process by 60 or more over the 20 s; a level run moves either by a few MiB, and by more for
    // a while where a loaded machine leaves a collector behind. Half the fault's growth is the bound.
    constexpr long k_app_fault = 40 * 1024;
    constexpr long k_web_fault = 60 * 1024;
    auto above_bound = [&](Reading const& r) {
        return r.app.anon - before.app.anon >= k_app_fault / 2 || r.web.anon - before.web.anon >= k_web_fault / 2;
    };
    // Where the flood has brought each process: the lowest reading of its last quarter, when what piles
    // up has piled up for fifteen seconds and more. A heap whose collector the machine has left behind
    // comes back down, if not yet then in the seconds after the flood, which are read while it has not;
    // what a process keeps of the flood it never gives back.
    std::vector<Reading> level = last_quarter(during);
    Reading flooded = lowest(level);
    std::size_t const read_in_flood = level.size();
    if (above_bound(flooded)) {
        poll_until([&] { return !above_bound(flooded); },
            [&] {
                level.push_back(read_tree(procs));
                flooded = lowest(level);
            },
            20s);
    }
    std::cout << "flood: " << end.flood_lines << " lines heard" << (early ? " (it began before the first reading)" : "") << "\n  before:    " << describe(before)
              << "\n  flooded:   " << describe(flooded) << " (the lowest of " << read_in_flood << " readings at its end and " << level.size() - read_in_flood
              << " after it)\n  highest:   " << describe(peak) << "\n  last:      " << describe(level.back()) << std::endl;
    EXPECT_LT(flooded.app.anon - before.app.anon, k_app_fault / 2)
        << "the application grew under the flood: " << describe(before.app) << " before, " << describe(flooded.app) << " at least at the end";
    EXPECT_LT(flooded.web.anon - before.web.anon, k_web_fault / 2)
        << "the web process grew under the flood: " << describe(before.web) << " before, " << describe(flooded.web) << " at least at the end";

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait(60s)) << app.err();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(10s), 0);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "flood end-to-end run");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
