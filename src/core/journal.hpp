// The session journal: one compact JSON record per line in session.jsonl, appended by every module
// from any thread, flushed to the device every fifth line and at once for forced records, so that the
// next start can read back what an unclean run heard and replay it. A record is written before its
// call returns, so a crash of the process keeps it; one the disk refuses (full, a file size limit) is
// kept in memory and written, in order, as soon as the disk takes records again. Past 8 MiB of such
// records, records are lost until the waiting ones are written, and the journal then says so in a record
// of its own (k_lost_kind). The flush to the
// device and the retries run on the journal's own thread, so that no caller (the answer, the speech
// worker) waits for the disk. Only the closing mark is flushed before its call returns. Also the panic log (panics.jsonl),
// written by the terminate handler and by the worker guard. The journal's file lock is a leaf: nothing
// else is locked while it is held.
#pragma once

#include "base/util.hpp"
#include "core/lost.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace journal {

using json = nlohmann::json;

// One entry of an interview session as the journal holds it: a heard line, a question, an answer.
struct SessionEntry {
    // Gap: records of the session the journal lost (k_lost_kind), from `at` to `until`. AudioGap: audio
    // heard from `at` on that was never transcribed ("audio_gap"), `until` - `at` milliseconds of it.
    enum class Kind : std::uint8_t { Line, Question, Answer, Gap, AudioGap };
    Kind kind { Kind::Line };
    std::string text;
    std::uint64_t at { 0 };
    std::uint64_t until { 0 };
    // A gap only: the lines, questions and answers it held.
    state::Lost lost {};
    // An answer the run's end cut short: the text the card had shown of it.
    bool cut { false };
};

// Why a gap read back from the journal is there.
inline constexpr char k_journal_gap_reason[] = "the disk had no room for them";

// A session of an earlier run that the journal holds but no folder does: opened by "session.start" and
// never closed by "session.finish" (nor by a later start's "session_recovered" or "session_elsewhere"
// with its start time).
struct Interrupted {
    std::uint64_t started { 0 };
    std::uint64_t ended { 0 };
    std::vector<SessionEntry> entries;
    // The folder its finish made but could not fill ("session.unsaved"), when the journal names one.
    std::string dir;
    // Its own stop could not save it ("session.unsaved"); otherwise its run ended before the stop.
    bool unsaved { false };
};

// A session of an earlier run that a start saved in a folder, as the card tells of it.
struct Restored {
    std::string dir;
    std::uint64_t lines { 0 };
    std::uint64_t questions { 0 };
    std::uint64_t answers { 0 };
    bool unsaved { false };
    // Lines, questions and answers the record lost (its gaps).
    std::uint64_t lost { 0 };

    // What the untold mark, the journal's record and the card's notice carry of it.
    json counts() const
    {
        return json { { "answers", answers }, { "lines", lines }, { "lost", lost }, { "questions", questions }, { "unsaved", unsaved } };
    }
};

// What start-up read back from the previous run's journal.
struct Recovery {
    // The lines the card gets back (and `question`, `answer`, the last of those records): those outside
    // a session and those of sessions no folder holds, none of a session saved in its folder.
    std::vector<std::string> lines;
    // For each of `lines`: it belongs to one of `sessions` (its folder will hold it, so the replay does
    // not journal it again).
    std::vector<bool> in_session;
    std::optional<std::string> question;
    std::optional<std::string> answer;
    std::string last_kind;
    bool unclean { false };
    // The sessions to save; start-up removes those it saved.
    std::vector<Interrupted> sessions;
    // The old records could not be moved aside: the journal is continued rather than started afresh.
    bool journal_kept { false };
    // What start-up has to tell the user on the card about files it could not use as they were.
    std::vector<std::string> notices;
    // The sessions start-up saved in folders, at this start or an earlier one, that the card has not
    // yet said were saved.
    std::vector<Restored> restored;

    bool replays() const { return unclean && !lines.empty(); }
    // The kept copy still holds something no other file does once the replay is journaled.
    bool copy_needed() const { return journal_kept || !sessions.empty(); }
};

// The start times of sessions a folder holds whole although the journal may not say so (its stop
// saved the folder but could not journal that): they are neither saved again nor replayed.
using HeldSessions = std::set<std::uint64_t>;

// Reads a journal's text into a Recovery; a line that is not a whole record (cut by a crash or a full
// disk, not UTF-8, not JSON) is skipped.
Recovery read_back_text(std::string_view text, HeldSessions const& held = {});
// Reads back a previous journal; a missing or unreadable file gives an empty Recovery.
Recovery read_back(std::filesystem::path const& path);

// The copy of an earlier journal kept beside session.jsonl while it holds something no other file does
// yet (lines to replay, a session to save): start-up reads it back before session.jsonl, so a start
// that dies before its replay or its save loses nothing.
std::filesystem::path recovery_copy_path(std::filesystem::path const& journal_path);

// Start-up's read-back, in the order that loses nothing: read back the kept copy and the journal; when
// the result has lines to replay or sessions to save, keep the records in the copy (moved there, or
// written whole, flushed and renamed in place) before the journal may be started afresh; when they
// cannot be kept, `journal_kept` says the journal must be continued. Otherwise the copy goes.
Recovery read_back_for_start(std::filesystem::path const& journal_path, HeldSessions const& held = {});

// The record of records dropped for want of room on the disk, written once the file has taken every
// record before them: {"from", "to": their stamps, "kinds", "records": how many, "counts": how many of
// each kind}.
inline constexpr char k_lost_kind[] = "journal_lost";

class Journal {
public:
    // Opens the file for writing, created when missing and truncated (appended to with `keep`). A file
    // that cannot be opened gives a disabled journal; the caller prints the message.
    // `flush` stands in for the flush to the device in tests.
    using Flush = std::function<bool(int fd)>;
    static std::shared_ptr<Journal> open(std::filesystem::path path, Flush flush = nullptr, bool keep = false);
    // A journal that writes nothing (for tests and for code paths without a data directory).
    static std::shared_ptr<Journal> disabled(std::filesystem::path path);
    ~Journal();
    Journal(Journal const&) = delete;
    Journal& operator=(Journal const&) = delete;

    void event(std::string const& kind, json value, bool force = false);
    void raw_event(json value, bool force = false);
    // With `id`, the record names the answer that failed ("id"), for the next start to find its question.
    void log_error(std::string const& scope, std::string const& message, std::optional<std::uint64_t> id = std::nullopt);
    // The first call appends the forced record "shutdown" {reason}; later calls do nothing. The
    // record stays the last line: what other threads journal after it is dropped, since a line after
    // the mark would make the next start take this orderly stop for a crash and replay it.
    void mark_clean(std::string const& reason);
    // The run is ending without an orderly stop: the destructor must not write "drop", so that the
    // next start recovers this run.
    void leave_unclean() { m_left_unclean = true; }

    std::filesystem::path const& path() const { return m_path; }
    bool enabled() const { return m_enabled.load(); }
    // The last write or flush failed (a full disk, say). The records the file refused are kept and
    // tried again, on a reopened file, with the next record and every second; the first write that
    // gets through ends the failure.
    bool failing() const { return m_failing.load(); }
    // Every record of these kinds journaled so far is in the file (not necessarily on the device yet):
    // none is waiting for room and none stamped `since` or later was dropped for want of it (a loss
    // before a session began leaves that session's records whole).
    bool holds_every(std::initializer_list<std::string_view> kinds, std::uint64_t since = 0) const;
    // Enabled and not failing: what the health snapshot reports.
    bool writing() const { return enabled() && !failing(); }
    bool clean() const { return m_clean.load(); }
    // Full-device flushes done so far.
    std::uint64_t syncs() const { return m_syncs.load(); }
    // Waits until every flush asked for so far has been done (or the limit passed); true when done.
    bool wait_synced(std::chrono::milliseconds limit) const;
    // Flushes everything written so far, and the folder that names the file, on the calling thread;
    // true when every record journaled so far is on the device: none waits for room and no loss is
    // still to be recorded. What the journal has taken over from another file may be dropped from
    // there only then.
    bool flush();

private:
    // An open descriptor shared by the writers and the flushing thread; closed with its last holder,
    // so that a reopen never closes a descriptor under a flush in progress.
    struct File {
        int fd { -1 };
        File() = default;
        File(File const&) = delete;
        File& operator=(File const&) = delete;
        ~File();
    };

    // A record on its way to the file: whole, or its first `written` bytes already there.
    struct Pending {
        std::string kind;
        std::string line;
        bool force { false };
        bool seal { false };
        std::size_t written { 0 };
        // The record of a loss: stderr hears once it is in the file.
        std::string said;
    };

    // Records dropped for want of room that the file does not yet say were lost.
    struct Loss {
        std::uint64_t records { 0 };
        std::set<std::string, std::less<>> kinds;
        std::map<std::string, std::uint64_t, std::less<>> counts;
        std::uint64_t from { 0 };
        std::uint64_t to { 0 };
    };

    Journal(std::filesystem::path path, int fd);
    // Writes one record; with seal, it is the last one the file takes.
    void append(json value, bool force, bool seal);
    // Writes the waiting records in order, each from where the last attempt stopped, as far as the file
    // takes them; the caller holds m_file_mutex.
    void write_pending();
    // Drops a record for want of room (the caller holds m_file_mutex).
    void lose(std::string const& kind, std::uint64_t ts);
    // Once no record waits, queues the record of the loss, if one is owed (the caller holds m_file_mutex).
    void queue_loss();
    // The sync thread's retry of records the file refused.
    void retry_pending();
    // Asks the flushing thread for a flush of everything written so far (inline when it has none).
    void request_sync(std::shared_ptr<File> const& file);
    void sync_loop();
    // One flush and its bookkeeping; false when it failed (reported once).
    bool sync_now(File const& file);
    // A write or a flush failed or went through again; stderr hears of the first failure and of the
    // recovery once both kinds work again.
    void set_failed(std::atomic<bool>& which, int error);
    void clear_failed(std::atomic<bool>& which);

    std::filesystem::path m_path;
    Flush m_flush;
    mutable std::mutex m_file_mutex;
    std::shared_ptr<File> m_file; // under m_file_mutex
    bool m_sealed { false }; // under m_file_mutex
    // A continued journal may end in part of a line a kill left; the next line starts on a fresh one.
    bool m_cut_line { false }; // under m_file_mutex
    // The records not yet in the file, oldest first, and their bytes; a record is dropped (and counted)
    // only when they pass k_pending_bytes.
    std::deque<Pending> m_pending; // under m_file_mutex
    std::size_t m_pending_bytes { 0 }; // under m_file_mutex
    std::atomic<bool> m_has_pending { false };
    // From the first record dropped for want of room until the waiting records and the record of the
    // loss are in the file, every record is dropped: the file never holds a later record without the
    // earlier ones, nor a gap that does not say so.
    bool m_losing { false }; // under m_file_mutex
    Loss m_loss;             // under m_file_mutex
    // The stamp ("ts") of the newest dropped record of each kind.
    std::map<std::string, std::uint64_t, std::less<>> m_lost_at; // under m_file_mutex
    std::atomic<bool> m_failing { false };
    std::atomic<bool> m_write_failed { false };
    std::atomic<bool> m_sync_failed { false };
    std::atomic<std::uint64_t> m_since_sync { 0 };
    std::atomic<bool> m_enabled { false };
    std::atomic<bool> m_clean { false };
    std::atomic<bool> m_left_unclean { false };
    std::atomic<std::uint64_t> m_syncs { 0 };

    mutable std::mutex m_sync_mutex;
    mutable std::condition_variable m_sync_cv;
    std::uint64_t m_sync_asked { 0 };  // under m_sync_mutex
    std::uint64_t m_sync_done { 0 };   // under m_sync_mutex
    std::shared_ptr<File> m_sync_file; // under m_sync_mutex: the file the next flush is for
    bool m_sync_stop { false };        // under m_sync_mutex
    std::thread m_sync_thread;
};

// Removes the kept copy once what this run's journal took over from it is on the device, so that a
// power loss after the removal cannot leave neither. When the flush fails, the copy stays for the next
// start.
void drop_recovery_copy(Journal& journal);

// The panic log. Start-up sets the path; until then panics are not recorded.
void set_panic_log_path(std::filesystem::path path);
std::optional<std::filesystem::path> panic_log_path();
// The record for one fault: {"kind":"panic","location","message","ts"}.
json panic_record(std::exception_ptr fault);
// Appends the fault's record to the panic log (errors ignored).
void record_panic(std::exception_ptr fault);
// Installs the terminate handler: it records the fault in flight, writes the panic message on
// standard error and ends the process with status 101.
void install_panic_hook();

}
