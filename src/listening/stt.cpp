#include "listening/stt.hpp"

#include "answer/event.hpp"
#include "answer/run.hpp"
#include "listening/audio.hpp"
#include "core/audio_queue.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "net/dial.hpp"
#include "net/http.hpp"
#include "core/journal.hpp"
#include "listening/session.hpp"
#include "shell/shell.hpp"
#include "base/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace stt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using util::json;

namespace {

constexpr std::size_t k_flush_chars = 400;
constexpr char k_keepalive[] = R"({"type":"KeepAlive"})";
constexpr char k_finalize[] = R"({"type":"Finalize"})";
constexpr char k_close_stream[] = R"({"type":"CloseStream"})";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A member of a JSON object when it has the wanted type.
std::string text_member(json const& o, char const* key)
{
    if (o.is_object()) {
        auto it = o.find(key);
        if (it != o.end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}
bool bool_member(json const& o, char const* key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string first_transcript(json const& msg)
{
    auto channel = msg.find("channel");
    if (channel == msg.end() || !channel->is_object())
        return {};
    auto alternatives = channel->find("alternatives");
    if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty())
        return {};
    return text_member((*alternatives)[0], "transcript");
}

// What the reader hands the connection loop.
struct Incoming {
    enum class Kind { Text, Binary, Oversized, Close, End, Error };
    Kind kind;
    std::string data;
    std::optional<int> code;
    Clock::time_point at {}; // when it had arrived whole
};

// Messages read ahead of the loop, at most. Reading is far cheaper than handling a result, so without a
// bound a relay that sends faster than the loop handles (a flood of interim results) piles its messages
// up here; with it the reader waits, the socket fills and the relay is held back.
constexpr std::size_t k_inbox_keep = 64;
constexpr std::size_t k_inbox_bytes = 4 * k_max_message;

// One WebSocket connection shared by the loop (the only writer) and the reader task (the only reader).
template<class WS>
struct Conn {
    explicit Conn(WS ws)
        : ws(std::move(ws))
    {
    }
    WS ws;
    std::shared_ptr<audio_queue::Doorbell> bell = std::make_shared<audio_queue::Doorbell>();
    // Rung for the reader when the inbox has room again, or when the connection closes.
    std::shared_ptr<audio_queue::Doorbell> room = std::make_shared<audio_queue::Doorbell>();
    std::mutex mutex;
    std::deque<Incoming> inbox;
    std::size_t inbox_bytes { 0 };
    bool closing { false };
    // The loop's alone: the connection opened with a backlog that the relay has not yet answered.
    bool catching_up { false };
    // Whatever the stream needs to outlive it (the TLS context).
    std::shared_ptr<void> keep;

    void deliver(Incoming in)
    {
        in.at = Clock::now();
        {
            std::lock_guard lock(mutex);
            inbox_bytes += in.data.size();
            inbox.push_back(std::move(in));
        }
        bell->ring();
    }
    std::optional<Incoming> take()
    {
        std::optional<Incoming> in;
        bool roomy = false;
        {
            std::lock_guard lock(mutex);
            if (inbox.empty())
                return std::nullopt;
            in = std::move(inbox.front());
            inbox.pop_front();
            inbox_bytes -= in->data.size();
            roomy = !full_locked();
        }
        if (roomy)
            room->ring();
        return in;
    }
    bool waiting()
    {
        std::lock_guard lock(mutex);
        return !inbox.empty();
    }
    // The reader waits while this holds.
    bool full()
    {
        std::lock_guard lock(mutex);
        return full_locked() && !closing;
    }
    void close()
    {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        room->ring();
    }
    bool full_locked() const { return inbox.size() >= k_inbox_keep || inbox_bytes >= k_inbox_bytes; }
    // Any piece of a message counts as hearing from the relay: one still arriving is not a silence.
    void heard(Clock::time_point at)
    {
        std::lock_guard lock(mutex);
        last_heard = std::max(last_heard, at);
    }
    Clock::time_point heard_last()
    {
        std::lock_guard lock(mutex);
        return last_heard;
    }
    Clock::time_point last_heard { Clock::now() };
};

template<class WS>
asio::awaitable<void> read_messages(std::shared_ptr<Conn<WS>> c)
{
    // Messages are read piece by piece so that one larger than the cap is skipped as it arrives, never
    // held whole, and the connection carries on with the next one.
    constexpr std::size_t k_piece = 64 * 1024;
    beast::flat_buffer buffer;
    bool skipping = false;
    std::size_t skipped = 0;
    while (true) {
        auto [ec, n] = co_await c->ws.async_read_some(buffer, k_piece, use_tuple);
        if (!ec) {
            c->heard(Clock::now());
            if (skipping || buffer.size() > k_max_message) {
                skipped += skipping ? n : buffer.size();
                skipping = true;
                buffer.clear();
            }
            if (!c->ws.is_message_done())
                continue;
            if (skipping) {
                c->deliver({ Incoming::Kind::Oversized, std::to_string(skipped), std::nullopt });
            } else {
                auto kind = c->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
                c->deliver({ kind, beast::buffers_to_string(buffer.data()), std::nullopt });
            }
            buffer.clear();
            skipping = false;
            skipped = 0;
            // The ring comes when the loop takes a message or the connection closes; the deadline only
            // bounds a wait the ring could not end.
            while (c->full())
                co_await c->room->wait_until(Clock::now() + std::chrono::seconds(1));
            continue;
        }
        if (ec == websocket::error::closed) {
            auto const& reason = c->ws.reason();
            std::optional<int> code;
            if (reason.code != websocket::close_code::none)
                code = int(reason.code);
            c->deliver({ Incoming::Kind::Close, std::string(reason.reason.c_str()), code });
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
            c->deliver({ Incoming::Kind::End, {}, std::nullopt });
        } else if (ec != asio::error::operation_aborted) {
            c->deliver({ Incoming::Kind::Error, ec.message(), std::nullopt });
        }
        break;
    }
}

struct Target {
    bool tls { false };
    std::string host;
    std::string port;
    std::uint16_t port_number { 0 };
    std::string host_header;
    std::string path;
};

util::Result<Target> parse_target(std::string const& url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return util::error("stt request: " + parsed.error().message());
    Target t;
    // Schemes are case-insensitive: "WSS://" is as good as "wss://".
    auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::wss)
        t.tls = true;
    else if (scheme != boost::urls::scheme::ws)
        return util::error("stt request: unsupported URL scheme " + std::string(parsed->scheme()));
    t.host = parsed->encoded_host();
    if (t.host.empty())
        return util::error("stt request: the URL has no host");
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    t.port_number = parsed->has_port() ? parsed->port_number() : (t.tls ? 443 : 80);
    t.host_header = std::string(parsed->encoded_host()) + (parsed->has_port() ? ":" + t.port : "");
    t.path = std::string(parsed->encoded_path());
    if (t.path.empty())
        t.path = "/";
    if (parsed->has_query())
        t.path += "?" + std::string(parsed->encoded_query());
    return t;
}

std::string const k_timed_out = "Deepgram connect timed out (5 s)";

// The user's text for a failed connect.
util::Result<> connect_error(dial::Failure const& failed)
{
    if (failed.kind == dial::Failure::Kind::Timeout)
        return util::error(k_timed_out);
    return util::error("Deepgram connect failed: " + failed.detail);
}

// Connects the TCP stream within the deadline.
asio::awaitable<util::Result<>> connect_tcp(beast::tcp_stream& stream, Target const& t, Clock::time_point deadline)
{
    auto failed = co_await dial::tcp(stream, t.host, t.port_number, deadline);
    if (failed)
        co_return connect_error(*failed);
    co_return util::Result<> {};
}

template<class WS>
asio::awaitable<util::Result<>> ws_handshake(WS& ws, Target const& t, std::string const& authorization, Clock::time_point deadline,
    std::chrono::milliseconds close_wait)
{
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // The reader enforces its own cap per message and skips what is over it; the stream's limit would
    // end the whole connection instead.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
        req.set(beast::http::field::user_agent, "lumenfold");
    }));
    auto [ec] = co_await ws.async_handshake(t.host_header, t.path, use_tuple);
    if (ec == beast::error::timeout)
        co_return util::error(k_timed_out);
    if (ec)
        co_return util::error("Deepgram connect failed: " + ec.message());
    // From here on the close handshake has its own bound; idleness is watched by the keep-alive.
    limits.handshake_timeout = close_wait;
    ws.set_option(limits);
    co_return util::Result<> {};
}

template<class WS>
asio::awaitable<bool> send_text(WS& ws, char const* text)
{
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(std::string_view(text)), use_tuple);
    (void)n;
    co_return !ec;
}

// The connection loop: audio first, then the relay's messages, then the finalizing tick, then the
// keep-alive; a branch that is ready earlier in that order always wins.
template<class WS>
asio::awaitable<util::Result<>> stream_loop(shell::Shell& app, state::SharedState state, std::shared_ptr<Conn<WS>> c, std::uint64_t generation,
    Words words, Answered const& answered)
{
    auto const t = state->timings.stt;
    auto& queue = *state->audio_queue;
    auto& health = *state->health;
    auto now = Clock::now();
    Receiver rx(app, *state, *words, now);
    bool finalize_sent = false;
    // Audio has gone up on this connection: there is something for the relay to finalize.
    bool sent_audio = false;
    // The generation the capture had moved to when this connection began to finalize for it.
    std::optional<std::uint64_t> moved_to;
    // When the connection ends, whatever the relay does: the finalizing limit after the end of the
    // audio, or the restart limit from the moment the capture moved on. What the relay sent before it
    // is still handled, nothing that came after it is, and no send waits past it; once the capture has
    // moved on, neither does the close, as the next capture's connection waits for this one.
    std::optional<Clock::time_point> end_by;
    bool moved_on = false;
    auto end_within = [&](Clock::duration limit) {
        auto at = Clock::now() + limit;
        end_by = end_by ? std::min(*end_by, at) : at;
    };
    // A send cut short by the limit leaves half a frame on the socket: nothing more may go out.
    bool cut_short = false;
    // A keep-alive that could not go out: the relay may have just ended the connection, and its close or
    // its side's end is on the way to the reader. That end, not the send, says how the connection
    // ended; the send is the failure only when the reader tells nothing of the kind by this time.
    std::optional<Clock::time_point> unsent_until;
    // When the first recognition result came, and whether the connection has held since.
    std::optional<Clock::time_point> first_result;
    bool held = false;
    auto hold = [&] {
        if (!std::exchange(held, true) && answered)
            answered(Heard::Held);
    };
    // The relay's last "Error" message on this connection.
    std::optional<std::string> relay_error;
    // An end in order, unless the relay said the connection failed.
    auto ended = [&]() -> util::Result<> {
        if (relay_error)
            return util::error("STT relay error: " + *relay_error);
        return {};
    };
    auto unsent = [&]() -> util::Result<> {
        if (relay_error)
            return ended();
        return util::error("STT keepalive send failed");
    };

    // A backlog waiting when the connection opens (the audio of an outage) is sent first. Its
    // questions are kept like any line, but only the newest is answered, once the relay has answered
    // the whole backlog: by then the interviewer may have asked several, and moved on.
    auto const backlog = std::chrono::milliseconds(queue.size() * 20);
    c->catching_up = backlog >= k_catch_up_from;
    Clock::duration sent { 0 };
    std::optional<std::string> held_question;
    auto caught_up = [&] {
        c->catching_up = false;
        if (held_question && state->capture_gen.load(std::memory_order_acquire) == generation)
            session::look_for_question(app, state, std::move(*held_question));
        held_question.reset();
    };

    // Once the capture has moved on, the words are kept but a question among them is no longer answered.
    auto flush = [&] {
        if (state->capture_gen.load(std::memory_order_acquire) != generation) {
            session::keep_words(*state, *words);
        } else if (c->catching_up) {
            std::string line = session::keep_words(*state, *words);
            if (session::is_question(line))
                held_question = std::move(line);
        } else {
            session::keep_words_and_ask(app, state, *words);
        }
    };
    auto send = [&](char const* text) -> asio::awaitable<bool> {
        if (cut_short)
            co_return false;
        if (!end_by)
            co_return co_await send_text(c->ws, text);
        auto left = *end_by - Clock::now();
        if (left <= Clock::duration::zero())
            co_return false;
        auto sent = co_await runtime::with_timeout(send_text(c->ws, text), left);
        cut_short = !sent;
        co_return sent.value_or(false);
    };
    // Without a close handshake the guard still drops the socket.
    auto close = [&]() -> asio::awaitable<void> {
        auto closing = [](std::shared_ptr<Conn<WS>> c) -> asio::awaitable<void> {
            co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
        };
        Clock::duration limit = t.close_wait + std::chrono::milliseconds(100);
        if (moved_on)
            limit = std::min(limit, *end_by - Clock::now());
        if (cut_short || limit <= Clock::duration::zero())
            co_return;
        co_await runtime::with_timeout(closing(c), limit);
    };

    // The keep-alive timer's first tick comes at once: the relay hears from us before any audio.
    if (co_await send(k_keepalive))
        health.beat("stt");
    else
        unsent_until = Clock::now() + t.close_wait;
    auto next_ka = Clock::now() + t.keepalive;
    auto next_tk = Clock::now();

    auto finish = [&]() -> asio::awaitable<util::Result<>> {
        flush();
        co_await close();
        co_return ended();
    };

    // The end of the audio: Finalize and CloseStream, then the relay's last results are read until it
    // closes or the limit passes. A send that fails is let be: the relay's answer may still come.
    auto finalize = [&](std::chrono::milliseconds limit) -> asio::awaitable<void> {
        finalize_sent = true;
        end_within(limit);
        co_await send(k_finalize);
        co_await send(k_close_stream);
    };

    while (true) {
        if (auto now_gen = state->capture_gen.load(std::memory_order_acquire); now_gen != generation) {
            // A capture that moved on (a restart, a stop by command) ends its connection as the end of
            // the audio does, briefly: the relay's results for the audio it already has are kept, in
            // order, before the next capture's. A connection already finalizing for a stop, or moved on
            // from again, ends at once: whoever moved the generation has waited for it long enough.
            if (!moved_on) {
                moved_on = true;
                end_within(t.restart_limit);
            }
            if (!finalize_sent && sent_audio && !unsent_until) {
                moved_to = now_gen;
                co_await finalize(t.restart_limit);
                continue;
            }
            if (!moved_to || *moved_to != now_gen) {
                co_await close();
                co_return util::Result<> {};
            }
        }
        if (end_by && Clock::now() >= *end_by && !c->waiting())
            co_return co_await finish();
        if (unsent_until && Clock::now() >= *unsent_until)
            co_return unsent();

        // Audio first, until Finalize has gone out.
        if (!finalize_sent && !unsent_until) {
            std::optional<audio_queue::Gap> gap;
            auto chunk = queue.try_pop(gap);
            if (!chunk && queue.closed())
                chunk = queue.try_pop(gap);
            // The audio dropped before this chunk is told here, after the words of the audio before it
            // and before the words of this chunk.
            if (gap)
                session::keep_gap(app, *state, *gap);
            if (chunk) {
                c->ws.binary(true);
                // Fifty of these a second: the write usually completes at once, and the loop goes on
                // on the same thread.
                auto [ec, n] = co_await runtime::continue_with<void(error_code, std::size_t)>(
                    [&ws = c->ws, &data = *chunk](auto handler) { ws.async_write(asio::buffer(data), std::move(handler)); });
                (void)n;
                if (ec) {
                    flush();
                    co_return ended();
                }
                sent_audio = true;
                sent += std::chrono::milliseconds(audio_queue::audio_ms(chunk->size()));
                continue;
            }
            if (queue.closed()) {
                co_await finalize(t.finalize_limit);
                continue;
            }
        }

        // Then the next message from the relay.
        if (auto in = c->take()) {
            if (end_by && in->at > *end_by)
                co_return co_await finish();
            now = Clock::now();
            Receiver::Outcome out;
            switch (in->kind) {
            case Incoming::Kind::End:
                co_return ended();
            case Incoming::Kind::Error:
                if (unsent_until)
                    co_return unsent();
                co_return util::error("STT socket error: " + in->data);
            case Incoming::Kind::Text:
                out = rx.handle_text(in->data, now);
                break;
            case Incoming::Kind::Binary:
                out = rx.handle_binary(in->data, now);
                break;
            case Incoming::Kind::Oversized:
                rx.reject(util::error("the message is too large (" + in->data + " bytes; the limit is " + std::to_string(k_max_message) + ")"));
                break;
            case Incoming::Kind::Close:
                out = rx.handle_close(in->code, in->data);
                break;
            }
            // Only a recognition result shows that the relay answers: an open socket, or a relay that
            // answers every connection with an error and a close, does not. That it works again takes
            // a connection that held: a final result with words, or some seconds of life after the first.
            if (out.result && !first_result) {
                first_result = now;
                if (answered)
                    answered(Heard::First);
            }
            if (out.words)
                hold();
            if (out.error)
                relay_error = std::move(out.error);
            if (out.flush || out.done)
                flush();
            // The relay has answered the backlog: a final result that ends past it says so, or, from a
            // relay that does not say where its results lie in the audio, one once the backlog has gone up.
            if (c->catching_up && out.words && (out.audio_end ? *out.audio_end >= backlog : sent >= backlog))
                caught_up();
            if (out.done) {
                if (in->kind != Incoming::Kind::Close)
                    co_await close();
                co_return ended();
            }
            continue;
        }

        // Then the tick: after Finalize, hand on a quiet utterance.
        now = Clock::now();
        if (finalize_sent && now >= next_tk) {
            next_tk = runtime::next_tick(next_tk, now, t.tick);
            if (now - rx.last_final > t.quiet && !rx.utterance().empty()) {
                flush();
                rx.last_final = Clock::now();
            }
            continue;
        }

        // Last the keep-alive, which also notices a relay that has gone quiet.
        if (!unsent_until && now >= next_ka) {
            next_ka = runtime::next_tick(next_ka, now, t.keepalive);
            if (!co_await send(k_keepalive)) {
                unsent_until = Clock::now() + t.close_wait;
                continue;
            }
            if (Clock::now() - c->heard_last() > t.idle)
                co_return util::error("Deepgram idle for 20 s");
            health.beat("stt");
            continue;
        }

        // A connection that lived long enough after its first result has held.
        std::optional<Clock::time_point> holds_at;
        if (first_result && !held) {
            holds_at = *first_result + t.held;
            if (now >= *holds_at) {
                hold();
                continue;
            }
        }

        // Nothing is ready: sleep until a chunk or a message rings the bell, or the next timer that has
        // work to do (the tick only matters once Finalize has gone out).
        auto wake = unsent_until.value_or(next_ka);
        if (finalize_sent)
            wake = std::min(wake, next_tk);
        if (end_by)
            wake = std::min(wake, *end_by);
        if (holds_at)
            wake = std::min(wake, *holds_at);
        co_await c->bell->wait_until(wake);
    }
}

// How the reader's end reaches the connection: once, with the fault that ended it (null for none).
using ReaderEnd = asio::experimental::concurrent_channel<void(error_code, std::exception_ptr)>;
// How long a closed connection waits for its reader to see the socket closed before cancelling it.
constexpr auto k_reader_stop = std::chrono::seconds(2);

// Closes the socket when the connection's scope ends, however it ends, so the reader stops.
template<class WS>
struct ConnGuard {
    std::shared_ptr<Conn<WS>> c;
    audio_queue::AudioQueue& queue;
    ~ConnGuard()
    {
        queue.unwatch(c->bell);
        error_code ignored;
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        // A reader waiting for room goes on to find the socket closed.
        c->close();
    }
};

template<class WS>
asio::awaitable<util::Result<>> run_connection(shell::Shell& app, state::SharedState state, WS ws, std::uint64_t generation, Words words,
    Answered answered, std::shared_ptr<void> keep = nullptr)
{
    auto c = std::make_shared<Conn<WS>>(std::move(ws));
    c->keep = std::move(keep);
    auto executor = co_await asio::this_coro::executor;
    state->audio_queue->watch(c->bell);
    // The reader runs on this task's executor, as the stream allows one strand only; its end, with the
    // fault that ended it if any, comes back over this channel.
    auto reader_end = std::make_shared<ReaderEnd>(executor, 1);
    auto reader_stop = std::make_shared<asio::cancellation_signal>();
    util::Result<> result;
    std::exception_ptr loop_fault;
    {
        ConnGuard<WS> guard { c, *state->audio_queue };
        asio::co_spawn(executor, read_messages(c),
            asio::bind_cancellation_slot(reader_stop->slot(), [reader_end, reader_stop](std::exception_ptr fault) { reader_end->try_send(error_code {}, fault); }));
        try {
            result = co_await stream_loop(app, state, c, generation, words, answered);
        } catch (...) {
            loop_fault = std::current_exception();
        }
    }
    // However the connection ended (the relay's side gone, a socket error, a failed keep-alive, the idle
    // limit, the capture moving on, a fault), the words it holds are on the card already, the sentence
    // in progress too: they become lines rather than be lost, before any reconnect (the sentence marked
    // unconfirmed), and before anything here can be cancelled (the next capture's worker stops one that
    // outlives the restart limit, perhaps just as it ends). They are this capture's words only: a newer
    // capture gathers its own. Once the capture has moved on, a question among them is kept but no
    // longer answered.
    bool const current = state->capture_gen.load(std::memory_order_acquire) == generation;
    session::keep_all(app, state, *words, current && !c->catching_up ? session::Ask::Yes : session::Ask::No);
    // The guard has closed the socket, which ends the reader. It is waited for however the loop ended,
    // a cancelled worker too, so that nothing outlives the worker; one that has not seen the close in
    // time is cancelled, and then waited for.
    co_await asio::this_coro::reset_cancellation_state();
    auto ended = co_await runtime::with_timeout(reader_end->async_receive(asio::use_awaitable), k_reader_stop);
    if (!ended) {
        reader_stop->emit(asio::cancellation_type::terminal);
        ended = co_await reader_end->async_receive(asio::use_awaitable);
    }
    if (loop_fault)
        std::rethrow_exception(loop_fault);
    // A reader that faulted ends the worker with its fault, for the worker's guard to record.
    if (*ended)
        std::rethrow_exception(*ended);
    co_return result;
}

// The HTTP client's TLS settings, so that the speech socket trusts exactly the roots the relay requests
// do; a context of its own only when there is no client.
util::Result<std::shared_ptr<ssl::context>> tls_context(state::AppState const& state)
{
    if (state.http)
        return state.http->tls_context();
    return dial::tls_context({});
}

}

std::string escape_query_value(std::string_view text)
{
    static constexpr boost::urls::grammar::lut_chars k_kept = boost::urls::unreserved_chars + '/';
    return boost::urls::encode(text, k_kept);
}

std::string listen_query(std::string const& model, std::string const& language)
{
    return "model=" + escape_query_value(model) + "&language=" + escape_query_value(language)
        + "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true&punctuate=true&endpointing=300"
          "&vad_events=true&utterance_end_ms=1000";
}

std::string relay_url(std::string const& base, std::string const& query)
{
    // Only the scheme at the start changes, whatever its case; the rest of the base is kept as written.
    std::string url = base;
    auto lower_prefix = [&](std::string_view prefix) {
        return boost::beast::iequals(std::string_view(url).substr(0, prefix.size()), prefix);
    };
    if (lower_prefix("https://"))
        url.replace(0, 8, "wss://");
    else if (lower_prefix("http://"))
        url.replace(0, 7, "ws://");
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/api/stt?" + query;
}

bool mock_enabled() { return util::env_switch("LUMENFOLD_MOCK"); }

std::string Receiver::utterance() const
{
    std::lock_guard lock(m_words.mutex);
    return m_words.text;
}

Receiver::Outcome Receiver::handle_binary(std::string_view bytes, Clock::time_point now) { return handle_text(util::lossy_utf8(bytes), now); }

void Receiver::reject(util::Error const& why)
{
    rejected += 1;
    m_state.health->log().write("warn", "stt_message_rejected", json { { "error", why.message } });
}

Receiver::Outcome Receiver::handle_close(std::optional<int> code, std::string const& reason)
{
    if (code)
        m_state.health->log().write("warn", "stt_close", json { { "code", *code }, { "reason", reason } });
    return { .done = true, .flush = true };
}

Receiver::Outcome Receiver::handle_text(std::string_view text, Clock::time_point now)
{
    if (auto why = util::json_bounds_error(text, { .max_bytes = k_max_message, .max_depth = k_max_depth })) {
        reject(util::error(std::move(*why)));
        return {};
    }
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object())
        return {};
    auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string())
        return {};
    std::string const type = type_it->get<std::string>();

    if (type == "Error") {
        std::string error = "unknown";
        if (auto d = msg.find("description"); d != msg.end() && d->is_string())
            error = d->get<std::string>();
        else if (auto m = msg.find("message"); m != msg.end() && m->is_string())
            error = m->get<std::string>();
        m_state.health->log().write("warn", "stt_api_error", json { { "error", error } });
        return { .error = std::move(error) };
    }
    if (type == "Metadata")
        return { .done = true, .flush = false };
    if (type == "UtteranceEnd")
        return { .done = false, .flush = true };
    if (type != "Results")
        return {};

    std::string line = util::trim(first_transcript(msg));
    if (line.empty())
        return { .result = true };
    bool const is_final = bool_member(msg, "is_final");
    bool const speech_final = bool_member(msg, "speech_final");
    // A final result joins the pending words before the card shows it, so that a stop that comes after
    // the card has it saves it too.
    bool long_enough = false;
    {
        auto& pending = m_words;
        std::lock_guard lock(pending.mutex);
        if (is_final) {
            // Only the first final result after a connection's end can confirm the sentence it kept.
            if (auto kept = std::exchange(pending.unconfirmed, std::nullopt); kept && pending.text.empty() && session::confirms(kept->words, line))
                pending.confirms = std::move(kept);
            if (!pending.text.empty())
                pending.text += ' ';
            pending.text += line;
            pending.interim.clear();
        } else {
            if (pending.interim.empty())
                pending.interim_at = util::now_ms();
            pending.interim = line;
        }
        long_enough = util::char_count(pending.text) > k_flush_chars;
    }
    if (is_final)
        last_final = now;
    m_app.emit_coalesced("transcript", state::TranscriptLine { line, is_final, util::now_ms() }.to_json(),
        is_final ? shell::Shell::Supersede::No : shell::Shell::Supersede::Yes);
    m_state.health->beat("stt");
    m_state.health->ok("stt");
    if (is_final || speech_final)
        diag::event(m_state, "stt", json { { "final", is_final }, { "len", util::char_count(line) }, { "speechFinal", speech_final } });
    bool flush = line.back() == '?' || speech_final || long_enough;
    std::optional<Clock::duration> audio_end;
    auto start = msg.find("start");
    auto duration = msg.find("duration");
    if (is_final && start != msg.end() && start->is_number() && duration != msg.end() && duration->is_number())
        audio_end = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(start->get<double>() + duration->get<double>()));
    return { .done = false, .flush = flush, .result = true, .words = is_final, .audio_end = audio_end };
}

void show_speech(shell::Shell& app, state::AppState& state, std::uint64_t generation, std::string_view speech)
{
    // The generation is read under the status lock: a newer capture's start writes its own status under
    // the same lock after moving the generation, so a worker that lost the race writes nothing.
    bool const changed = state.status.with([&](state::StatusInfo& s) {
        if (state.capture_gen.load(std::memory_order_acquire) != generation || s.speech == speech)
            return false;
        s.speech = std::string(speech);
        return true;
    });
    if (!changed)
        return;
    app.emit("status", state.status_snapshot().to_json());
    // What the card was told, for a look at an outage afterwards.
    diag::event(state, "speech", json { { "speech", speech } });
}

namespace {

// What the card and the records are told when recognition is down for `reason`: the journal, health,
// the health log's `event`, the card's `speech` status, and the scripted line when mocking.
void tell_down(shell::Shell& app, state::SharedState const& state, std::string const& reason, std::uint64_t generation, MockLine mock,
    char const* event, std::string_view speech)
{
    state->journal->log_error("stt", reason);
    state->health->fail("stt", reason);
    state->health->log().write("warn", event, json { { "reason", reason } });
    show_speech(app, *state, generation, speech);
    if (mock == MockLine::Start && mock_enabled())
        health::spawn_guarded(state, "stt", audio::run_mock_timeline(app, state, generation), health::Beat::No);
}

// The target of a connection to `url` with `authorization`, or what it can never do, whatever the
// relay: an address that is no speech relay's, an authorization that is no header value, a token that
// would go out in plain text.
util::Result<Target> usable_target(state::AppState const& state, std::string const& url, std::string const& authorization)
{
    auto target = parse_target(url);
    if (!target)
        return util::error(target.error().message);
    if (!http::check_header("Authorization", authorization))
        return util::error("failed to parse header value");
    bool has_token = state.config.proxy_token && !state.config.proxy_token->empty();
    if (!target->tls && has_token && !http::is_loopback_host(target->host))
        return util::error("stt request: the access token is only sent over wss:// or to a loopback address; set PROXY_BASE to an "
                           "https:// address");
    return target;
}

}

void fallback(shell::Shell& app, state::SharedState const& state, std::string const& reason, std::uint64_t generation, MockLine mock)
{
    tell_down(app, state, reason, generation, mock, "stt_gave_up", k_stopped);
    // The scope lets the card tell this word from an answer's failure: its stopped banner already says
    // it in the user's language.
    json gave_up = llm::answer_error(k_gave_up);
    gave_up["scope"] = "stt";
    app.emit(llm::k_answer_event, gave_up);
}

void retry_slowly(shell::Shell& app, state::SharedState const& state, std::string const& reason, std::uint64_t generation, MockLine mock)
{
    tell_down(app, state, reason, generation, mock, "stt_retrying", k_retrying);
}

runtime::Task<util::Result<>> connect_once(shell::Shell& app, state::SharedState state, std::string url, std::string authorization,
    std::uint64_t generation, Words words, Answered answered)
{
    auto const t = state->timings.stt;
    auto target = usable_target(*state, url, authorization);
    if (!target)
        co_return util::error(target.error().message);

    auto executor = co_await asio::this_coro::executor;
    auto deadline = Clock::now() + t.connect;
    if (!target->tls) {
        websocket::stream<beast::tcp_stream> ws(executor);
        if (auto r = co_await connect_tcp(beast::get_lowest_layer(ws), *target, deadline); !r)
            co_return r;
        if (auto r = co_await ws_handshake(ws, *target, authorization, deadline, t.close_wait); !r)
            co_return r;
        co_return co_await run_connection(app, state, std::move(ws), generation, std::move(words), std::move(answered));
    }

    auto tls = tls_context(*state);
    if (!tls)
        co_return util::error("Deepgram connect failed: " + tls.error().message);
    websocket::stream<dial::TlsStream> ws(executor, **tls);
    if (auto r = co_await connect_tcp(beast::get_lowest_layer(ws), *target, deadline); !r)
        co_return r;
    auto failed = co_await dial::tls_handshake(ws.next_layer(), target->host, deadline);
    if (failed)
        co_return connect_error(*failed);
    if (auto r = co_await ws_handshake(ws, *target, authorization, deadline, t.close_wait); !r)
        co_return r;
    // The TLS context must outlive the stream that uses it.
    co_return co_await run_connection(app, state, std::move(ws), generation, std::move(words), std::move(answered), *tls);
}

namespace {

// Waits out a back-off, or less when the capture ends or moves on meanwhile: the queue rings its
// watchers on every push, close and reset, and each ring looks at both.
runtime::Task<void> pause(state::AppState& state, std::uint64_t generation, Clock::duration wait)
{
    auto& queue = *state.audio_queue;
    auto bell = std::make_shared<audio_queue::Doorbell>();
    queue.watch(bell);
    struct Unwatch {
        audio_queue::AudioQueue& queue;
        std::shared_ptr<audio_queue::Doorbell> const& bell;
        ~Unwatch() { queue.unwatch(bell); }
    } unwatch { queue, bell };
    auto const until = Clock::now() + wait;
    while (Clock::now() < until && !queue.closed() && state.capture_gen.load(std::memory_order_acquire) == generation)
        co_await bell->wait_until(until);
}

}

runtime::Task<void> run_supervised(shell::Shell& app, state::SharedState state, std::uint64_t generation, Words words)
{
    auto const t = state->timings.stt;
    auto const& cfg = state->config;
    std::string const url = relay_url(cfg.proxy_base.value_or(config::k_default_proxy_base), listen_query(cfg.deepgram_model, cfg.deepgram_language));
    std::string const authorization = "Bearer " + cfg.proxy_token.value_or("");
    auto moved = [&] { return state->capture_gen.load(std::memory_order_acquire) != generation; };
    auto breaker = [&](auto f) { return state->stt_circuit.with(f); };
    // Failed or ended connections since the last one that lived long.
    std::uint32_t attempts = 0;
    // The card has been told that the quick attempts failed, and not yet that recognition is back.
    bool retrying = false;
    auto mock = MockLine::Start;
    std::string last_failure;
    auto go_slow = [&](std::string const& reason) {
        retry_slowly(app, state, reason, generation, mock);
        mock = MockLine::Skip;
        retrying = true;
    };
    // Trying again cannot mend these: recognition has really stopped, and the card says so.
    if (auto usable = usable_target(*state, url, authorization); !usable) {
        fallback(app, state, usable.error().message, generation, mock);
        co_return;
    }
    // A connection held: recognition works, whatever came before. After the slow pace the card hears
    // that it is back, and a later outage gets its quick attempts again. A first result alone shows the
    // card live only while it has not been told that the quick attempts failed.
    bool resumed = false;
    auto answered = [&](Heard heard) {
        if (heard == Heard::First) {
            if (!retrying)
                show_speech(app, *state, generation, k_live);
            return;
        }
        breaker([](circuit::CircuitBreaker& b) { b.reset(); });
        state->health->ok("stt");
        show_speech(app, *state, generation, k_live);
        if (retrying) {
            state->health->log().write("info", "stt_resumed", json { { "attempts", attempts } });
            retrying = false;
            resumed = true;
        }
    };

    // A capture that ended during a back-off gets one more attempt only for the audio it left queued.
    auto nothing_left = [&] { return state->audio_queue->closed() && state->audio_queue->size() == 0; };
    while (!moved() && !nothing_left()) {
        // Alive and trying, also while it waits at the slow pace.
        state->health->beat("stt");
        if (!retrying && breaker([](circuit::CircuitBreaker& b) { return b.is_open(); })) {
            // Opened by an earlier capture's failures: no quick attempts, straight to the slow pace.
            go_slow("STT circuit open");
            attempts = std::max(attempts, k_quick_attempts);
        } else {
            // Once retrying, each attempt tests the relay whatever the breaker says: the slow pace is the
            // limit then.
            auto started = Clock::now();
            resumed = false;
            auto outcome = co_await connect_once(app, state, url, authorization, generation, words, answered);
            if (moved() || state->audio_queue->closed())
                break;
            if (resumed || Clock::now() - started > t.long_lived)
                attempts = 0;
            if (outcome) {
                // An orderly end counts as a success for the breaker, as an answer does.
                breaker([](circuit::CircuitBreaker& b) { b.reset(); });
                state->health->ok("stt");
            } else {
                std::string const& m = outcome.error().message;
                state->health->fail("stt", m);
                // While retrying the same failure every few seconds says nothing new.
                if (!retrying || m != last_failure)
                    state->journal->log_error("stt", m);
                last_failure = m;
                state->health->log().write("warn", "stt_error", json { { "error", m } });
                if (breaker([](circuit::CircuitBreaker& b) { return b.failure(); }) && !retrying)
                    go_slow(m);
            }
            attempts += 1;
            state->reconnects.fetch_add(1);
            if (attempts >= k_quick_attempts && !retrying)
                go_slow("STT reconnect limit");
            if (!retrying)
                show_speech(app, *state, generation, k_reconnecting);
        }
        // 600 ms and 1200 ms between the quick attempts, then growing to the slow pace.
        auto wait = std::min<Clock::duration>(t.backoff * (1u << (std::clamp(attempts, 1u, 16u) - 1)), t.retry_cap);
        co_await pause(*state, generation, wait);
    }
    // The capture ended with audio that never went up (the relay was away to the end): it is told,
    // before the session that holds it is saved. A capture that moved on has made the queue its own.
    if (!moved()) {
        if (auto rest = state->audio_queue->take_rest())
            session::keep_gap(app, *state, *rest);
    }
    show_speech(app, *state, generation, k_idle);
}

runtime::Task<void> worker(shell::Shell& app, state::SharedState state, std::uint64_t generation, Words words, std::optional<runtime::TaskHandle> previous)
{
    // The last capture's connection may still be reading its relay's answer to what it heard: its lines
    // come first, so this worker connects only once that one has ended. It ends by itself within the
    // restart limit of seeing the capture move on, once it has handled what the relay sent by then; one
    // that has not ended by twice the limit (held up in a write of its audio) is stopped, which cuts its
    // socket and keeps the words it holds as it ends. A worker that has not ended even then is left to
    // end on its own.
    if (previous && !previous->is_finished()) {
        auto const limit = state->timings.stt.restart_limit;
        if (!co_await runtime::with_timeout(previous->join(), 2 * limit)) {
            previous->abort();
            (void)co_await runtime::with_timeout(previous->join(), limit);
        }
    }
    co_await run_supervised(app, std::move(state), generation, std::move(words));
}

}
