#include "core/journal.hpp"

#include "base/runtime.hpp"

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
// Records the disk refused wait in memory up to this many bytes; beyond it they are dropped.
constexpr std::size_t k_pending_bytes = 8u << 20;
// How often the journal's thread tries the waiting records again when no new record does.
constexpr auto k_retry_every = std::chrono::seconds(1);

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

namespace {

constexpr int k_loose = -1;

std::uint64_t number_of(json const& record, char const* key)
{
    auto it = record.find(key);
    return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// A question and the answer after it, with the session both belong to (k_loose: none).
struct Turn {
    std::optional<std::string> question;
    std::optional<std::string> answer;
    int owner { k_loose };
    // The id its answer's records carry; none in a journal from before ids.
    std::optional<std::uint64_t> id;
    // What the card had shown of the answer while it streamed, and when.
    std::optional<std::string> shown;
    std::uint64_t shown_at { 0 };
};

}

Recovery read_back_text(std::string_view text, HeldSessions const& held)
{
    Recovery r;
    // Every session the records open, whether a folder holds it, and the one still open.
    std::vector<Interrupted> sessions;
    std::vector<bool> saved;
    int open = k_loose;
    struct Heard {
        std::string text;
        int owner;
        std::uint64_t at;
    };
    std::vector<Heard> heard;
    std::vector<Turn> turns;
    // Ids count from 1 in every run: the first turn of the run being read.
    std::size_t run_turns = 0;
    // The turn a record of an answer belongs to: the question of this run with the record's id, or the
    // newest question when the record or the question carries none.
    auto turn_of = [&](json const& record) -> Turn* {
        if (turns.size() <= run_turns)
            return nullptr;
        auto id = record.find("id");
        if (id == record.end() || !id->is_number_unsigned() || !turns.back().id)
            return &turns.back();
        auto const wanted = id->get<std::uint64_t>();
        for (std::size_t i = turns.size(); i-- > run_turns;) {
            if (turns[i].id == wanted)
                return &turns[i];
        }
        return nullptr;
    };
    auto note = [&](SessionEntry::Kind kind, std::string text, std::uint64_t at) {
        auto& s = sessions[std::size_t(open)];
        s.ended = std::max(s.ended, at);
        // Every entry: the folder gets the whole session, however long.
        s.entries.push_back(SessionEntry { kind, std::move(text), at });
    };
    // The session ends, with its run or in order: an answer its newest question was still streaming is
    // kept as far as the card had shown it. (An orderly end saved that part itself.)
    auto settle_shown = [&] {
        if (open == k_loose || turns.empty())
            return;
        Turn const& turn = turns.back();
        if (turn.owner != open || turn.answer || !turn.shown)
            return;
        note(SessionEntry::Kind::Answer, *turn.shown, turn.shown_at);
        sessions[std::size_t(open)].entries.back().cut = true;
    };
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A record a full disk cut short, inside a character or not, is skipped like any line that is
        // not JSON: the journal starts its next record on a fresh line, so what follows is whole.
        if (!util::is_utf8(line))
            continue;
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded())
            continue;
        r.last_kind = text_of(record, "kind").value_or("");
        std::string const& kind = r.last_kind;
        std::uint64_t const ts = record.is_object() ? number_of(record, "ts") : 0;
        if (kind == "session.start") {
            settle_shown();
            std::uint64_t at = number_of(record, "at");
            sessions.push_back(Interrupted { at != 0 ? at : ts, at != 0 ? at : ts, {}, {} });
            saved.push_back(false);
            open = int(sessions.size()) - 1;
        } else if (kind == "session.finish") {
            settle_shown();
            if (open != k_loose)
                saved[std::size_t(open)] = true;
            open = k_loose;
        } else if (kind == "session.unsaved") {
            settle_shown();
            if (open != k_loose) {
                sessions[std::size_t(open)].dir = text_of(record, "dir").value_or("");
                sessions[std::size_t(open)].unsaved = true;
            }
            open = k_loose;
        } else if (kind == "session_recovered" || kind == "session_elsewhere") {
            // A later start saved it (the folder holds it now), or found that its stop had kept it elsewhere.
            std::uint64_t at = number_of(record, "at");
            for (std::size_t i = 0; i < sessions.size(); ++i)
                saved[i] = saved[i] || sessions[i].started == at;
        } else if (kind == "session_start" || kind == "recovered_unclean" || kind == "shutdown") {
            // A run's first or last record: a session still open ended with its run.
            settle_shown();
            open = k_loose;
            run_turns = turns.size();
        } else if (kind == "question") {
            turns.push_back(Turn { text_of(record, "text"), std::nullopt, open });
            if (auto id = record.find("id"); id != record.end() && id->is_number_unsigned())
                turns.back().id = id->get<std::uint64_t>();
            if (open != k_loose && turns.back().question)
                note(SessionEntry::Kind::Question, *turns.back().question, ts);
        } else if (kind == "answer_done") {
            if (turns.empty())
                turns.push_back(Turn { std::nullopt, std::nullopt, open });
            turns.back().answer = text_of(record, "text");
            if (open != k_loose && turns.back().answer) {
                auto& entries = sessions[std::size_t(open)].entries;
                // A deeper answer takes the place of the first one, as it does on the card.
                auto deep = record.find("deep");
                bool deeper = deep != record.end() && deep->is_boolean() && deep->get<bool>() && !entries.empty()
                    && entries.back().kind == SessionEntry::Kind::Answer;
                if (deeper) {
                    entries.back() = SessionEntry { SessionEntry::Kind::Answer, *turns.back().answer, ts };
                    sessions[std::size_t(open)].ended = std::max(sessions[std::size_t(open)].ended, ts);
                } else
                    note(SessionEntry::Kind::Answer, *turns.back().answer, ts);
            }
        } else if (kind == "answer_shown") {
            // An older answer's last copy may come after the next question; a whole answer needs no part of it.
            if (Turn* turn = turn_of(record); turn && !turn->answer) {
                if (auto t = text_of(record, "text")) {
                    turn->shown = std::move(*t);
                    turn->shown_at = ts;
                }
            }
        } else if (kind == "error") {
            // A failed answer is replaced on the card by the canned one, which the journal does not hold.
            if (text_of(record, "scope") == "llm") {
                if (Turn* turn = turn_of(record))
                    turn->shown.reset();
            }
        } else if (kind == k_lost_kind) {
            // Records of the open session the disk had no room for: the session says so in their place.
            if (open != k_loose) {
                auto counts = record.find("counts");
                auto count = [&](char const* k) {
                    return counts != record.end() && counts->is_object() && counts->contains(k) && (*counts)[k].is_number_unsigned()
                        ? (*counts)[k].get<std::uint64_t>()
                        : 0;
                };
                SessionEntry gap { SessionEntry::Kind::Gap, k_journal_gap_reason, number_of(record, "from"), number_of(record, "to"),
                    state::Lost { count("transcript_final"), count("question"), count("answer_done") } };
                // A record from before the counts: every lost record counts as a line.
                if (counts == record.end())
                    gap.lost.lines = number_of(record, "records");
                if (gap.lost.total() > 0) {
                    auto& s = sessions[std::size_t(open)];
                    s.ended = std::max(s.ended, gap.until);
                    s.entries.push_back(std::move(gap));
                }
            }
        } else if (kind == "audio_gap") {
            if (open != k_loose) {
                std::uint64_t const from = number_of(record, "from") != 0 ? number_of(record, "from") : ts;
                note(SessionEntry::Kind::AudioGap, {}, from);
                sessions[std::size_t(open)].entries.back().until = from + number_of(record, "ms");
            }
        } else if (kind == "transcript_final") {
            if (auto t = text_of(record, "text")) {
                // A line kept after its time (a sentence a connection's end kept unconfirmed) says when
                // it was heard, and goes in its place; a confirmation takes the place of the line it names.
                std::uint64_t const at = number_of(record, "at") != 0 ? number_of(record, "at") : ts;
                if (record.contains("confirms")) {
                    std::uint64_t const replaced = number_of(record, "confirms");
                    auto gone = std::find_if(heard.rbegin(), heard.rend(), [&](Heard const& h) { return h.at == replaced && h.owner == open; });
                    if (gone != heard.rend())
                        heard.erase(std::next(gone).base());
                    if (open != k_loose) {
                        auto& entries = sessions[std::size_t(open)].entries;
                        auto line = std::find_if(entries.rbegin(), entries.rend(),
                            [&](SessionEntry const& e) { return e.kind == SessionEntry::Kind::Line && e.at == replaced; });
                        if (line != entries.rend())
                            entries.erase(std::next(line).base());
                    }
                }
                if (open != k_loose && record.contains("at")) {
                    auto& s = sessions[std::size_t(open)];
                    s.entries.insert(util::place_by_time(s.entries, at, &SessionEntry::at), SessionEntry { SessionEntry::Kind::Line, *t, at });
                    s.ended = std::max(s.ended, at);
                } else if (open != k_loose) {
                    note(SessionEntry::Kind::Line, *t, ts);
                }
                auto place = record.contains("at") ? util::place_by_time(heard, at, &Heard::at) : heard.end();
                heard.insert(place, Heard { std::move(*t), open, at });
            }
        }
    }
    settle_shown();

    for (std::size_t i = 0; i < sessions.size(); ++i)
        saved[i] = saved[i] || held.contains(sessions[i].started);
    auto replayed = [&](int owner) { return owner == k_loose || !saved[std::size_t(owner)]; };
    // The first k_max_lines lines to replay, then without repeats (the first occurrence stays).
    std::size_t taken = 0;
    for (auto& [line, owner, at] : heard) {
        (void)at;
        if (!replayed(owner))
            continue;
        if (++taken > k_max_lines)
            break;
        if (std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end())
            continue;
        r.lines.push_back(std::move(line));
        r.in_session.push_back(owner != k_loose);
    }
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
        if (replayed(it->owner)) {
            r.question = it->question;
            r.answer = it->answer ? it->answer : it->shown;
            break;
        }
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // A session that heard nothing (its capture never started) leaves nothing to save.
        if (!saved[i] && !sessions[i].entries.empty())
            r.sessions.push_back(std::move(sessions[i]));
    }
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

void drop_recovery_copy(Journal& journal)
{
    std::error_code ec;
    fs::path copy = recovery_copy_path(journal.path());
    if (!fs::exists(fs::symlink_status(copy, ec)) || !journal.flush())
        return;
    fs::remove(copy, ec);
}

Recovery read_back_for_start(fs::path const& journal_path, HeldSessions const& held)
{
    fs::path copy = recovery_copy_path(journal_path);
    // The kept copy holds the records of an earlier journal whose replay or save may never have been
    // done; read as one stream with the journal after it, repeated lines fall out as usual.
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
    Recovery r = read_back_text(text, held);
    // The copy goes only once a start that runs has replayed it. A start that failed before that still
    // marks its own journal clean, which must not make the kept lines clean.
    if (kept_copy && !r.lines.empty())
        r.unclean = true;
    if (!r.replays() && r.sessions.empty()) {
        std::error_code ec;
        fs::remove(copy, ec);
        return r;
    }
    // Keep everything read until this run's journal holds the replayed lines and the sessions are in
    // their folders. Without an earlier copy the journal itself becomes the copy: a rename needs no
    // room on a full disk. Otherwise the copy is written whole and renamed into place, so a death here
    // leaves the old copy or the new one.
    if (!kept_copy && current && ::rename(journal_path.c_str(), copy.c_str()) == 0)
        return r;
    if (!util::write_file_replacing(copy, text))
        r.journal_kept = current.has_value();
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

std::shared_ptr<Journal> Journal::open(fs::path path, Flush flush, bool keep)
{
    std::call_once(g_atexit_once, [] { std::atexit([] { g_exiting = true; }); });
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC) | O_APPEND | O_CLOEXEC, util::k_private_file_mode);
    auto journal = std::shared_ptr<Journal>(new Journal(std::move(path), fd));
    journal->m_flush = flush ? std::move(flush) : Flush(util::fsync_retrying);
    // A continued journal may end in a line a kill cut short: the first record starts a fresh one.
    journal->m_cut_line = keep;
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
        std::string text = "[journal] write failed (" + std::string(std::strerror(error)) + "); records are kept until the disk takes them again\n";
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
    auto asked = [this] { return m_sync_asked > m_sync_done; };
    while (true) {
        if (m_has_pending.load()) {
            // Records wait for room: try them again now and then, even when nothing else is journaled.
            if (!m_sync_cv.wait_for(lock, k_retry_every, [&] { return m_sync_stop || asked(); })) {
                lock.unlock();
                retry_pending();
                lock.lock();
                continue;
            }
        } else {
            m_sync_cv.wait(lock, [&] { return m_sync_stop || asked() || m_has_pending.load(); });
        }
        if (!asked()) {
            if (m_sync_stop)
                return; // stopping, nothing owed
            continue;
        }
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

bool Journal::flush()
{
    std::shared_ptr<File> file;
    bool waiting = false;
    {
        std::lock_guard lock(m_file_mutex);
        file = m_file;
        waiting = !m_pending.empty() || m_losing;
    }
    if (!file || !m_enabled.load())
        return false;
    // A record still waiting for room, or a loss not yet recorded, is not in the file, however well the
    // file is flushed.
    if (!sync_now(*file) || waiting)
        return false;
    // A new journal's name, and the rename that took the old one aside, last once its folder is flushed.
    return util::sync_folder_of(m_path);
}

bool Journal::holds_every(std::initializer_list<std::string_view> kinds, std::uint64_t since) const
{
    std::lock_guard lock(m_file_mutex);
    if (!m_enabled.load() || !m_file)
        return false;
    for (auto kind : kinds) {
        if (auto lost = m_lost_at.find(kind); lost != m_lost_at.end() && lost->second >= since)
            return false;
        if (std::any_of(m_pending.begin(), m_pending.end(), [&](Pending const& p) { return p.kind == kind; }))
            return false;
    }
    return true;
}

void Journal::append(json value, bool force, bool seal)
{
    if (!m_enabled.load())
        return;
    if (value.is_object() && !value.contains("ts"))
        value["ts"] = util::now_ms();
    std::uint64_t const ts = value.is_object() ? number_of(value, "ts") : util::now_ms();
    std::string line = util::dump(value);
    line += '\n';
    std::string kind = text_of(value, "kind").value_or("");

    std::lock_guard lock(m_file_mutex);
    if (!m_file || m_sealed)
        return;
    // The disk may have room again: the waiting records and the loss go first, and this one may follow.
    if (m_losing)
        write_pending();
    if (m_losing || (!m_pending.empty() && m_pending_bytes + line.size() > k_pending_bytes)) {
        lose(kind, ts);
        // A lost closing mark still ends the file: only the record of the loss may follow it.
        m_sealed = seal;
        return;
    }
    if (m_cut_line)
        line.insert(line.begin(), '\n');
    m_cut_line = false;
    m_pending_bytes += line.size();
    m_pending.push_back(Pending { std::move(kind), std::move(line), force, seal });
    // Nothing is written after the closing mark, even while the mark itself waits for room.
    m_sealed = seal;
    write_pending();
}

void Journal::lose(std::string const& kind, std::uint64_t ts)
{
    if (!m_losing) {
        m_losing = true;
        std::string text = "[journal] more than " + std::to_string(k_pending_bytes >> 20)
            + " MiB of records wait for room on the disk: this \"" + kind
            + "\" record and every later one are lost until the disk has taken the waiting ones; the journal then records the loss\n";
        std::fputs(text.c_str(), stderr);
    }
    if (m_loss.records++ == 0)
        m_loss.from = ts;
    m_loss.to = ts;
    m_loss.kinds.insert(kind);
    m_loss.counts[kind] += 1;
    auto& at = m_lost_at[kind];
    at = std::max(at, ts);
}

void Journal::queue_loss()
{
    if (!m_pending.empty() || m_loss.records == 0)
        return;
    json kinds = json::array();
    std::string names;
    for (auto const& k : m_loss.kinds) {
        kinds.push_back(k);
        names += (names.empty() ? "" : ", ") + k;
    }
    json counts = json::object();
    for (auto const& [k, n] : m_loss.counts)
        counts[k] = n;
    std::string line = util::dump(json { { "kind", std::string(k_lost_kind) }, { "kinds", kinds }, { "counts", counts }, { "records", m_loss.records },
                           { "from", m_loss.from }, { "to", m_loss.to }, { "ts", util::now_ms() } })
        + "\n";
    std::string said = "[journal] " + std::to_string(m_loss.records) + " record" + (m_loss.records == 1 ? "" : "s") + " (" + names
        + ") could not be kept while the disk was full; the journal now records the loss\n";
    m_pending_bytes += line.size();
    m_pending.push_back(Pending { std::string(k_lost_kind), std::move(line), true, false, 0, std::move(said) });
    m_loss = {};
}

void Journal::write_pending()
{
    queue_loss();
    if (m_pending.empty()) {
        m_losing = false;
        return;
    }
    // Records still wait: the journal's thread tries them again.
    auto keep_waiting = [this](int error) {
        set_failed(m_write_failed, error);
        if (!m_has_pending.exchange(true)) {
            // The journal's thread starts its retries.
            { std::lock_guard sync_lock(m_sync_mutex); }
            m_sync_cv.notify_all();
        }
    };
    int error = 0;
    if (m_failing.load()) {
        // The file may have gone bad with the disk; append to a fresh descriptor of the same file.
        int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            keep_waiting(errno);
            return;
        }
        m_file = hold<File>(fd);
    }
    int const fd = m_file->fd;
    std::uint64_t lines = 0;
    bool force = false;
    bool seal = false;
    while (!m_pending.empty()) {
        // A record the disk cut short goes on from where it stopped, so that it ends whole and once.
        Pending& p = m_pending.front();
        std::string_view rest = std::string_view(p.line).substr(p.written);
        std::size_t n = util::write_most(fd, rest);
        p.written += n;
        if (n < rest.size()) {
            error = errno;
            break;
        }
        ++lines;
        force = force || p.force;
        seal = seal || p.seal;
        if (!p.said.empty())
            std::fputs(p.said.c_str(), stderr);
        m_pending_bytes -= p.line.size();
        m_pending.pop_front();
        // Every record before the loss is in the file: its record goes next.
        queue_loss();
    }
    if (lines > 0) {
        std::uint64_t before = m_since_sync.fetch_add(lines);
        if (seal || force || before + lines >= k_sync_every) {
            m_since_sync = 0;
            // The closing mark is flushed before the stop goes on; every other flush is the journal thread's.
            if (seal)
                sync_now(*m_file);
            else
                request_sync(m_file);
        }
    }
    if (!m_pending.empty()) {
        keep_waiting(error);
        return;
    }
    m_has_pending = false;
    m_losing = false;
    clear_failed(m_write_failed);
}

void Journal::retry_pending()
{
    std::lock_guard lock(m_file_mutex);
    if (m_file)
        write_pending();
}

void Journal::log_error(std::string const& scope, std::string const& message, std::optional<std::uint64_t> id)
{
    json record { { "scope", scope }, { "message", util::first_chars(message, k_error_chars) } };
    if (id)
        record["id"] = *id;
    event("error", std::move(record));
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
        // Of two faults that met in an awaited `||` or `&&`, the first says what went wrong.
        std::rethrow_exception(runtime::first_fault(fault));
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
