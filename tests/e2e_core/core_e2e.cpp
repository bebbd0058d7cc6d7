// The application as a process: started against a private data directory under X, ended by a signal or
// by the self-check, with the report, the journal's clean mark and the exit status checked from outside.
#include "harness.hpp"
#include "test_support/threads.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::json;
using namespace std::chrono_literals;

using e2e::read_journal;
using e2e::read_text;

// One run of lumenfold with its own data directory and home; stderr goes to a file.
class App {
public:
    App(fs::path root, std::vector<std::string> extra_env)
        : m_root(std::move(root))
    {
        fs::create_directories(data());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // The run decides its own switches and folders.
            if (kv.rfind("LUMENFOLD_", 0) == 0 || kv.rfind("HOME=", 0) == 0)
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

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string err = stderr_path().string();
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            m_pid = -1;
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
    void signal(int sig) { ::kill(m_pid, sig); }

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
    // A capture helper that hangs without exec'ing its work, so its sleep is a child of its own; each
    // process writes its pid down first. The start-up's permission check runs it.
    fs::path root = tmp.path() / "helpers";
    fs::path pids = root / "helper-pids";
    fs::path helper = root / "hanging-helper";
    fs::create_directories(root);
    std::ofstream(helper) << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nsh -c 'echo $$ >> \"$0\"; exec sleep 100001' '" << pids.string()
                          << "'\nexit 0\n";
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
    ASSERT_TRUE(e2e::eventually([&] { return logged().size() >= 2; }, 60s)) << app.err();
    app.signal(SIGTERM);
    auto status = app.wait(30s);
    ASSERT_TRUE(status) << app.err();
    EXPECT_EQ(*status, 0) << app.err();
    for (int pid : logged())
        EXPECT_TRUE(e2e::eventually([&] { return !test_support::process_running(pid); }, 10s)) << pid << " outlived the program";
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    e2e::start_deadline(std::chrono::seconds(280), "core end-to-end runs");
    e2e::Display display;
    return RUN_ALL_TESTS();
}
