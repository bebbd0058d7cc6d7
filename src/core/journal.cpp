#include "core/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace journal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_max_lines = 400;
constexpr std::size_t k_error_chars = 400;
constexpr std::size_t k_panic_chars = 500;
constexpr std::uint64_t k_sync_every = 5;

// Set once the process has begun to exit through exit(): a journal destroyed then must not claim an
// orderly end.
std::atomic<bool> g_exiting { false };
std::once_flag g_atexit_once;

std::optional<std::string> text_of(json const& record, char const* key)
{
    if (!record.is_object())
        return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}

Recovery read_back_text(std::string_view text)
{
    Recovery r;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A line that is not UTF-8 ends the read-back: what follows cannot be trusted either.
        if (!util::is_utf8(line))
            break;
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded())
            continue;
        r.last_kind = text_of(record, "kind").value_or("");
        if (r.last_kind == "question") {
            r.question = text_of(record, "text");
            r.answer.reset();
        } else if (r.last_kind == "answer_done") {
            r.answer = text_of(record, "text");
        } else if (r.last_kind == "transcript_final") {
            auto t = text_of(record, "text");
            if (t && r.lines.size() < k_max_lines)
                r.lines.push_back(std::move(*t));
        }
    }
    std::vector<std::string> unique;
    for (auto& line : r.lines) {
        if (std::find(unique.begin(), unique.end(), line) == unique.end())
            unique.push_back(std::move(line));
    }
    r.lines = std::move(unique);
    r.unclean = !r.last_kind.empty() && r.last_kind != "shutdown";
    return r;
}

Recovery read_back(fs::path const& path)
{
    auto text = util::read_file(path);
    if (!text)
        return {};
    return read_back_text(*text);
}

fs::path recovery_copy_path(fs::path const& journal_path)
{
    fs::path p = journal_path;
    p.replace_filename("session.prev.jsonl");
    return p;
}

void drop_recovery_copy(fs::path const& journal_path)
{
    std::error_code ec;
    fs::remove(recovery_copy_path(journal_path), ec);
}

Recovery read_back_for_start(fs::path const& journal_path)
{
    fs::path copy = recovery_copy_path(journal_path);
    // The kept copy holds the records of an earlier journal whose replay may never have been written;
    // read as one stream with the journal after it, repeated lines fall out as usual.
    std::string text;
    bool kept_copy = false;
    if (auto kept = util::read_file(copy)) {
        kept_copy = !kept->empty();
        text = std::move(*kept);
        if (!text.empty() && text.back() != '\n')
            text += '\n';
    }
    auto current = util::read_file(journal_path);
    if (current)
        text += *current;
    Recovery r = read_back_text(text);
    // The copy goes only once a start that runs has replayed it. A start that failed before that still
    // marks its own journal clean, which must not make the kept lines clean.
    if (kept_copy && !r.lines.empty())
        r.unclean = true;
    if (r.unclean && !r.lines.empty()) {
        // Keep everything read until this run's journal holds the replayed lines. The copy is written
        // whole and renamed into place, so a death here leaves the old copy or the new one.
        (void)util::write_file_replacing(copy, text);
    } else {
        drop_recovery_copy(journal_path);
    }
    return r;
}

Journal::File::~File()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// Made in place: a File is never copied, as each copy would close the descriptor.
template<class File>
std::shared_ptr<File> hold(int fd)
{
    auto file = std::make_shared<File>();
    file->fd = fd;
    return file;
}

}

Journal::Journal(fs::path path, int fd)
    : m_path(std::move(path))
    , m_file(fd >= 0 ? hold<File>(fd) : nullptr)
    , m_enabled(fd >= 0)
{
}

std::shared_ptr<Journal> Journal::open(fs::path path, Flush flush)
{
    std::call_once(g_atexit_once, [] { std::atexit([] { g_exiting = true; }); });
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, util::k_private_file_mode);
    auto journal = std::shared_ptr<Journal>(new Journal(std::move(path), fd));
    journal->m_flush = flush ? std::move(flush) : Flush(util::fsync_retrying);
    if (fd >= 0) {
        try {
            journal->m_sync_thread = std::thread([j = journal.get()] { j->sync_loop(); });
        } catch (std::system_error const&) {
            // Without a thread of its own the journal flushes inline, as callers then wait for the disk.
        }
    }
    return journal;
}

std::shared_ptr<Journal> Journal::disabled(fs::path path) { return std::shared_ptr<Journal>(new Journal(std::move(path), -1)); }

Journal::~Journal()
{
    // Destroyed in order without a mark: say so. Unwinding from a fault or exiting through exit() is
    // not an orderly end, and the next start must treat the run as unclean.
    if (!m_clean.load() && !m_left_unclean.load() && std::uncaught_exceptions() == 0 && !g_exiting.load())
        mark_clean("drop");
    {
        std::lock_guard lock(m_sync_mutex);
        m_sync_stop = true;
    }
    m_sync_cv.notify_all();
    if (m_sync_thread.joinable())
        m_sync_thread.join();
}

void Journal::event(std::string const& kind, json value, bool force)
{
    if (value.is_object())
        value["kind"] = kind;
    raw_event(std::move(value), force);
}

void Journal::raw_event(json value, bool force) { append(std::move(value), force, false); }

void Journal::set_failed(std::atomic<bool>& which, int error)
{
    which = true;
    if (!m_failing.exchange(true)) {
        std::string text = "[journal] write failed (" + std::string(std::strerror(error)) + "); records are lost until the disk takes them again\n";
        std::fputs(text.c_str(), stderr);
    }
}

void Journal::clear_failed(std::atomic<bool>& which)
{
    which = false;
    if (!m_write_failed.load() && !m_sync_failed.load() && m_failing.exchange(false))
        std::fputs("[journal] writing again\n", stderr);
}

bool Journal::sync_now(File const& file)
{
    if (!(m_flush ? m_flush(file.fd) : util::fsync_retrying(file.fd))) {
        set_failed(m_sync_failed, errno);
        return false;
    }
    ++m_syncs;
    clear_failed(m_sync_failed);
    return true;
}

void Journal::request_sync(std::shared_ptr<File> const& file)
{
    if (!m_sync_thread.joinable()) {
        sync_now(*file);
        return;
    }
    {
        std::lock_guard lock(m_sync_mutex);
        ++m_sync_asked;
        m_sync_file = file;
    }
    m_sync_cv.notify_all();
}

void Journal::sync_loop()
{
    std::unique_lock lock(m_sync_mutex);
    while (true) {
        m_sync_cv.wait(lock, [this] { return m_sync_stop || m_sync_asked > m_sync_done; });
        if (m_sync_asked == m_sync_done)
            return; // stopping, nothing owed
        // One flush covers every request made before it starts.
        std::uint64_t target = m_sync_asked;
        auto file = m_sync_file;
        lock.unlock();
        sync_now(*file);
        lock.lock();
        m_sync_done = target;
        m_sync_cv.notify_all();
    }
}

bool Journal::wait_synced(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_sync_mutex);
    return m_sync_cv.wait_for(lock, limit, [this] { return m_sync_done >= m_sync_asked; });
}

void Journal::append(json value, bool force, bool seal)
{
    if (!m_enabled.load())
        return;
    if (value.is_object() && !value.contains("ts"))
        value["ts"] = util::now_ms();
    std::string line = util::dump(value);
    line += '\n';

    std::lock_guard lock(m_file_mutex);
    if (!m_file || m_sealed)
        return;
    if (m_failing.load()) {
        // The file may have gone bad with the disk; append to a fresh descriptor of the same file.
        int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return;
        m_file = hold<File>(fd);
    }
    if (m_cut_line)
        line.insert(line.begin(), '\n');
    int const fd = m_file->fd;
    bool written = util::write_all(fd, line);
    bool synced = true;
    std::uint64_t before = m_since_sync.fetch_add(1);
    if (written && (seal || force || before + 1 >= k_sync_every)) {
        m_since_sync = 0;
        // The closing mark is flushed before the stop goes on; every other flush is the journal thread's.
        if (seal)
            synced = sync_now(*m_file);
        else
            request_sync(m_file);
    }
    if (!written) {
        m_cut_line = true;
        set_failed(m_write_failed, errno);
        return;
    }
    m_cut_line = false;
    clear_failed(m_write_failed);
    if (synced)
        m_sealed = seal;
}

void Journal::log_error(std::string const& scope, std::string const& message)
{
    event("error", json { { "scope", scope }, { "message", util::first_chars(message, k_error_chars) } });
}

void Journal::mark_clean(std::string const& reason)
{
    if (m_clean.exchange(true))
        return;
    append(json { { "kind", "shutdown" }, { "reason", reason } }, true, true);
}

// Panic log

namespace {

std::mutex g_panic_path_mutex;
std::optional<fs::path> g_panic_path;

std::string location_text(boost::source_location const& where)
{
    if (where.line() == 0 || where.file_name()[0] == '\0')
        return "unknown";
    return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

// Message and location of a fault, as far as its type tells them.
std::pair<std::string, std::string> describe(std::exception_ptr fault)
{
    if (!fault)
        return { "panic", "unknown" };
    try {
        std::rethrow_exception(fault);
    } catch (util::Panic const& e) {
        return { e.what(), location_text(e.where()) };
    } catch (util::ResultError const& e) {
        return { e.what(), location_text(e.where()) };
    } catch (std::exception const& e) {
        return { e.what(), "unknown" };
    } catch (...) {
        return { "panic", "unknown" };
    }
}

}

void set_panic_log_path(fs::path path)
{
    std::lock_guard lock(g_panic_path_mutex);
    g_panic_path = std::move(path);
}

std::optional<fs::path> panic_log_path()
{
    std::lock_guard lock(g_panic_path_mutex);
    return g_panic_path;
}

json panic_record(std::exception_ptr fault)
{
    auto [message, location] = describe(fault);
    return json {
        { "kind", "panic" },
        { "location", location },
        { "message", util::first_chars(message, k_panic_chars) },
        { "ts", util::now_ms() },
    };
}

void record_panic(std::exception_ptr fault)
{
    auto path = panic_log_path();
    if (!path)
        return;
    std::string line = util::dump(panic_record(fault)) + "\n";
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, util::k_private_file_mode);
    if (fd < 0)
        return;
    if (util::write_all(fd, line))
        util::fsync_retrying(fd);
    ::close(fd);
}

void install_panic_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate([] {
            auto fault = std::current_exception();
            record_panic(fault);
            auto [message, location] = describe(fault);
            std::string text = "[lumenfold] panic at " + location + ": " + message + "\n";
            (void)!::write(STDERR_FILENO, text.data(), text.size());
            // The default handler would abort; a fault nobody caught ends the process with 101.
            std::_Exit(101);
        });
    });
}

}
