// The application as a process: started against a private data directory under X, ended by a signal,
// by the loss of its display or by the self-check, with the report, the journal's clean mark, the
// session's folder and the exit status checked from outside.
#include "harness.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

using e2e::read_journal;
using e2e::read_text;

// How a run takes hang-ups: as a program started from a terminal does, or ignored (`nohup`).
enum class HangUps { Default, Ignored };
// The run's process group: the test's, or one of its own, as a terminal's shell gives each job.
enum class Group { Inherited, Own };

// One run of lumenfold with its own data directory and home; stderr goes to a file. The extra
// environment overrides what the test process has; with a user id the run is that user's, and with a
// set of CPUs it runs on those alone.
class App {
public:
    App(fs::path root, std::vector<std::string> extra_env, std::optional<uid_t> user = std::nullopt, HangUps hang_ups = HangUps::Default,
        Group group = Group::Inherited, std::optional<cpu_set_t> cpus = std::nullopt)
        : m_root(std::move(root))
    {
        fs::create_directories(data());
        auto key = [](std::string const& kv) { return kv.substr(0, kv.find('=') + 1); };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // The run decides its own switches and folders.
            if (kv.rfind("LUMENFOLD_", 0) == 0 || kv.rfind("HOME=", 0) == 0)
                continue;
            if (std::any_of(extra_env.begin(), extra_env.end(), [&](std::string const& x) { return key(x) == key(kv); }))
                continue;
            env.push_back(kv);
        }
        env.push_back("LUMENFOLD_DATA_DIR=" + data().string());
        env.push_back("HOME=" + (m_root / "home").string());
        env.push_back("LUMENFOLD_ENV=" + (m_root / "none.env").string());
        for (auto& kv : extra_env)
            env.push_back(kv);
        std::vector<char*> envp;
        for (auto& kv : env)
            envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::string exe = LUMENFOLD_EXE;
        char* argv[] = { exe.data(), nullptr };
        std::string err = stderr_path().string();

        // Everything the child needs is made before the fork: it only opens, drops rights and execs.
        m_pid = ::fork();
        if (m_pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 2) < 0)
                ::_exit(126);
            if (group == Group::Own && ::setpgid(0, 0) != 0)
                ::_exit(126);
            if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0)
                ::_exit(126);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0))
                ::_exit(126);
            // As from a user's shell, whatever the test's runner ignored.
            std::signal(SIGXFSZ, SIG_DFL);
            std::signal(SIGHUP, hang_ups == HangUps::Ignored ? SIG_IGN : SIG_DFL);
            ::execve(exe.c_str(), argv, envp.data());
            ::_exit(127);
        }
        // Made here too, so that the group is there whichever of the two runs first.
        if (m_pid > 0 && group == Group::Own)
            (void)::setpgid(m_pid, m_pid);
    }
    ~App()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    fs::path data() const { return m_root / "data"; }
    fs::path stderr_path() const { return m_root / "stderr.txt"; }
    std::string err() const { return read_text(stderr_path()); }
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void signal(int sig) { ::kill(m_pid, sig); }
    // To every process of the run's own group, as a terminal's Ctrl+C is.
    void signal_group(int sig) { ::kill(-m_pid, sig); }

    // The exit status, or nullopt when it did not end in time (it is killed then).
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Waits for the setup hook's summary line, the last thing it prints.
    bool wait_ready(std::chrono::milliseconds limit)
    {
        return e2e::eventually([&] { return err().find("[lumenfold] models live=") != std::string::npos; }, limit);
    }

private:
    fs::path m_root;
    pid_t m_pid { -1 };
    std::optional<int> m_status;
};

// The children of a run whose program is named so ("WebKitWebProcess": the pages' processes; "WebKit":
// every process of the web view).
std::vector<pid_t> children_named(pid_t app, std::string const& name)
{
    std::vector<pid_t> out;
    for (pid_t child : test_support::children_of(app)) {
        if (test_support::proc_text(fs::path("/proc") / std::to_string(child) / "cmdline").find(name) != std::string::npos)
            out.push_back(child);
    }
    return out;
}

std::vector<pid_t> page_processes(pid_t app) { return children_named(app, "WebKitWebProcess"); }

// Whether a process has ended: gone, or dead and not yet reaped by its parent.
bool ended(pid_t pid)
{
    std::string stat = test_support::proc_text(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 1, 3) == " Z ";
}

// One of the signal masks of a process's status file ("SigBlk", "SigIgn", "SigCgt"); nullopt when it is gone.
std::optional<unsigned long long> signal_mask(pid_t pid, std::string const& name)
{
    std::istringstream status(test_support::proc_text(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    return std::nullopt;
}

// The signals a process holds blocked; nullopt when it is gone.
std::optional<unsigned long long> blocked_signals(pid_t pid) { return signal_mask(pid, "SigBlk"); }

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

bool holds_lock(fs::path const& lock_file)
{
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}

// The relay stand-in playing the fixture recording's own recognition results.
json relay_script()
{
    json script = json::parse(read_text(fs::path(FIXTURES_DIR) / "mock_interview.transcript.json"));
    script["llm"] = { { "*", { { "text", "An answer." }, { "tokens_per_chunk", 3 }, { "chunk_delay_ms", 10 } } } };
    return script;
}

// Two CPUs this test may use (the last two it is allowed; one when it has only one): a run and its
// load share them.
cpu_set_t two_cpus()
{
    cpu_set_t allowed;
    cpu_set_t two;
    CPU_ZERO(&allowed);
    CPU_ZERO(&two);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return two;
    int taken = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 2; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    return two;
}

// Keeps the CPUs busy, as a video call keeps a laptop's: a busy loop per CPU, in processes of their own
// on those CPUs, which end with the object or with the test.
class CpuLoad {
public:
    explicit CpuLoad(cpu_set_t const& cpus)
    {
        pid_t const test = ::getpid();
        for (int i = 0; i < CPU_COUNT(&cpus); ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test || ::sched_setaffinity(0, sizeof cpus, &cpus) != 0)
                    ::_exit(126);
                volatile unsigned long spins = 0;
                for (;;)
                    spins = spins + 1;
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~CpuLoad()
    {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    CpuLoad(CpuLoad const&) = delete;
    CpuLoad& operator=(CpuLoad const&) = delete;

    std::size_t size() const { return m_pids.size(); }

private:
    std::vector<pid_t> m_pids;
};

class CoreE2E : public ::testing::Test {
protected:
    e2e::TempDir tmp;
};

}

TEST_F(CoreE2E, SigtermAndSigintEndTheRunInOrder)
{
    for (int sig : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(sig);
        fs::path root = tmp.path() / std::to_string(sig);
        App app(root, {});
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(app.wait_ready(60s)) << app.err();
        app.signal(sig);
        auto status = app.wait(30s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();

        json report = json::parse(read_text(app.data() / "selfcheck.json"), nullptr, false);
        ASSERT_TRUE(report.is_object()) << app.err();
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["shutdown"], true);
        EXPECT_EQ(report["windowCount"], 2);
        EXPECT_EQ(report["overlay"]["answer"]["visible"], true);
        EXPECT_EQ(report["overlay"]["wisp"]["visible"], false);
        EXPECT_EQ(report["journalEnabled"], true);
        EXPECT_TRUE(report["health"]["rssMb"].is_number_unsigned());

        auto journal = read_journal(app.data() / "session.jsonl");
        ASSERT_GE(journal.size(), 2u);
        EXPECT_EQ(journal.front()["kind"], "session_start");
        EXPECT_EQ(journal.back()["kind"], "shutdown");
        EXPECT_EQ(journal.back()["reason"], "signal");
    }
}

TEST_F(CoreE2E, NoHelperOutlivesTheRun)
{
    // A capture helper that hangs, run by the start-up's permission check; each of its processes writes
    // its pid down first. An orderly stop ends its whole group: this one leaves its sleep to a child of
    // its own. A kill -9 or a crash gives the program no say: the helper's parent-death signal ends it.
    struct Case {
        int sig;
        std::string hang;
        std::size_t processes;
        int status;
    };
    std::vector<Case> const cases {
        { SIGTERM, "sh -c 'echo $$ >> \"$0\"; exec sleep 100001' \"$PIDS\"\nexit 0", 2, 0 },
        { SIGKILL, "exec sleep 100001", 1, 128 + SIGKILL },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sig);
        fs::path root = tmp.path() / ("helpers-" + std::to_string(c.sig));
        fs::path pids = root / "helper-pids";
        fs::path helper = root / "hanging-helper";
        fs::create_directories(root);
        std::ofstream(helper) << "#!/bin/sh\nPIDS='" << pids.string() << "'\necho $$ >> \"$PIDS\"\n" << c.hang << "\n";
        fs::permissions(helper, fs::perms::owner_all);
        auto logged = [&] {
            std::vector<int> out;
            std::istringstream lines(read_text(pids));
            for (std::string line; std::getline(lines, line);)
                out.push_back(std::stoi(line));
            return out;
        };

        App app(root, { "LUMENFOLD_AUDIO_HELPER=" + helper.string() });
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(app.wait_ready(60s)) << app.err();
        ASSERT_TRUE(e2e::eventually([&] { return logged().size() >= c.processes; }, 60s)) << app.err();
        app.signal(c.sig);
        auto status = app.wait(30s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, c.status) << app.err();
        for (int pid : logged())
            EXPECT_TRUE(e2e::eventually([&] { return !test_support::process_running(pid); }, 10s)) << pid << " outlived the program";
    }
}

TEST_F(CoreE2E, TheSelfCheckReplaysAnUncleanRunAndEndsItself)
{
    fs::path root = tmp.path() / "selfcheck";
    fs::create_directories(root / "data");
    // A previous run that died after hearing two lines and answering a question.
    std::ofstream(root / "data" / "session.jsonl")
        << R"({"kind":"session_start","ts":1})" "\n"
        << R"({"kind":"transcript_final","text":"Tell me about yourself.","ts":2})" "\n"
        << R"({"kind":"question","text":"Tell me about yourself.","ts":3})" "\n"
        << R"({"kind":"transcript_final","text":"And your last project?","ts":4})" "\n";
    App app(root, { "LUMENFOLD_SELFCHECK=1", "LUMENFOLD_SELFCHECK_DELAY_MS=1500", "LUMENFOLD_DIAG=1" });
    ASSERT_TRUE(app.started());
    auto status = app.wait(90s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();

    json report = json::parse(read_text(app.data() / "selfcheck.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << app.err();
    EXPECT_EQ(report["ok"], true);
    EXPECT_FALSE(report.contains("shutdown"));
    EXPECT_EQ(report["recoveredSessions"], 1);
    EXPECT_EQ(report["transcript"], json::array({ "Tell me about yourself.", "And your last project?" }));
    EXPECT_EQ(report["hotkeyConflictDetected"], false);
    EXPECT_TRUE(report["caret"].is_object());
    EXPECT_TRUE(report["wisp"].contains("gen"));

    auto journal = read_journal(app.data() / "session.jsonl");
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal.front()["kind"], "recovered_unclean");
    EXPECT_EQ(journal.back()["reason"], "selfcheck");
    std::size_t restored = 0;
    for (auto const& r : journal)
        restored += r.value("restored", false);
    EXPECT_EQ(restored, 2u);
    EXPECT_FALSE(fs::exists(app.data() / "session.prev.jsonl"));

    // Diagnostics were on: "init" and "start" lead the log, private to the user.
    // (A shortcut another test's instance holds on a shared display is recorded as it fails; skip those.)
    std::ifstream diag(app.data() / "diag.jsonl");
    std::string first, second;
    auto next_line = [&](std::string& line) {
        while (std::getline(diag, line) && json::parse(line, nullptr, false).value("kind", "").rfind("hotkey", 0) == 0) { }
    };
    next_line(first);
    next_line(second);
    EXPECT_EQ(json::parse(first, nullptr, false).value("kind", ""), "init");
    EXPECT_EQ(json::parse(second, nullptr, false).value("kind", ""), "start");
    EXPECT_EQ(fs::status(app.data() / "diag.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The summary line is the last line the setup hook prints.
    EXPECT_NE(app.err().find("[lumenfold] models live="), std::string::npos);
}

TEST_F(CoreE2E, AHangUpOrALostDisplaySavesTheRunningSessionAndEndsInOrder)
{
    std::string token = e2e::random_hex(16);
    std::ofstream(tmp.path() / "relay.json") << relay_script().dump();
    e2e::Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string() }, e2e::base_env(),
        tmp.path() / "relay.err");
    ASSERT_TRUE(relay.started());
    auto ready = relay.first_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
    std::string base = "http://" + ready->substr(std::string("listening on ").size());

    // The third run was started with hang-ups ignored (`nohup lumenfold &`): a hang-up leaves it running,
    // and the loss of its display still ends it in order.
    struct Case {
        std::string name;
        HangUps hang_ups;
        bool display_gone;
    };
    std::vector<Case> const cases { { "hang-up", HangUps::Default, false }, { "display-gone", HangUps::Default, true },
        { "nohup", HangUps::Ignored, true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run has a display of its own, which the display's cases take away.
        e2e::XServer x;
        ASSERT_TRUE(x.started());
        App app(tmp.path() / c.name,
            { "DISPLAY=" + x.name(), "PROXY_BASE=" + base, "PROXY_TOKEN=" + token, "LUMENFOLD_AUTOFIXTURE=1",
                "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() },
            std::nullopt, c.hang_ups);
        ASSERT_TRUE(app.started());
        fs::path journal = app.data() / "session.jsonl";
        // The session has heard its first line.
        ASSERT_TRUE(e2e::eventually([&] { return !e2e::records_of(journal, "transcript_final").empty() || app.wait(0ms); }, 90s)) << app.err();
        ASSERT_TRUE(app.wait_ready(0ms)) << app.err();
        std::string heard = e2e::records_of(journal, "transcript_final").at(0)["text"];

        // The pages' processes (and any other child) can be stopped like any other: none keeps the stop
        // signals blocked once started. WebKit's network process starts with them blocked, as every
        // process of the web view does, and loads nothing of ours that would take them back: it ends
        // with the program (checked below).
        auto children = test_support::children_of(app.pid());
        EXPECT_FALSE(children.empty());
        auto network = children_named(app.pid(), "WebKitNetworkProcess");
        for (int child : children) {
            unsigned long long stop_mask = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
            if (std::find(network.begin(), network.end(), child) != network.end())
                continue;
            if (auto blocked = blocked_signals(child)) {
                EXPECT_EQ(*blocked & stop_mask, 0u) << test_support::proc_text(fs::path("/proc") / std::to_string(child) / "cmdline");
            }
        }

        if (c.hang_ups == HangUps::Ignored) {
            // Still ignored once set-up is done, and a hang-up changes nothing: the session hears on.
            auto ignored = signal_mask(app.pid(), "SigIgn");
            ASSERT_TRUE(ignored);
            EXPECT_NE(*ignored & bit(SIGHUP), 0u) << "SIGHUP is taken over";
            app.signal(SIGHUP);
            auto running = [&] { return test_support::process_running(app.pid()); };
            ASSERT_TRUE(e2e::eventually([&] { return e2e::records_of(journal, "transcript_final").size() >= 2 || !running(); }, 90s))
                << app.err();
            ASSERT_TRUE(running()) << "a hang-up ended a run that ignores them\n" << app.err();
            EXPECT_TRUE(e2e::records_of(journal, "shutdown").empty());
        }
        if (c.display_gone)
            x.kill();
        else
            app.signal(SIGHUP);
        auto status = app.wait(30s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();

        // The session's folder holds what was heard, then the stop mark; the lock went with the process.
        auto records = read_journal(journal);
        auto finished = e2e::records_of(records, "session.finish");
        ASSERT_EQ(finished.size(), 1u) << app.err();
        fs::path folder = finished[0]["dir"].get<std::string>();
        EXPECT_NE(read_text(folder / "transcript.md").find(heard), std::string::npos) << read_text(folder / "transcript.md");
        EXPECT_FALSE(fs::exists(folder / ".incomplete"));
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["kind"], "shutdown");
        EXPECT_EQ(records.back()["reason"], "signal");
        EXPECT_EQ(json::parse(read_text(app.data() / "selfcheck.json"), nullptr, false).value("shutdown", false), true);
        EXPECT_FALSE(holds_lock(app.data() / "instance.lock"));
        for (pid_t pid : network)
            EXPECT_TRUE(e2e::eventually([&] { return ended(pid); }, 30s)) << "the network process outlived the run";
        if (c.display_gone) {
            EXPECT_NE(app.err().find("the connection to the display was lost"), std::string::npos) << app.err();
        }
    }
}

TEST_F(CoreE2E, ACtrlCToTheWholeGroupDuringASessionTellsOfNoCrashedPage)
{
    std::string token = e2e::random_hex(16);
    std::ofstream(tmp.path() / "relay.json") << relay_script().dump();
    e2e::Child relay({ FAKE_RELAY_EXE, "--port", "0", "--token", token, "--script", (tmp.path() / "relay.json").string() }, e2e::base_env(),
        tmp.path() / "relay.err");
    ASSERT_TRUE(relay.started());
    auto ready = relay.first_line(20s);
    ASSERT_TRUE(ready && ready->starts_with("listening on 127.0.0.1:")) << relay.err();
    std::string base = "http://" + ready->substr(std::string("listening on ").size());

    // A terminal's Ctrl+C reaches every process of the program's group at once, the pages' processes
    // among them, which end of it. However those ends and the program's stop fall, the stop says
    // nothing of a crashed page and reloads nothing. The held runs are a loaded machine's worst turn:
    // the program gets no time until its pages' processes have ended, so it hears of them before it
    // has begun to save the session.
    enum class Timing { AsItComes, ProgramHeld };
    std::vector<Timing> const rounds { Timing::AsItComes, Timing::ProgramHeld, Timing::AsItComes, Timing::ProgramHeld };
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE(round);
        Timing timing = rounds[round];
        App app(tmp.path() / ("ctrl-c-" + std::to_string(round)),
            { "PROXY_BASE=" + base, "PROXY_TOKEN=" + token, "LUMENFOLD_AUTOFIXTURE=1",
                "LUMENFOLD_FIXTURE=" + (fs::path(FIXTURES_DIR) / "mock_interview.wav").string() },
            std::nullopt, HangUps::Default, Group::Own);
        ASSERT_TRUE(app.started());
        fs::path journal = app.data() / "session.jsonl";
        // The session has heard its first line.
        ASSERT_TRUE(e2e::eventually([&] { return !e2e::records_of(journal, "transcript_final").empty() || app.wait(0ms); }, 90s)) << app.err();
        ASSERT_TRUE(app.wait_ready(0ms)) << app.err();
        auto pages = page_processes(app.pid());
        ASSERT_FALSE(pages.empty());

        if (timing == Timing::ProgramHeld) {
            app.signal(SIGSTOP);
            app.signal_group(SIGINT);
            for (pid_t page : pages)
                EXPECT_TRUE(e2e::eventually([&] { return ended(page); }, 30s)) << "page process " << page << " outlived a Ctrl+C";
            app.signal(SIGCONT);
        } else {
            app.signal_group(SIGINT);
        }
        auto status = app.wait(30s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();
        EXPECT_EQ(app.err().find("web process"), std::string::npos) << app.err();
        // The stop saved the session and marked the journal clean.
        auto records = read_journal(journal);
        EXPECT_EQ(e2e::records_of(records, "session.finish").size(), 1u) << app.err();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["kind"], "shutdown");
        EXPECT_EQ(records.back()["reason"], "signal");
    }
}

TEST_F(CoreE2E, CtrlCWhileTheWebViewStartsItsProcessesOnBusyCoresEndsTheRunInOrder)
{
    // A terminal's Ctrl+C reaches every process of the program's group, the web view's among them; one
    // that is still being started must not take the program down with it (WebKit's launcher aborts when
    // a process it starts dies before saying its process id). Each run shares two CPUs with a busy loop
    // per CPU, so that a process's start takes its time, and its Ctrl+C comes at a moment of the start:
    // as the web view's first or second process appears, or once set-up is done.
    enum class Moment { FirstWebViewProcess, SecondWebViewProcess, SetUpDone };
    cpu_set_t const cpus = two_cpus();
    CpuLoad load(cpus);
    ASSERT_EQ(load.size(), std::size_t(CPU_COUNT(&cpus)));
    for (Moment moment : { Moment::FirstWebViewProcess, Moment::SecondWebViewProcess, Moment::SetUpDone }) {
        SCOPED_TRACE(int(moment));
        App app(tmp.path() / ("busy-" + std::to_string(int(moment))), {}, std::nullopt, HangUps::Default, Group::Own, cpus);
        ASSERT_TRUE(app.started());
        std::set<pid_t> web_view;
        auto reached = [&] {
            for (pid_t pid : children_named(app.pid(), "WebKit"))
                web_view.insert(pid);
            switch (moment) {
            case Moment::FirstWebViewProcess:
                return !web_view.empty();
            case Moment::SecondWebViewProcess:
                return web_view.size() >= 2;
            case Moment::SetUpDone:
                return app.wait_ready(0ms);
            }
            return false;
        };
        ASSERT_TRUE(e2e::eventually([&] { return reached() || ended(app.pid()); }, 180s)) << app.err();
        app.signal_group(SIGINT);
        auto status = app.wait(120s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();
        // No page is said to have crashed, nor reloaded.
        EXPECT_EQ(app.err().find("web process"), std::string::npos) << app.err();
        auto records = read_journal(app.data() / "session.jsonl");
        ASSERT_FALSE(records.empty()) << app.err();
        EXPECT_EQ(records.back()["kind"], "shutdown") << app.err();
        EXPECT_EQ(records.back()["reason"], "signal");
        // The web view's processes go with the program, whenever the Ctrl+C reached them.
        for (pid_t pid : web_view)
            EXPECT_TRUE(e2e::eventually([&] { return ended(pid); }, 30s)) << "web view process " << pid << " outlived the run";
    }
}

TEST_F(CoreE2E, AStopSignalAsSoonAsTheJournalIsOpenEndsTheStartInOrder)
{
    fs::path root = tmp.path() / "early";
    {
        App app(root, {});
        ASSERT_TRUE(app.started());
        fs::path journal = app.data() / "session.jsonl";
        // The first moment a stop matters: the journal says this run has started.
        ASSERT_TRUE(e2e::eventually([&] { return !e2e::records_of(journal, "session_start").empty() || app.wait(0ms); }, 60s)) << app.err();
        app.signal(SIGTERM);
        auto status = app.wait(60s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, 0) << app.err();
        auto records = read_journal(journal);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back()["kind"], "shutdown") << app.err();
    }
    // The next start finds a clean end, not an interrupted run.
    App next(root, { "LUMENFOLD_SELFCHECK=1", "LUMENFOLD_SELFCHECK_DELAY_MS=0" });
    ASSERT_TRUE(next.started());
    auto status = next.wait(90s);
    ASSERT_TRUE(status) << next.err();
    EXPECT_EQ(*status, 0) << next.err();
    auto records = read_journal(next.data() / "session.jsonl");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front()["kind"], "session_start");
    EXPECT_TRUE(e2e::records_of(records, "recovered_unclean").empty());
}

TEST_F(CoreE2E, ADataFolderThisUserCannotWriteIsNamedAndNeverOpenedUp)
{
    // The runs belong to an ordinary user, for whom a folder's rights count (they do not for root).
    uid_t const nobody = 65534;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto mode = [](fs::path const& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    };

    struct Case {
        std::string name;
        uid_t owner;
        unsigned folder_mode;
        int status;
        std::string says;
        unsigned mode_after;
    };
    std::vector<Case> const cases {
        // Another user's folder: nothing can run on it, and it is left as it was.
        { "another-users", 0, 0700, 1, "[lumenfold] fatal: cannot use the data folder ", 0700 },
        // The user's own, made read-only: the run goes on and keeps nothing; the folder loses the rights of
        // others, and gains no write permission.
        { "read-only", nobody, 0555, 0, "is not writable", 0500 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = tmp.path() / c.name;
        fs::create_directories(root / "data");
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        std::ofstream(root / "data" / "selfcheck.json") << "the last report";
        std::ofstream(root / "data" / "context.md") << "my context";
        for (auto const& p : { root / "data" / "selfcheck.json", root / "data" / "context.md" }) {
            ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(p.c_str(), c.folder_mode & 0444), 0);
        }
        ASSERT_EQ(::chown((root / "data").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod((root / "data").c_str(), c.folder_mode), 0);

        App app(root, { "LUMENFOLD_SELFCHECK=1", "LUMENFOLD_SELFCHECK_DELAY_MS=0" }, nobody);
        ASSERT_TRUE(app.started());
        auto status = app.wait(90s);
        ASSERT_TRUE(status) << app.err();
        EXPECT_EQ(*status, c.status) << app.err();
        EXPECT_NE(app.err().find(c.says), std::string::npos) << app.err();
        EXPECT_NE(app.err().find(app.data().string()), std::string::npos) << "the message names the folder: " << app.err();
        EXPECT_EQ(mode(app.data()), c.mode_after) << std::oct << mode(app.data());
        EXPECT_EQ(read_text(app.data() / "selfcheck.json"), "the last report");
        EXPECT_EQ(read_text(app.data() / "context.md"), "my context");
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(580), "core end-to-end runs");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
