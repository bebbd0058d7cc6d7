/*
 * Turns the status, metrics and transcript lines into ordered JSON, and keeps the shared state's
 * bounded lists. The chat is trimmed to its newest messages. Session-log notes are appended,
 * placed by time or rewritten in place, and once the log passes k_session_log_keep its oldest
 * entries go to the spill file. Every log change runs inside session_log.with, so spill_excess
 * always runs under that lock.
 */
#include "core/state.hpp"

#include <algorithm>
#include <cmath>

namespace state {

using util::ordered_json;

namespace {

constexpr std::size_t k_chat_keep = 24;

// JSON has no number for NaN or infinity, so such values go out as null.
ordered_json finite_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

}

ordered_json StatusInfo::to_json() const
{
    ordered_json o;
    o["listening"] = listening;
    o["stt"] = stt;
    o["audio"] = audio;
    o["sttMode"] = stt_mode;
    o["speech"] = speech;
    o["audioKeptS"] = audio_kept_s;
    o["capture"] = capture;
    o["audioMode"] = audio_mode;
    o["liveModel"] = live_model;
    o["deepModel"] = deep_model;
    o["wispModel"] = wisp_model;
    o["version"] = version;
    o["contextPath"] = context_path;
    ordered_json keys;
    keys["openrouter"] = key_openrouter;
    keys["deepgram"] = key_deepgram;
    o["keys"] = std::move(keys);
    return o;
}

ordered_json Metrics::to_json() const
{
    ordered_json o;
    o["totalIn"] = total_in;
    o["totalOut"] = total_out;
    o["totalCost"] = finite_or_null(total_cost);
    o["requests"] = requests;
    o["lastLatencyMs"] = last_latency_ms ? ordered_json(*last_latency_ms) : ordered_json(nullptr);
    // An absent value is null, and a present cost still passes the finiteness check.
    o["lastCost"] = last_cost ? finite_or_null(*last_cost) : ordered_json(nullptr);
    return o;
}

ordered_json TranscriptLine::to_json() const
{
    ordered_json o;
    o["text"] = text;
    o["final"] = final;
    o["ts"] = ts;
    return o;
}

StatusInfo AppState::status_snapshot() const
{
    // The two authoritative fields are read only after get() has released the status lock, so no
    // two locks are held at once.
    StatusInfo s = status.get();
    s.listening = listening.load();
    s.audio_mode = audio_mode.get();
    return s;
}

Metrics AppState::metrics_snapshot() const { return metrics.get(); }

StatusInfo initial_status(config::Config const& config, std::string const& version)
{
    StatusInfo s;
    s.live_model = config.llm_model;
    s.deep_model = config.deep_model;
    s.wisp_model = config.wisp_model;
    s.version = version;
    s.context_path = util::path_text(config.context_path);
    return s;
}

void chat_push(Locked<std::vector<ChatMsg>>& chat, std::string role, std::string content)
{
    chat.with([&](std::vector<ChatMsg>& list) {
        list.push_back(ChatMsg { std::move(role), std::move(content), util::now_ms() });
        // Trims from the front: with 25 messages, the oldest goes and the newest 24 remain.
        if (list.size() > k_chat_keep)
            list.erase(list.begin(), list.end() - std::ptrdiff_t(k_chat_keep));
    });
}

void AppState::note(EntryKind kind, std::string const& text, Canned canned)
{
    if (util::is_blank(text))
        return;
    session_log.with([&](std::vector<SessionEntry>& log) {
        log.push_back(SessionEntry { text, util::now_ms(), kind, canned });
        spill_excess(log);
    });
}

void AppState::note_at(std::string const& text, std::uint64_t at)
{
    if (util::is_blank(text))
        return;
    session_log.with([&](std::vector<SessionEntry>& log) {
        // After every entry of its time or before, so that entries noted meanwhile stay after it.
        log.insert(util::place_by_time(log, at, &SessionEntry::at), SessionEntry { text, at, EntryKind::Line, Canned::No });
        spill_excess(log);
    });
}

void AppState::note_audio_gap(std::uint64_t at, std::uint64_t ms)
{
    session_log.with([&](std::vector<SessionEntry>& log) {
        SessionEntry e { {}, at, EntryKind::AudioGap };
        // The text stays empty and the length lives in until: 1500 ms heard from 10000 gives until
        // 11500.
        e.until = at + ms;
        log.push_back(std::move(e));
        spill_excess(log);
    });
}

void AppState::renote(std::string const& old_text, std::uint64_t at, std::string const& text)
{
    bool found = session_log.with([&](std::vector<SessionEntry>& log) {
        // Searches newest first, so of identical lines at the same time the latest is rewritten.
        auto it = std::find_if(log.rbegin(), log.rend(), [&](SessionEntry const& e) { return e.kind == EntryKind::Line && e.at == at && e.text == old_text; });
        if (it == log.rend())
            return false;
        it->text = text;
        return true;
    });
    // A line already spilled is inserted anew by its time; note_at locks the log again, so it must
    // run after with has returned.
    if (!found)
        note_at(text, at);
}

void AppState::spill_excess(std::vector<SessionEntry>& log)
{
    if (log.size() <= k_session_log_keep)
        return;
    // While no file takes them, the oldest entries stay in memory: the session keeps every word.
    std::size_t const excess = log.size() - k_session_log_keep;
    // With 4001 entries the excess is 1, and it is erased only if the spill took it; otherwise the
    // log stays over the bound until a later call succeeds.
    if (session_spill.append(config.data_dir, log, excess))
        log.erase(log.begin(), log.begin() + std::ptrdiff_t(excess));
}

}
