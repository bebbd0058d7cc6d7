// lumenfold-fake-audio: a scriptable stand-in for the capture helper lumenfold-audio. Tests point
// LUMENFOLD_AUDIO_HELPER at it; it takes the same command line (one mode: mix, mic, system, perm,
// permcheck or shot; shot takes an optional output path as a second argument), writes the same streams
// and never reads standard input. Everything else is driven by these environment variables:
//
//   FAKE_AUDIO_WAV=path        capture modes play the "data" chunk of this WAV (16 kHz mono 16-bit PCM
//                              only) as 640-byte frames; a last partial frame is padded with zeros.
//                              Unset: endless frames of digital silence (all zero samples).
//   FAKE_AUDIO_LOOP=1          start the WAV again when it ends (otherwise the stream ends with it).
//   FAKE_AUDIO_FAST=1          write frames as fast as the reader takes them instead of one per 20 ms.
//   FAKE_AUDIO_SPLIT=N         write each frame in pieces of N bytes (1-640), 1 ms apart, so the reader
//                              has to join short reads.
//   FAKE_AUDIO_FRAMES=N        the stream ends after N frames in total.
//   FAKE_AUDIO_TAIL_BYTES=N    after the stream ends, write N more zero bytes (a torn frame, N < 640).
//   FAKE_AUDIO_END=hang|exit|S what to do once the stream has ended: hang (default) stays alive and
//                              writes nothing, as a helper whose sources went quiet; exit ends with
//                              status 0; a number ends with that status.
//   FAKE_AUDIO_SILENCE=1       every mode writes nothing and stays alive (until FAKE_AUDIO_EXIT fires).
//   FAKE_AUDIO_SILENT_MODES=m,... the same, for the listed modes only.
//   FAKE_AUDIO_FAIL_MODES=m[:S],... the listed modes write nothing on stdout and exit at once with S,
//                              by default the status the real helper uses: mix and mic 3 (microphone
//                              engine failed), system 5 (system capture cannot start), perm, permcheck
//                              and shot 1.
//   FAKE_AUDIO_EXIT=S          exit with status S once FAKE_AUDIO_EXIT_AFTER_MS (default 0) have passed
//                              since the start, whatever is being written; one-shot modes write their
//                              line first.
//   FAKE_AUDIO_STDERR=lines    written to stderr at start, one "[helper] " line per line of the value
//                              (lines separated by line feeds).
//   FAKE_AUDIO_STDERR_FROM=path every line appended to this file while the fake runs is written to
//                              stderr as a "[helper] " line, as a helper reports what changes mid-run;
//                              lines already in the file at the start are skipped.
//   FAKE_AUDIO_PERM=text       the line perm and permcheck print (default
//                              {"mic":true,"output":true,"screen":true,"soundServer":true});
//                              set but empty: print nothing.
//   FAKE_AUDIO_SHOT=path       the PNG whose base64 shot prints (default: a built-in 4x4 PNG); a
//                              missing file makes shot fail with status 1. With an output path
//                              argument the PNG is copied there first.
//   FAKE_AUDIO_SHOT_NO_FILE=1  shot prints its line but writes no file at the output path, as a helper
//                              that reports an image it did not take.
//   FAKE_AUDIO_LOG=path        append one JSON line per run: {"args":[...],"mode":...,"pid":...,
//                              "start_ms":...} (milliseconds since the epoch), before anything else, so
//                              tests can see the order in which the modes were tried.
//
// A malformed variable ends the run with status 1 and a "[helper] " line naming it.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t FRAME_BYTES = 640;
constexpr auto FRAME_PERIOD = std::chrono::milliseconds(20);
constexpr auto SPLIT_GAP = std::chrono::milliseconds(1);
constexpr std::string_view USAGE = "usage: lumenfold-audio [mix|mic|system]\n";
constexpr std::string_view DEFAULT_PERM = R"({"mic":true,"output":true,"screen":true,"soundServer":true})";
constexpr auto FOLLOW_PERIOD = std::chrono::milliseconds(10);

// A valid 4x4 RGB PNG, so shot works without any set-up and its output decodes as an image.
constexpr std::array<std::uint8_t, 73> DEFAULT_PNG = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26, 0x93, 0x09, 0x29, 0x00,
    0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xd0, 0x88, 0x5a, 0x00, 0x47, 0x0c, 0xc4,
    0x71, 0x00, 0xd0, 0x03, 0x12, 0x21, 0xa1, 0x2c, 0x32, 0xb1, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

bool write_all(int fd, const void* data, std::size_t size)
{
    auto const* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void log_line(std::string_view message)
{
    std::string line = "[helper] ";
    line += message;
    line += '\n';
    write_all(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void fail(std::string_view message, int status = 1)
{
    log_line(message);
    std::_Exit(status);
}

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

bool env_on(const char* name)
{
    return env(name) == "1";
}

std::optional<long> parse_number(std::string_view text)
{
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<long> env_number(const char* name, long min, long max)
{
    auto text = env(name);
    if (!text)
        return std::nullopt;
    auto value = parse_number(*text);
    if (!value || *value < min || *value > max)
        fail(std::string(name) + ": expected a whole number from " + std::to_string(min) + " to "
             + std::to_string(max) + ", got \"" + *text + "\"");
    return value;
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::optional<Bytes> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16
        | std::uint32_t(b[at + 3]) << 24;
}

std::uint16_t le16(const Bytes& b, std::size_t at)
{
    return std::uint16_t(b[at] | b[at + 1] << 8);
}

// The fake plays PCM through unchanged, so it accepts only the format the real helper writes.
Bytes load_wav_data(const std::string& path)
{
    auto file = read_file(path);
    if (!file)
        fail("FAKE_AUDIO_WAV: cannot read " + path + ": " + std::strerror(errno));
    const Bytes& b = *file;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        fail("FAKE_AUDIO_WAV: " + path + " is not a RIFF/WAVE file");
    bool format_ok = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        std::size_t size = le32(b, at + 4);
        std::size_t body = at + 8;
        std::size_t end = std::min(b.size(), body + size);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && end - body >= 16) {
            format_ok = le16(b, body) == 1 && le16(b, body + 2) == 1 && le32(b, body + 4) == 16000
                && le16(b, body + 14) == 16;
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            if (!format_ok)
                fail("FAKE_AUDIO_WAV: " + path + " is not 16 kHz mono 16-bit PCM");
            return Bytes(b.begin() + static_cast<std::ptrdiff_t>(body), b.begin() + static_cast<std::ptrdiff_t>(end));
        }
        at = end + (size % 2);
    }
    fail("FAKE_AUDIO_WAV: " + path + " has no data chunk");
}

std::string base64(const Bytes& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

void record_invocation(int argc, char** argv, const std::string& mode)
{
    auto path = env("FAKE_AUDIO_LOG");
    if (!path)
        return;
    nlohmann::json record;
    record["args"] = std::vector<std::string>(argv + 1, argv + argc);
    record["mode"] = mode;
    record["pid"] = ::getpid();
    record["start_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One append-mode write per record keeps the lines of parallel runs whole.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, line.data(), line.size()))
        fail("FAKE_AUDIO_LOG: cannot append to " + *path + ": " + std::strerror(errno));
    ::close(fd);
}

std::optional<int> failing_status(const std::string& mode)
{
    auto list = env("FAKE_AUDIO_FAIL_MODES");
    if (!list)
        return std::nullopt;
    for (const auto& entry : split(*list, ',')) {
        auto colon = entry.find(':');
        if (entry.substr(0, colon) != mode)
            continue;
        if (colon != std::string::npos) {
            auto status = parse_number(std::string_view(entry).substr(colon + 1));
            if (!status || *status < 0 || *status > 255)
                fail("FAKE_AUDIO_FAIL_MODES: bad status in \"" + entry + "\"");
            return static_cast<int>(*status);
        }
        if (mode == "mix" || mode == "mic")
            return 3;
        if (mode == "system")
            return 5;
        return 1;
    }
    return std::nullopt;
}

bool listed(const char* name, const std::string& mode)
{
    auto list = env(name);
    if (!list)
        return false;
    for (const auto& entry : split(*list, ','))
        if (entry == mode)
            return true;
    return false;
}

// Relays what tests append to a file, line by line, from the size it had at the start.
void follow_stderr_file(const std::string& path)
{
    // Where the file ends is taken before anything else runs: on a loaded machine the thread may start
    // after a test that saw the run's first audio has appended a line.
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    std::streamoff const start = probe ? static_cast<std::streamoff>(probe.tellg()) : 0;
    std::thread([path, start] {
        std::streamoff offset = start;
        std::string partial;
        for (;;) {
            std::this_thread::sleep_for(FOLLOW_PERIOD);
            std::ifstream in(path, std::ios::binary);
            if (!in)
                continue;
            in.seekg(offset);
            std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            offset += static_cast<std::streamoff>(more.size());
            partial += more;
            for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                log_line(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
        }
    }).detach();
}

[[noreturn]] void hang()
{
    for (;;)
        ::pause();
}

struct ExitTimer {
    int status = 0;
    Clock::time_point at;
};

std::optional<ExitTimer> exit_timer(Clock::time_point start)
{
    auto status = env_number("FAKE_AUDIO_EXIT", 0, 255);
    auto after = env_number("FAKE_AUDIO_EXIT_AFTER_MS", 0, 86'400'000);
    if (!status)
        return std::nullopt;
    return ExitTimer {static_cast<int>(*status), start + std::chrono::milliseconds(after.value_or(0))};
}

// Runs beside the capture loop so the exit comes on time even while a write blocks on a full pipe.
void arm_exit_timer(const ExitTimer& timer)
{
    std::thread([timer] {
        std::this_thread::sleep_until(timer.at);
        std::_Exit(timer.status);
    }).detach();
}

void write_or_quit(const void* data, std::size_t size)
{
    if (!write_all(STDOUT_FILENO, data, size))
        fail(std::string("stdout closed: ") + std::strerror(errno));
}

[[noreturn]] void capture(const std::string& mode, Clock::time_point start)
{
    auto wav_path = env("FAKE_AUDIO_WAV");
    Bytes source = wav_path ? load_wav_data(*wav_path) : Bytes(FRAME_BYTES, 0);
    source.resize((source.size() + FRAME_BYTES - 1) / FRAME_BYTES * FRAME_BYTES, 0);
    // An empty recording has nothing to loop over.
    bool endless = !wav_path || (env_on("FAKE_AUDIO_LOOP") && !source.empty());
    bool fast = env_on("FAKE_AUDIO_FAST");
    auto split_bytes = static_cast<std::size_t>(env_number("FAKE_AUDIO_SPLIT", 1, FRAME_BYTES).value_or(FRAME_BYTES));
    auto frame_limit = env_number("FAKE_AUDIO_FRAMES", 0, 1L << 40);
    auto tail_bytes = static_cast<std::size_t>(env_number("FAKE_AUDIO_TAIL_BYTES", 0, FRAME_BYTES - 1).value_or(0));
    std::optional<int> end_status;
    if (auto end = env("FAKE_AUDIO_END"); end && *end != "hang") {
        auto status = *end == "exit" ? std::optional<long>(0) : parse_number(*end);
        if (!status || *status < 0 || *status > 255)
            fail("FAKE_AUDIO_END: expected hang, exit or a status from 0 to 255, got \"" + *end + "\"");
        end_status = static_cast<int>(*status);
    }

    log_line("fake capture " + mode + (wav_path ? " from " + *wav_path : std::string(" of silence")));
    std::size_t offset = 0;
    for (long written = 0; !frame_limit || written < *frame_limit; ++written) {
        if (offset == source.size()) {
            if (!endless)
                break;
            offset = 0;
        }
        if (!fast)
            std::this_thread::sleep_until(start + FRAME_PERIOD * written);
        for (std::size_t piece = 0; piece < FRAME_BYTES; piece += split_bytes) {
            if (piece > 0)
                std::this_thread::sleep_for(SPLIT_GAP);
            write_or_quit(source.data() + offset + piece, std::min(split_bytes, FRAME_BYTES - piece));
        }
        offset += FRAME_BYTES;
    }
    if (tail_bytes > 0) {
        Bytes torn(tail_bytes, 0);
        write_or_quit(torn.data(), torn.size());
    }
    if (end_status)
        std::_Exit(*end_status);
    hang();
}

int permissions()
{
    std::string line = env("FAKE_AUDIO_PERM").value_or(std::string(DEFAULT_PERM));
    if (!line.empty()) {
        line += '\n';
        write_or_quit(line.data(), line.size());
    }
    return 0;
}

int screenshot(int argc, char** argv)
{
    Bytes png(DEFAULT_PNG.begin(), DEFAULT_PNG.end());
    if (auto path = env("FAKE_AUDIO_SHOT")) {
        auto file = read_file(*path);
        if (!file) {
            log_line("screenshot failed: cannot read " + *path + ": " + std::strerror(errno));
            return 1;
        }
        png = std::move(*file);
    }
    if (argc > 2 && env("FAKE_AUDIO_SHOT_NO_FILE") != std::optional<std::string>("1")) {
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        out.close();
        if (!out) {
            log_line(std::string("screenshot failed: cannot write ") + argv[2]);
            return 1;
        }
    }
    std::string line = base64(png) + "\n";
    write_or_quit(line.data(), line.size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    auto start = Clock::now();
    // A reader that goes away must show up as a failed write, not kill the fake silently.
    ::signal(SIGPIPE, SIG_IGN);

    std::string mode = argc > 1 ? argv[1] : "mix";
    record_invocation(argc, argv, mode);
    if (auto lines = env("FAKE_AUDIO_STDERR"))
        for (const auto& line : split(*lines, '\n'))
            log_line(line);

    if (auto path = env("FAKE_AUDIO_STDERR_FROM"))
        follow_stderr_file(*path);

    bool capture_mode = mode == "mix" || mode == "mic" || mode == "system";
    if (!capture_mode && mode != "perm" && mode != "permcheck" && mode != "shot") {
        write_all(STDERR_FILENO, USAGE.data(), USAGE.size());
        return 2;
    }
    if (auto status = failing_status(mode))
        fail(mode + " failed (FAKE_AUDIO_FAIL_MODES)", *status);

    auto timer = exit_timer(start);
    if (env_on("FAKE_AUDIO_SILENCE") || listed("FAKE_AUDIO_SILENT_MODES", mode)) {
        if (timer)
            arm_exit_timer(*timer);
        hang();
    }
    if (capture_mode) {
        if (timer)
            arm_exit_timer(*timer);
        capture(mode, start);
    }

    int status = mode == "shot" ? screenshot(argc, argv) : permissions();
    if (timer) {
        std::this_thread::sleep_until(timer->at);
        return timer->status;
    }
    return status;
}
