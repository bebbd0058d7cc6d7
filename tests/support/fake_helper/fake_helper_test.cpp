// Runs lumenfold-fake-audio as a child process, as the application does, and checks what it writes,
// and checks that the mock interview fixture is what the fixture player and the fake relay expect.

#include "test_support/temp_dir.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Spawns the fake audio helper through Child, which uses posix_spawn, polls its stdout and stderr
// pipes into strings, logs the size of each stdout read, and reaps the process with waitpid. run
// wraps one bounded, self-ending run into a Run value. make_wav writes 16 kHz mono 16-bit PCM, and
// parse_wav walks the RIFF chunks back out, so a test can compare the child's stdout with a WAV's
// data chunk byte for byte. base64_decode checks that the shot output is clean base64. The fixture
// tests read the checked-in WAV and transcript without spawning anything.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Bytes per frame: at 32000 bytes per second of 16 kHz mono 16-bit PCM, 640 bytes are 320 samples,
// or 20 ms.
constexpr std::size_t FRAME = 640;
// Catch-all deadline for one run of the fake; nothing here should come near it.
constexpr auto RUN_DEADLINE = 20s;
// Compared with the whole of stderr, so the trailing newline must match too.
const std::string USAGE = "usage: lumenfold-audio [mix|mic|system]\n";

// A missing file gives an empty string rather than an error, and parse_wav then rejects it.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before any child reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The fake as a child process: stdout and stderr piped, stdin from /dev/null, the caller's environment
// without any FAKE_AUDIO_* variable plus the given ones.
class Child {
public:
    // Both pipes are close-on-exec, so only the copies dup2'd onto 1 and 2 reach the child. After
    // the spawn the parent closes its write ends, so its reads see end of file once the child
    // exits. env_strings and argv_strings must outlive posix_spawn because envp and argv point
    // into them.
    Child(const std::vector<std::string>& args, const Env& vars)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdin is /dev/null, so the fake never reads from the test's terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> env_strings;
        // Inherited variables with the 11-character FAKE_AUDIO_ prefix are dropped so the caller's
        // shell cannot change a test. Only the variables in vars are then added.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "FAKE_AUDIO_", 11) != 0)
                env_strings.emplace_back(*e);
        for (const auto& [name, value] : vars)
            env_strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        // argv[0] is FAKE_AUDIO_PATH, the same path that is spawned, and args follow. So run({})
        // passes no mode argument, while {""} passes one empty argument.
        std::vector<std::string> argv_strings {FAKE_AUDIO_PATH};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        // posix_spawn returns its error number rather than setting errno, hence strerror(rc).
        int rc = ::posix_spawn(&m_pid, FAKE_AUDIO_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (rc != 0)
            throw std::runtime_error(std::string("spawn " FAKE_AUDIO_PATH ": ") + std::strerror(rc));
    }

    // Kills and reaps the child unless alive() already reaped it, so a test that stops early
    // leaves neither a running nor a zombie process. Then closes whichever read ends drain has not
    // already closed.
    ~Child()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
        if (m_err >= 0)
            ::close(m_err);
    }

    // Two owners would kill the same pid and close the same descriptors twice.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads both pipes until both reach end of file or the deadline passes; false on the deadline.
    bool read_until_eof(Clock::time_point deadline)
    {
        // The loop ends only when drain has set both descriptors to -1, that is, at end of file or
        // on an error.
        while (m_out >= 0 || m_err >= 0) {
            if (Clock::now() >= deadline)
                return false;
            pump(deadline);
        }
        return true;
    }

    // Reads until the condition holds; false when the deadline passes or both pipes close first.
    template<typename Condition>
    bool read_until(Condition done, Clock::time_point deadline)
    {
        while (!done()) {
            // With both pipes closed nothing more can arrive, so a condition still false then can
            // never become true.
            if (Clock::now() >= deadline || (m_out < 0 && m_err < 0))
                return false;
            pump(deadline);
        }
        return true;
    }

    // Drains for the whole span so output written during it is captured. If both pipes close early
    // it sleeps out the remainder, so a later alive() check still comes a full span after the
    // start.
    void read_for(std::chrono::milliseconds span)
    {
        auto until = Clock::now() + span;
        while (Clock::now() < until && (m_out >= 0 || m_err >= 0))
            pump(until);
        if (m_out < 0 && m_err < 0)
            std::this_thread::sleep_until(until);
    }

    bool alive()
    {
        if (m_reaped)
            return false;
        // A nonblocking waitpid returns 0 while the child runs. Any other return marks it reaped,
        // with the status kept in m_status, so the pid is never waited on twice.
        return ::waitpid(m_pid, &m_status, WNOHANG) == 0 ? true : (m_reaped = true, false);
    }

    // Waits for the exit; the exit status, 128 + signal for a signal, or nullopt on the deadline.
    std::optional<int> wait(Clock::time_point deadline)
    {
        // waitpid has no timeout, so this polls every 2 ms.
        while (alive()) {
            if (Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        // For example, exit(4) gives 4 and SIGKILL gives 128 + 9 = 137.
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

    // Everything read so far. out_reads holds the byte count of each successful stdout read, which
    // shows whether writes were split.
    std::string out, err;
    std::vector<std::size_t> out_reads;

private:
    // One poll over both pipes, then at most one read per ready pipe. poll ignores a descriptor of
    // -1, which drain sets on close. The timeout is the milliseconds left, clamped at 0, plus 1.
    // So even a deadline that has passed waits 1 ms rather than spinning. A timeout or an error
    // such as EINTR just returns, and the caller's loop checks the deadline.
    void pump(Clock::time_point until)
    {
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0) + 1)) <= 0)
            return;
        drain(fds[0], m_out, out, &out_reads);
        drain(fds[1], m_err, err, nullptr);
    }

    static void drain(const pollfd& p, int& fd, std::string& into, std::vector<std::size_t>* reads)
    {
        // POLLHUP and POLLERR count as ready too, so the following read returns 0 or fails and the
        // pipe gets closed.
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            return;
        char buffer[65536];
        // One read takes at most 65536 bytes, so a large burst can span several out_reads entries.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            if (reads)
                reads->push_back(static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            // fd refers to the member, so -1 here both ends the read loops and keeps the
            // destructor from closing it again.
            fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    int m_status = 0;
    bool m_reaped = false;
};

// Copy of a finished Child's buffers. status is -1 when the child did not end before the deadline.
struct Run {
    std::string out, err;
    std::vector<std::size_t> out_reads;
    int status = -1;
};

// One run of the fake that is expected to end by itself.
Run run(const std::vector<std::string>& args, const Env& vars)
{
    // The Child is destroyed on return, which kills a child that overran the deadline.
    Child child(args, vars);
    auto deadline = Clock::now() + RUN_DEADLINE;
    // Draining to end of file before waiting means a child that fills a pipe cannot block while
    // the test waits for its exit. wait shares the same deadline, so 20 s covers both output and
    // exit.
    bool done = child.read_until_eof(deadline);
    auto status = done ? child.wait(deadline) : std::nullopt;
    if (!status)
        ADD_FAILURE() << "the fake helper did not end within the deadline";
    return {child.out, child.err, child.out_reads, status.value_or(-1)};
}

struct Wav {
    int format = 0, channels = 0, rate = 0, byte_rate = 0, block_align = 0, bits = 0;
    std::string data;
};

// Reads size bytes little-endian starting at at, from the highest byte down. For example, bytes
// 0x80 0x3E give 0x3E80 = 16000. Callers must keep at + size within b.
std::uint32_t le(const std::string& b, std::size_t at, int size)
{
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Walks chunks from offset 12. Each chunk has a 4-byte id and a 4-byte size, and an odd size is
// followed by one pad byte. fmt fields are taken from a fmt chunk of at least 16 bytes. The first
// data chunk ends the walk and is returned, so a fmt chunk after it is never read. A chunk that
// runs past the end, or a missing data chunk, gives nullopt.
std::optional<Wav> parse_wav(const std::string& b)
{
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    Wav wav;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::size_t size = le(b, at + 4, 4), body = at + 8;
        if (body + size > b.size())
            return std::nullopt;
        if (b.compare(at, 4, "fmt ") == 0 && size >= 16) {
            wav.format = int(le(b, body, 2));
            wav.channels = int(le(b, body + 2, 2));
            wav.rate = int(le(b, body + 4, 4));
            wav.byte_rate = int(le(b, body + 8, 4));
            wav.block_align = int(le(b, body + 12, 2));
            wav.bits = int(le(b, body + 14, 2));
        } else if (b.compare(at, 4, "data") == 0) {
            wav.data = b.substr(body, size);
            return wav;
        }
        // For example, a 17-byte chunk at 12 puts the next chunk at 12 + 8 + 17 + 1 = 38.
        at = body + size + size % 2;
    }
    return std::nullopt;
}

// Writes a 44-byte header: PCM format 1, one channel, 16000 Hz, 32000 bytes/s, block align 2, 16
// bits. The RIFF size counts everything after its own field: 4 for WAVE, 8 + 16 for fmt, and 8 +
// the data. So 1000 samples give 2000 data bytes and a RIFF size of 2036.
std::string make_wav(const std::vector<std::int16_t>& samples)
{
    auto u32 = [](std::uint32_t v) {
        return std::string {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto u16 = [](std::uint16_t v) { return std::string {char(v), char(v >> 8)}; };
    std::string data;
    for (auto s : samples)
        data += u16(static_cast<std::uint16_t>(s));
    std::string fmt = u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) + u16(16);
    return "RIFF" + u32(static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size())) + "WAVE" + "fmt "
        + u32(16) + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
}

std::string base64_decode(const std::string& text)
{
    namespace b64 = boost::beast::detail::base64;
    // decoded_size is an upper bound, so out is trimmed to written afterwards. A bad length,
    // anything other than '=' after where decoding stopped, or more than two such characters fails
    // the test without stopping it.
    std::string out(b64::decoded_size(text.size()), '\0');
    auto [written, read] = b64::decode(out.data(), text.data(), text.size());
    // The decoder stops at the padding, so everything before it must have been consumed.
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_not_of('=', read), std::string::npos) << "not clean base64";
    EXPECT_LE(text.size() - read, 2u);
    out.resize(written);
    return out;
}

// FIXTURES_DIR is a macro naming the fixture directory.
const fs::path FIXTURE_WAV = fs::path(FIXTURES_DIR) / "mock_interview.wav";
const fs::path FIXTURE_TRANSCRIPT = fs::path(FIXTURES_DIR) / "mock_interview.transcript.json";

class FakeHelper : public ::testing::Test {
protected:
    // Each test gets its own TempDir, and paths are built from it with operator/.
    test_support::TempDir dir { "fake-helper" };
};

TEST_F(FakeHelper, PlaysTheWavDataByteForByte)
{
    // Three seconds of samples that differ from one to the next: a lost, doubled or torn frame shows.
    std::vector<std::int16_t> samples(3 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 24000) - 12000);
    auto wav_path = dir / "ramp.wav";
    write_file(wav_path, make_wav(samples));
    // The data is parsed back from the file so the comparison uses exactly the bytes the fake
    // reads.
    auto wav = parse_wav(read_file(wav_path));
    ASSERT_TRUE(wav);
    auto r = run({"mix"}, {{"FAKE_AUDIO_WAV", wav_path.string()}, {"FAKE_AUDIO_FAST", "1"}, {"FAKE_AUDIO_END", "exit"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size() % FRAME, 0u);
    EXPECT_EQ(r.out.size(), wav->data.size());
    EXPECT_TRUE(r.out == wav->data) << "the frames differ from the WAV's data";
}

TEST_F(FakeHelper, FrameStreamShapes)
{
    // 1000 distinct samples: 2000 bytes, three whole frames and a partial one that gets padded.
    std::vector<std::int16_t> samples(1000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i * 37 - 12000);
    auto wav_path = dir / "short.wav";
    write_file(wav_path, make_wav(samples));
    // 2000 bytes plus 4 * 640 - 2000 = 560 zeros give four frames, 2560 bytes.
    std::string padded = parse_wav(read_file(wav_path))->data + std::string(4 * FRAME - 2000, '\0');

    struct Case {
        const char* name;
        Env env;
        std::string expected;
        int status;
    };
    // Split: 20 frames at 4 per pass make five copies of padded. Loop with 6 frames: one pass of
    // 4, then 2. Torn tail: one frame followed by 100 zero bytes.
    const Case cases[] = {
        {"whole file, last frame padded", {}, padded, 0},
        {"split into short writes", {{"FAKE_AUDIO_SPLIT", "100"}, {"FAKE_AUDIO_LOOP", "1"}, {"FAKE_AUDIO_FRAMES", "20"}},
         padded + padded + padded + padded + padded, 0},
        {"frame limit", {{"FAKE_AUDIO_FRAMES", "2"}}, padded.substr(0, 2 * FRAME), 0},
        {"loop", {{"FAKE_AUDIO_LOOP", "1"}, {"FAKE_AUDIO_FRAMES", "6"}}, padded + padded.substr(0, 2 * FRAME), 0},
        {"torn tail", {{"FAKE_AUDIO_FRAMES", "1"}, {"FAKE_AUDIO_TAIL_BYTES", "100"}},
         padded.substr(0, FRAME) + std::string(100, '\0'), 0},
        {"end status", {{"FAKE_AUDIO_FRAMES", "1"}, {"FAKE_AUDIO_END", "4"}}, padded.substr(0, FRAME), 4},
        {"silence without a WAV", {{"FAKE_AUDIO_WAV", ""}, {"FAKE_AUDIO_FRAMES", "3"}}, std::string(3 * FRAME, '\0'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Base settings first, then the case's overrides.
        Env env {{"FAKE_AUDIO_WAV", wav_path.string()}, {"FAKE_AUDIO_FAST", "1"}, {"FAKE_AUDIO_END", "exit"}};
        for (const auto& [k, v] : c.env)
            env[k] = v;
        // An empty value means the variable is removed entirely, so the fake runs with no WAV
        // rather than with an empty path.
        if (env["FAKE_AUDIO_WAV"].empty())
            env.erase("FAKE_AUDIO_WAV");
        auto r = run({"system"}, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.size(), c.expected.size());
        EXPECT_TRUE(r.out == c.expected);
        if (c.env.count("FAKE_AUDIO_SPLIT")) {
            auto shortest = *std::min_element(r.out_reads.begin(), r.out_reads.end());
            EXPECT_LT(shortest, FRAME) << "no short read: the writes were not split";
        }
    }
}

TEST_F(FakeHelper, PacesFramesAtTwentyMilliseconds)
{
    // Taken before the spawn, so startup time only adds to the measured span.
    auto started = Clock::now();
    auto r = run({"mic"}, {{"FAKE_AUDIO_FRAMES", "10"}, {"FAKE_AUDIO_END", "exit"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 10 * FRAME);
    // The tenth frame is due 180 ms after the first; a lower bound cannot flake on a slow machine.
    EXPECT_GE(Clock::now() - started, 180ms);
}

TEST_F(FakeHelper, NoArgumentMeansMix)
{
    auto log = dir / "runs.jsonl";
    auto r = run({}, {{"FAKE_AUDIO_FRAMES", "1"}, {"FAKE_AUDIO_END", "exit"}, {"FAKE_AUDIO_LOG", log.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), FRAME);
    // Parsed as a single JSON value, which holds only because this is the sole run logging to this
    // test's directory.
    auto record = nlohmann::json::parse(read_file(log));
    EXPECT_EQ(record["mode"], "mix");
    EXPECT_EQ(record["args"], nlohmann::json::array());
}

TEST_F(FakeHelper, BadModeGetsTheUsageLineAndStatus2)
{
    // Covers the empty argument, case, a flag and a trailing space. Each is rejected, so only
    // exact names are accepted.
    for (const char* mode : {"", "MIX", "bogus", "--help", "mix "}) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        auto r = run({mode}, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, USAGE);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(FakeHelper, PermissionModesPrintOneJsonLine)
{
    struct Case {
        const char* mode;
        std::optional<std::string> perm;
        std::string expected;
    };
    // With no FAKE_AUDIO_PERM a default line is printed. A set value is echoed verbatim with a
    // newline, and an empty value prints nothing yet still exits 0.
    const Case cases[] = {
        {"perm", std::nullopt, "{\"mic\":true,\"output\":true,\"screen\":true,\"soundServer\":true}\n"},
        {"permcheck", std::nullopt, "{\"mic\":true,\"output\":true,\"screen\":true,\"soundServer\":true}\n"},
        {"permcheck", R"({"mic":true,"screen":false})", "{\"mic\":true,\"screen\":false}\n"},
        {"perm", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.perm.value_or("(default)"));
        Env env;
        if (c.perm)
            env["FAKE_AUDIO_PERM"] = *c.perm;
        auto r = run({c.mode}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(FakeHelper, FailModesExitWithTheRealHelpersStatus)
{
    struct Case {
        const char* mode;
        const char* fail_modes;
        int status;
    };
    // With a plain list, mix fails with 3 and system with 5. "mix:4" gives mix status 4 and leaves
    // mic streaming normally. shot and permcheck fail with 1.
    const Case cases[] = {
        {"mix", "mix,system", 3},  {"system", "mix,system", 5}, {"mic", "mic", 3},  {"mix", "mix:4", 4},
        {"mic", "mix:4", 0},       {"shot", "shot", 1},         {"permcheck", "permcheck", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " with FAKE_AUDIO_FAIL_MODES=" + c.fail_modes);
        auto r = run({c.mode}, {{"FAKE_AUDIO_FAIL_MODES", c.fail_modes}, {"FAKE_AUDIO_FRAMES", "1"},
                                {"FAKE_AUDIO_END", "exit"}, {"FAKE_AUDIO_FAST", "1"}});
        EXPECT_EQ(r.status, c.status) << r.err;
        // A failing mode writes nothing to stdout.
        if (c.status != 0)
            EXPECT_EQ(r.out, "");
        else
            EXPECT_EQ(r.out.size(), FRAME);
    }
}

TEST_F(FakeHelper, ExitTimerEndsTheRunWithItsStatus)
{
    // Capture keeps streaming whole frames until the timer fires.
    auto capture = run({"mix"}, {{"FAKE_AUDIO_EXIT", "7"}, {"FAKE_AUDIO_EXIT_AFTER_MS", "500"}});
    EXPECT_EQ(capture.status, 7) << capture.err;
    EXPECT_GT(capture.out.size(), 0u);
    // Stopping on the timer never leaves a torn frame.
    EXPECT_EQ(capture.out.size() % FRAME, 0u);

    // A one-shot mode prints its line first.
    auto perm = run({"permcheck"}, {{"FAKE_AUDIO_EXIT", "1"}});
    EXPECT_EQ(perm.status, 1);
    EXPECT_EQ(perm.out, "{\"mic\":true,\"output\":true,\"screen\":true,\"soundServer\":true}\n");

    auto silent = run({"system"}, {{"FAKE_AUDIO_SILENCE", "1"}, {"FAKE_AUDIO_EXIT", "3"}, {"FAKE_AUDIO_EXIT_AFTER_MS", "100"}});
    EXPECT_EQ(silent.status, 3);
    // Silence with the timer gives the timer's status and empty stdout.
    EXPECT_EQ(silent.out, "");
}

TEST_F(FakeHelper, SilentModesStayAliveWithoutWriting)
{
    // The stderr line says the fake is up, so the quiet spell after it is measured from its start.
    const std::string ready = "[helper] ready\n";
    Env env {{"FAKE_AUDIO_SILENT_MODES", "mix,perm"}, {"FAKE_AUDIO_FRAMES", "1"}, {"FAKE_AUDIO_END", "exit"},
             {"FAKE_AUDIO_STDERR", "ready"}};
    for (const char* mode : {"mix", "perm"}) {
        SCOPED_TRACE(mode);
        // Child is used directly because these runs do not end by themselves.
        Child child({mode}, env);
        // The ready line is the only stderr output expected, so an exact match marks startup.
        ASSERT_TRUE(child.read_until([&] { return child.err == ready; }, Clock::now() + RUN_DEADLINE));
        child.read_for(200ms);
        // Still running 200 ms after ready, with nothing on stdout.
        EXPECT_TRUE(child.alive());
        EXPECT_EQ(child.out, "");
        EXPECT_EQ(child.err, ready);
    }
    // Modes not listed run as usual.
    auto r = run({"system"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), FRAME);

    // After the stream ends the default is to stay alive, like a helper whose sources went quiet.
    Child quiet({"mic"}, {{"FAKE_AUDIO_FRAMES", "2"}, {"FAKE_AUDIO_FAST", "1"}});
    // The destructor kills this child, which is expected to stay alive after its two frames.
    ASSERT_TRUE(quiet.read_until([&] { return quiet.out.size() >= 2 * FRAME; }, Clock::now() + RUN_DEADLINE));
    quiet.read_for(200ms);
    EXPECT_TRUE(quiet.alive());
    EXPECT_EQ(quiet.out.size(), 2 * FRAME);
}

TEST_F(FakeHelper, StderrLinesCarryTheHelperPrefix)
{
    // A multi-line value gets the prefix on each line and a newline after the last.
    auto r = run({"permcheck"}, {{"FAKE_AUDIO_STDERR", "starting\nmic ready"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[helper] starting\n[helper] mic ready\n");
}

TEST_F(FakeHelper, LogRecordsTheFallBackOrder)
{
    auto log = dir / "runs.jsonl";
    Env env {{"FAKE_AUDIO_LOG", log.string()}, {"FAKE_AUDIO_FAIL_MODES", "mix,system"}, {"FAKE_AUDIO_FRAMES", "1"},
             {"FAKE_AUDIO_END", "exit"}};
    // The runs are sequential, each ending before the next, so their start_ms values cannot go
    // backwards. Failing runs are logged too.
    for (const char* mode : {"mix", "system", "mic"})
        run({mode}, env);
    run({"shot", (dir / "s.png").string()}, env);

    std::ifstream in(log);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);)
        records.push_back(nlohmann::json::parse(line));
    // One record per run: three capture modes and one shot.
    ASSERT_EQ(records.size(), 4u);
    const char* modes[] = {"mix", "system", "mic", "shot"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["mode"], modes[i]);
        if (i > 0) {
            EXPECT_GE(records[i]["start_ms"].get<std::int64_t>(), records[i - 1]["start_ms"].get<std::int64_t>());
        }
    }
    // args holds every argument, the mode included.
    EXPECT_EQ(records[3]["args"], nlohmann::json::array({"shot", (dir / "s.png").string()}));
}

TEST_F(FakeHelper, ShotPrintsThePngAsBase64)
{
    auto built_in = run({"shot"}, {});
    EXPECT_EQ(built_in.status, 0) << built_in.err;
    ASSERT_FALSE(built_in.out.empty());
    // The first newline being the last character means exactly one line.
    EXPECT_EQ(built_in.out.find('\n'), built_in.out.size() - 1) << "one line, no breaks inside";
    // The first 8 decoded bytes must be the PNG file signature.
    EXPECT_EQ(base64_decode(built_in.out.substr(0, built_in.out.size() - 1)).substr(0, 8), "\x89PNG\r\n\x1a\n");

    // Lengths that leave one and two bytes over the last group of three.
    for (std::size_t size : {1000u, 1001u, 1002u}) {
        SCOPED_TRACE(size);
        std::string png = "\x89PNG\r\n\x1a\n";
        for (std::size_t i = png.size(); i < size; ++i)
            png += char(i * 7);
        write_file(dir / "source.png", png);
        auto target = dir / "shot.png";
        // Removed first so the check reads this run's file rather than the previous one.
        fs::remove(target);
        auto r = run({"shot", target.string()}, {{"FAKE_AUDIO_SHOT", (dir / "source.png").string()}});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.back(), '\n');
        EXPECT_TRUE(base64_decode(r.out.substr(0, r.out.size() - 1)) == png);
        EXPECT_TRUE(read_file(target) == png);
    }

    // A missing source exits with 1 and prints nothing.
    auto missing = run({"shot"}, {{"FAKE_AUDIO_SHOT", (dir / "nothing.png").string()}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST(MockInterviewFixture, WavIsSixteenKilohertzMonoPcm)
{
    auto wav = parse_wav(read_file(FIXTURE_WAV));
    ASSERT_TRUE(wav) << FIXTURE_WAV << " is not a readable WAV file";
    EXPECT_EQ(wav->format, 1);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->rate, 16000);
    EXPECT_EQ(wav->bits, 16);
    EXPECT_EQ(wav->byte_rate, 32000);
    EXPECT_EQ(wav->block_align, 2);
    // Whole frames only, so the data is played out without padding.
    EXPECT_EQ(wav->data.size() % FRAME, 0u);
    // 32000 bytes per second, so 1,600,000 bytes would be 50 s.
    double seconds = double(wav->data.size()) / 32000;
    EXPECT_GE(seconds, 40);
    EXPECT_LE(seconds, 70);
}

TEST(MockInterviewFixture, TranscriptTimelineFitsTheRecording)
{
    auto wav = parse_wav(read_file(FIXTURE_WAV));
    ASSERT_TRUE(wav);
    double duration = double(wav->data.size()) / 32000;
    auto doc = nlohmann::json::parse(read_file(FIXTURE_TRANSCRIPT));
    const auto& stt = doc.at("stt");
    ASSERT_TRUE(stt.is_array());
    ASSERT_FALSE(stt.empty());

    double previous = 0;
    int finals = 0, questions = 0;
    for (const auto& entry : stt) {
        SCOPED_TRACE(entry.dump());
        ASSERT_TRUE(entry.at("at").is_number());
        double at = entry["at"].get<double>();
        // Strictly increasing times, starting above 0. Each time must also fall before the
        // recording ends.
        EXPECT_GT(at, previous);
        EXPECT_LT(at, duration);
        previous = at;
        auto type = entry.at("type").get<std::string>();
        // UtteranceEnd entries need only a valid time.
        if (type == "UtteranceEnd")
            continue;
        ASSERT_EQ(type, "Results");
        ASSERT_TRUE(entry.at("text").is_string());
        EXPECT_FALSE(entry["text"].get<std::string>().empty());
        ASSERT_TRUE(entry.at("is_final").is_boolean());
        ASSERT_TRUE(entry.at("speech_final").is_boolean());
        if (entry["is_final"].get<bool>()) {
            ++finals;
            // The bool adds 1 for each final result ending in '?'.
            questions += entry["text"].get<std::string>().ends_with("?");
        } else {
            EXPECT_FALSE(entry["speech_final"].get<bool>()) << "speech_final on an interim result";
        }
    }
    EXPECT_GE(finals, 10);
    EXPECT_GE(questions, 3);
    // The timeline must end with an UtteranceEnd entry.
    EXPECT_EQ(stt.back()["type"], "UtteranceEnd") << "the last utterance must be closed";
}

} // namespace
