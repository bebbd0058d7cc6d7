// The fake relay's server: one accept loop and one coroutine per connection on the relay's own
// io_context thread. HTTP connections serve requests one after another (keep-alive); a WebSocket upgrade
// on api/stt turns the connection into a speech session run by a reader, a writer and a timer task.
// Scripts and records live behind one mutex shared with the test thread.
#include "fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <future>
#include <thread>

namespace fake_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaiting with this token hands back the error code next to the results instead of throwing, so
// every network step below checks ec itself and a client that goes away ends its own task quietly
// instead of raising an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Passed to each request parser in http_session. A body larger than this makes the read fail,
// which ends that connection's loop without any reply.
constexpr std::size_t max_body_bytes = 64 * 1024 * 1024;
// An idle keep-alive connection is closed after this long, as a real server would.
constexpr auto idle_request_limit = std::chrono::seconds(60);
// Audio is 16 kHz mono s16le: 32000 bytes per second.
constexpr double audio_bytes_per_second = 32000.0;

using Request = http::request<http::string_body>;

// Compact single-line output. Invalid UTF-8 in a recorded string is replaced rather than throwing,
// so echoing arbitrary client text back into JSON cannot abort a reply or an inspection dump.
std::string dump(Json const& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The size check guards the substr call. Any prefix is accepted, so "/relay/v2/api/llm" ends with
// "/api/llm" just as "/api/llm" does.
bool ends_with_path(std::string_view path, std::string_view suffix)
{
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

// With no '?' the find yields npos and substr keeps the whole target. For example "/api/gate?x=1"
// gives "/api/gate".
std::string path_of(std::string_view target)
{
    return std::string(target.substr(0, target.find('?')));
}

// The endpoint is chosen by path suffix alone, after the query is stripped. For example
// "/relay/api/gate?debug=1" becomes "gate". The suffixes cannot overlap, so the order of the
// checks does not matter. Anything unmatched is "other", which http_session answers with 404.
std::string endpoint_of(std::string_view target)
{
    auto path = path_of(target);
    if (ends_with_path(path, "/api/llm"))
        return "llm";
    if (ends_with_path(path, "/api/gate"))
        return "gate";
    if (ends_with_path(path, "/api/diag"))
        return "diag";
    if (ends_with_path(path, "/api/stt"))
        return "stt";
    if (ends_with_path(path, "/v1/systemone"))
        return "scoring";
    return "other";
}

// The prefix is case-sensitive, and a missing header reads as empty, so it fails the prefix test.
// With no expected token configured, any non-empty token passes. So "Bearer x" is accepted but
// "Bearer " alone is refused.
bool bearer_accepted(std::string_view header, std::string const& expected)
{
    constexpr std::string_view prefix = "Bearer ";
    if (header.substr(0, prefix.size()) != prefix)
        return false;
    auto token = header.substr(prefix.size());
    return expected.empty() ? !token.empty() : token == expected;
}

// The answer text cut after every space, each piece keeping its space.
std::vector<std::string> tokens_of(std::string const& text)
{
    // Concatenating the pieces gives back the exact input. For example "a b  c" gives "a ", "b ",
    // " ", "c": a second space becomes a token of its own. Empty text gives no tokens.
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto space = text.find(' ', begin);
        auto end = space == std::string::npos ? text.size() : space + 1;
        out.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return out;
}

// Joins consecutive tokens into pieces of per_chunk tokens, the last piece taking the remainder.
// For example "a b c" with 2 gives "a b " and "c". per_chunk is expected to be at least 1, because
// the index advances by it.
std::vector<std::string> group_tokens(std::string const& text, int per_chunk)
{
    std::vector<std::string> out;
    auto tokens = tokens_of(text);
    for (std::size_t i = 0; i < tokens.size(); i += per_chunk) {
        std::string piece;
        for (std::size_t k = i; k < std::min(tokens.size(), i + per_chunk); ++k)
            piece += tokens[k];
        out.push_back(std::move(piece));
    }
    return out;
}

// Seconds since the epoch for the "created" field of completion objects.
std::int64_t unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Current UTC time at second precision in the ISO 8601 "Z" form, used as the created field of
// speech Metadata messages. The buffer holds the 20 characters plus terminator with room to spare.
std::string iso_now()
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Picks the reply for one request: a reply whose match occurs in the body, else the next reply of the
// sequence (the last one repeating), else the default.
template<class R>
R pick(std::vector<R> const& replies, std::size_t& next, std::string_view body)
{
    // A reply whose match text occurs in the body wins over the sequence, and taking it does not
    // advance the sequence cursor.
    for (auto const& r : replies) {
        if (!r.match.empty() && body.find(r.match) != std::string_view::npos)
            return r;
    }
    // Only replies without a match take part in the sequence, in script order.
    std::vector<R const*> sequence;
    for (auto const& r : replies) {
        if (r.match.empty())
            sequence.push_back(&r);
    }
    // With no sequence reply and no match, the default-constructed reply is returned, so that
    // type's defaults decide what the client gets.
    if (sequence.empty())
        return R {};
    // The cursor keeps counting but is clamped on use. For a sequence [A, B] the calls return A,
    // B, B, B and so on.
    auto index = std::min(next, sequence.size() - 1);
    ++next;
    return *sequence[index];
}

// A zero or negative delay returns at once without creating a timer. The wait's error is ignored,
// so a cancelled timer merely ends the sleep early.
asio::awaitable<void> sleep_ms(int ms)
{
    if (ms <= 0)
        co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(use_tuple);
}

// Completion handler for co_spawned connection tasks. A null pointer means the task finished
// normally. Otherwise the std::exception's message is written to stderr and the server thread
// carries on.
void log_failure(std::exception_ptr fault)
{
    if (!fault)
        return;
    try {
        std::rethrow_exception(fault);
    } catch (std::exception const& e) {
        std::cerr << "[fake-relay] connection task failed: " << e.what() << "\n";
    }
}

}

// ---------------------------------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // Case-insensitive, as HTTP field names are. When a header is repeated, the first recorded
    // value is returned.
    for (auto const& [key, value] : headers) {
        if (beast::iequals(key, name))
            return value;
    }
    return std::nullopt;
}

// Parsing without exceptions: a body that is not valid JSON yields a null Json rather than
// throwing.
Json RecordedRequest::json() const
{
    auto j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// Everything after the first '?'. Empty when there is no query or when the target ends with '?'.
std::string RecordedRequest::query() const
{
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Joins the binary frames in arrival order. Frames whose bytes were dropped by the audio record
// limit add nothing, so the result can be shorter than audio_bytes.
std::string SttConnection::audio() const
{
    std::string out;
    for (auto const& f : received) {
        if (f.kind == WsFrame::Kind::Binary)
            out += f.data;
    }
    return out;
}

// One entry per text frame, in order, with "" for frames that are not a JSON object with a string
// "type". The positions therefore line up with the text frames received.
std::vector<std::string> SttConnection::text_types() const
{
    std::vector<std::string> out;
    for (auto const& f : received) {
        if (f.kind != WsFrame::Kind::Text)
            continue;
        auto j = Json::parse(f.data, nullptr, false);
        out.push_back(j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "");
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Refusing port.
// ---------------------------------------------------------------------------------------------------

boost::system::result<RefusingPort> RefusingPort::create()
{
    // Binds a loopback TCP socket to port 0 and never listens. While it stays bound, the
    // kernel-chosen port refuses connections and no other socket can take it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return boost::system::error_code(errno, boost::system::system_category());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // On a failed bind or getsockname the error is captured before close, because close may change
    // errno, and the descriptor is released so none leaks.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        auto ec = boost::system::error_code(errno, boost::system::system_category());
        ::close(fd);
        return ec;
    }
    // getsockname filled in the port the kernel picked; it is stored in host byte order.
    return RefusingPort(fd, ntohs(address.sin_port));
}

// The moved-from object is left holding -1, so only one of the two ever closes the descriptor.
RefusingPort::RefusingPort(RefusingPort&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_port(other.m_port)
{
}

// The descriptor already held is closed before the other's is taken over. Self-assignment is a
// no-op.
RefusingPort& RefusingPort::operator=(RefusingPort&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = other.m_port;
    }
    return *this;
}

RefusingPort::~RefusingPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The URL of a port where connecting is refused, for tests of an unreachable relay.
std::string RefusingPort::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// ---------------------------------------------------------------------------------------------------
// Server state.
// ---------------------------------------------------------------------------------------------------

namespace {
// Declared ahead so Impl can keep the set of live session pointers that outages and cut_stt reach.
struct SttSession;
}

// Shared between the test thread and the server thread. The fields marked as guarded are read and
// written only under mutex. live and refusing are touched only on the server thread.
struct FakeRelay::Impl {
    Options options;
    // Reset in create once the listener is up, so every at_ms counts from when the relay first
    // accepted connections.
    Clock::time_point started { Clock::now() };
    std::uint16_t port { 0 };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Bumped by touch on every record change. wait_until compares it before and after running its
    // predicate so that a change in between is not missed.
    std::uint64_t changes { 0 };

    // Guarded by mutex.
    Script script;
    // Sequence cursors per lane, keyed by the script map key actually used ("*" when a lane falls
    // back to the wildcard).
    std::map<std::string, std::size_t> llm_next;
    std::size_t gate_next { 0 }, diag_next { 0 }, scoring_next { 0 }, stt_options_next { 0 };
    // Starts at 1, so seq 0 names no record. Inspection replies pass 0, and set_status then finds
    // nothing to update.
    std::uint64_t next_seq { 1 };
    // Connection numbers are not reset by clear_records, so indexes stay unique for the relay's
    // lifetime.
    std::uint64_t next_stt_index { 0 };
    // Counts JSON-object diag reports, including ones the script fails, and supplies the number in
    // the default "report-N" id.
    std::uint64_t reports { 0 };
    std::uint64_t connections_accepted { 0 };
    std::vector<RecordedRequest> requests;
    std::vector<SttConnection> stt;
    // Binary bytes kept across all connections. Once a frame would push this over the audio record
    // limit, its data is discarded but its size still counts.
    std::size_t audio_kept { 0 };
    std::map<std::string, std::size_t> text_types_received; // "type" of text frames over all connections

    // Declared after the state above so that coroutine frames die before the state they point into.
    std::unique_ptr<asio::io_context> ctx { std::make_unique<asio::io_context>(1) };
    // The server's thread runs until stop(), also through an outage with no connection open.
    asio::executor_work_guard<asio::io_context::executor_type> work { ctx->get_executor() };
    // Optional so an outage can close and drop it and a later listen can put a fresh one in place.
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    // On the server's thread only: the speech connections open now, and during an outage the socket
    // that keeps the port bound without listening.
    std::set<SttSession*> live;
    std::optional<tcp::socket> refusing;

    // Options are copied in. port and started are set by create before the thread starts.
    explicit Impl(Options o)
        : options(std::move(o))
    {
    }

    std::int64_t ms_since_start(Clock::time_point at) const
    {
        // Milliseconds from started; negative for instants before the listener came up.
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
    }

    // Call with the lock held after changing a record.
    void touch()
    {
        ++changes;
        changed.notify_all();
    }

    void log(std::string const& line) const
    {
        if (options.log)
            options.log(line);
    }

    // The record is built without the lock, which is held only to assign the sequence number and
    // append. The returned seq is how set_status and note_delta find the record later.
    std::uint64_t record(std::string const& endpoint, Request const& req, Clock::time_point at)
    {
        RecordedRequest r;
        r.endpoint = endpoint;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (auto const& field : req)
            r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        r.body = req.body();
        r.at = at;
        r.at_ms = ms_since_start(at);
        // Lane and stream are parsed only for llm requests. A body that is not an object leaves
        // the defaults.
        if (endpoint == "llm") {
            auto body = Json::parse(req.body(), nullptr, false);
            if (body.is_object()) {
                if (auto lane = body.find("lane"); lane != body.end() && lane->is_string())
                    r.lane = lane->get<std::string>();
                // Only a JSON boolean true sets stream: a string "true" or the number 1 compares
                // unequal.
                if (auto stream = body.find("stream"); stream != body.end())
                    r.stream = *stream == true;
            }
        }
        std::lock_guard lock(mutex);
        r.seq = next_seq++;
        requests.push_back(std::move(r));
        touch();
        return requests.back().seq;
    }

    // The newest records are searched first, since deltas belong to a request being served now.
    // This does not call touch, so a delta alone wakes no waiter.
    void note_delta(std::uint64_t seq, Clock::time_point at)
    {
        std::lock_guard lock(mutex);
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->seq == seq) {
                it->deltas_at.push_back(at);
                break;
            }
        }
    }

    // Finds the record by seq under the lock and builds the log line there. With seq 0 nothing
    // matches and nothing is logged, but waiters are still woken.
    void set_status(std::uint64_t seq, int status)
    {
        std::string line;
        {
            std::lock_guard lock(mutex);
            for (auto& r : requests) {
                if (r.seq == seq) {
                    r.status = status;
                    line = r.method + " " + path_of(r.target) + (r.lane.empty() ? "" : " lane=" + r.lane) + " -> " + std::to_string(status);
                }
            }
            touch();
        }
        // Outside the lock: a log callback may well look at the records.
        if (!line.empty())
            log(line);
    }

    // Caller holds the lock. Returns null after clear_records has removed the connection, which a
    // session still running can outlive.
    SttConnection* connection(std::uint64_t index)
    {
        for (auto& c : stt) {
            if (c.index == index)
                return &c;
        }
        return nullptr;
    }

    // When the connection's record is gone, the change is silently dropped, yet touch still wakes
    // waiters.
    template<class F>
    void update_connection(std::uint64_t index, F change)
    {
        std::lock_guard lock(mutex);
        if (auto* c = connection(index))
            change(*c);
        touch();
    }

    // Looks up the exact lane, then the "*" entry, else a default reply. A request with no lane
    // looks up the empty string. The cursor is keyed by the entry found, so every lane that falls
    // back to "*" advances one shared sequence.
    LlmReply pick_llm(std::string const& lane, std::string_view body)
    {
        std::lock_guard lock(mutex);
        auto it = script.llm.find(lane);
        if (it == script.llm.end())
            it = script.llm.find("*");
        if (it == script.llm.end())
            return LlmReply {};
        return pick(it->second, llm_next[it->first], body);
    }
};

namespace {

using Impl = FakeRelay::Impl;

// Names used for the kind field in the JSON records.
char const* kind_name(WsFrame::Kind kind)
{
    switch (kind) {
    case WsFrame::Kind::Binary:
        return "binary";
    case WsFrame::Kind::Text:
        return "text";
    case WsFrame::Kind::Close:
        return "close";
    }
    return "";
}

// Binary payloads are left out, since they can be large; GET /_fake/stt/N/audio serves them. Close
// frames also carry their code.
Json frame_json(WsFrame const& f)
{
    Json j { { "kind", kind_name(f.kind) }, { "size", f.size }, { "at_ms", f.at_ms }, { "audio_bytes", f.audio_bytes } };
    if (f.kind != WsFrame::Kind::Binary)
        j["data"] = f.data;
    if (f.kind == WsFrame::Kind::Close)
        j["close_code"] = f.close_code;
    return j;
}

// The records for other processes. Call with the lock held. Binary frames are listed without their
// bytes, which GET /_fake/stt/N/audio serves.
Json records_to_json(Impl const& impl)
{
    // Headers go out as [name, value] pairs so their order and any repeats survive, which a JSON
    // object would lose.
    Json requests = Json::array();
    for (auto const& r : impl.requests) {
        Json headers = Json::array();
        for (auto const& [name, value] : r.headers)
            headers.push_back(Json::array({ name, value }));
        requests.push_back(Json { { "seq", r.seq }, { "endpoint", r.endpoint }, { "method", r.method }, { "target", r.target },
            { "headers", headers }, { "body", r.body }, { "at_ms", r.at_ms }, { "lane", r.lane }, { "stream", r.stream },
            { "status", r.status } });
    }
    Json connections = Json::array();
    for (auto const& c : impl.stt) {
        Json received = Json::array();
        Json sent = Json::array();
        for (auto const& f : c.received)
            received.push_back(frame_json(f));
        for (auto const& f : c.sent)
            sent.push_back(frame_json(f));
        // target is the recorded upgrade request's target. It is empty when that request was
        // already cleared before the connection was registered.
        connections.push_back(Json { { "index", c.index }, { "target", c.upgrade.target }, { "accepted", c.accepted },
            { "ended", c.ended }, { "audio_bytes", c.audio_bytes }, { "received", received }, { "sent", sent },
            { "flood_sent", c.flood_sent } });
    }
    // connections_accepted counts TCP connections, including ones used only for inspection or
    // rejected before any request.
    return Json { { "requests", requests }, { "stt", connections }, { "connections_accepted", impl.connections_accepted } };
}

// Declared ahead for serve_inspection. The default content type is given where it is defined.
asio::awaitable<bool> reply(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq, int status,
    std::string body, std::string content_type);

// GET /_fake/records and GET /_fake/stt/N/audio: the records for end-to-end tests that run the relay as
// a process. Not recorded themselves.
asio::awaitable<bool> serve_inspection(Impl& impl, beast::tcp_stream& stream, Request const& req)
{
    // Inspection requests are not recorded. Their reply passes seq 0, so set_status touches no
    // record.
    auto path = path_of(req.target());
    std::string body;
    std::string content_type = "application/json";
    int status = 200;
    std::smatch audio_path;
    // Inspection checks the relay token, not the scoring key, whatever endpoint a test has been
    // using.
    if (!bearer_accepted(req[http::field::authorization], impl.options.token)) {
        status = 401;
        body = R"({"message":"Missing or wrong access token."})";
    } else if (path == "/_fake/records") {
        std::lock_guard lock(impl.mutex);
        body = dump(records_to_json(impl));
    } else if (std::regex_match(path, audio_path, std::regex(R"(/_fake/stt/(\d+)/audio)"))) {
        auto index = std::stoull(audio_path[1]);
        std::lock_guard lock(impl.mutex);
        auto it = std::find_if(impl.stt.begin(), impl.stt.end(), [&](SttConnection const& c) { return c.index == index; });
        if (it == impl.stt.end()) {
            status = 404;
            body = R"({"message":"No such speech connection."})";
        } else {
            // The audio string is built under the lock. For a long recording this copies every
            // kept byte while holding it.
            body = it->audio();
            content_type = "application/octet-stream";
        }
    } else {
        status = 404;
        body = R"({"message":"Unknown inspection path."})";
    }
    co_return co_await reply(impl, stream, req, 0, status, std::move(body), std::move(content_type));
}

// ---------------------------------------------------------------------------------------------------
// Plain HTTP replies.
// ---------------------------------------------------------------------------------------------------

std::string default_content_type(std::string const& body)
{
    // An empty or non-JSON body is sent as text/plain. Any valid JSON text, including a bare
    // number, is sent as application/json.
    auto j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? "text/plain; charset=utf-8" : "application/json";
}

// The status is recorded before the write, so a test sees it even when the client has already
// left. Returns true only when the write worked and the client asked for keep-alive; false makes
// http_session stop reading.
asio::awaitable<bool> reply(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq, int status,
    std::string body, std::string content_type = {})
{
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(status));
    res.set(http::field::server, "lumenfold-fake-relay");
    res.set(http::field::content_type, content_type.empty() ? default_content_type(body) : content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so keep-alive clients can find where the response ends.
    res.prepare_payload();
    impl.set_status(seq, status);
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return !ec && req.keep_alive();
}

asio::awaitable<bool> reply_json(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq, int status,
    Json const& body)
{
    // The body is serialised first; reply then picks application/json from it.
    co_return co_await reply(impl, stream, req, seq, status, dump(body));
}

// The {"message": ...} shape used for the fake's own errors, such as 400, 401, 404 and 405.
Json message_body(std::string const& message) { return Json { { "message", message } }; }

// The body of a scripted failure status: the usual chat-completion error shape, without a top-level
// "message", so that a client falls back to its own text for the status unless the script gives a body.
std::string failure_body(int status)
{
    // For example status 503 gives {"error":{"code":503,"message":"scripted failure 503"}}.
    return dump(Json { { "error", { { "code", status }, { "message", "scripted failure " + std::to_string(status) } } } });
}

// Ends the connection with no response: shutdown, then close, ignoring errors because the peer may
// already be gone. The client's next read fails or sees end of stream.
void drop_connection(beast::tcp_stream& stream)
{
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// Holds a connection open, reading and discarding, until the client goes away.
asio::awaitable<void> hang_until_client_leaves(beast::tcp_stream& stream)
{
    // The tcp_stream deadline is removed so only the client leaving or the context stopping ends
    // the wait.
    stream.expires_never();
    std::array<char, 1024> scratch;
    for (;;) {
        // Data sent by the client is read and thrown away, so the client never blocks writing;
        // only a read error, such as end of stream, ends the loop.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            co_return;
    }
}

// ---------------------------------------------------------------------------------------------------
// POST /api/llm.
// ---------------------------------------------------------------------------------------------------

Json usage_of(LlmReply const& script, std::size_t request_bytes)
{
    // A scripted usage wins, and a scripted null leaves usage out entirely. Otherwise it estimates
    // prompt tokens as request bytes / 4 and completion tokens as the count of text plus reasoning
    // tokens. For example, a 400-byte request with text "hi there" gives 100 + 2 = 102 tokens and
    // cost (100*0.5 + 2*1.5)/1e6 = 0.000053.
    if (script.usage)
        return *script.usage;
    auto prompt = request_bytes / 4;
    auto completion = tokens_of(script.text).size() + tokens_of(script.reasoning).size();
    double cost = (static_cast<double>(prompt) * 0.5 + static_cast<double>(completion) * 1.5) / 1'000'000.0;
    return Json { { "prompt_tokens", prompt }, { "completion_tokens", completion }, { "total_tokens", prompt + completion },
        { "cost", cost } };
}

Json completion_base(std::uint64_t seq, std::string const& lane, char const* object)
{
    // The id is derived from the request's seq, so a test can tie a response back to its record. A
    // request with no lane reports "fake/default".
    return Json { { "id", "gen-" + std::to_string(seq) }, { "object", object }, { "created", unix_seconds() },
        { "model", "fake/" + (lane.empty() ? std::string("default") : lane) } };
}

asio::awaitable<bool> write_chunk(beast::tcp_stream& stream, std::string const& data)
{
    // One HTTP/1.1 chunk with its own length line. Returns false on a write error so callers stop
    // at once.
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(data)), use_tuple);
    co_return !ec;
}

asio::awaitable<bool> write_event(beast::tcp_stream& stream, Json const& event)
{
    // One server-sent event: the "data: " line and a blank line ending the event.
    co_return co_await write_chunk(stream, "data: " + dump(event) + "\n\n");
}

asio::awaitable<bool> stream_completion(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq,
    LlmReply const& script, std::string const& lane)
{
    // Headers and chunks are written by hand, so the body can be paced and cut anywhere a script
    // asks.
    http::response<http::empty_body> res { http::status::ok, req.version() };
    res.set(http::field::server, "lumenfold-fake-relay");
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    res.chunked(true);
    http::response_serializer<http::empty_body> serializer { res };
    // The status is recorded as 200 before anything goes out, so a stream cut by a fault still
    // shows as 200 in the records.
    impl.set_status(seq, 200);
    if (auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple); ec)
        co_return false;

    // Preamble pieces go out as separate raw chunks before the first-chunk delay, for example
    // comment lines that clients must skip.
    for (auto const& piece : script.preamble) {
        if (!co_await write_chunk(stream, piece))
            co_return false;
    }
    // Delay before the first event, after the headers and the preamble.
    co_await sleep_ms(script.first_chunk_delay_ms);

    // Raw chunks replace the generated events entirely: no deltas, finish, usage or [DONE]. They
    // are separated by the chunk delay, then the terminating chunk is sent.
    if (!script.raw.empty()) {
        for (std::size_t i = 0; i < script.raw.size(); ++i) {
            if (i > 0)
                co_await sleep_ms(script.chunk_delay_ms);
            if (!co_await write_chunk(stream, script.raw[i]))
                co_return false;
        }
        auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
        co_return !ec && req.keep_alive();
    }

    // The deltas: reasoning first, then the answer; the first one names the role as OpenAI streams do.
    std::vector<Json> deltas;
    for (auto& piece : group_tokens(script.reasoning, script.tokens_per_chunk))
        deltas.push_back(Json { { "reasoning", piece } });
    for (auto& piece : group_tokens(script.text, script.tokens_per_chunk))
        deltas.push_back(Json { { "content", piece } });
    // The role goes on the first delta only, whether that delta carries reasoning or content.
    if (!deltas.empty())
        deltas.front()["role"] = "assistant";

    // Loop positions run 0..count. An error or fault fires before the delta of that index, so a
    // value of count fires after every delta but before the finish event. -1 turns a feature off.
    auto const count = static_cast<int>(deltas.size());
    // For example three deltas with error_after 1: delta 0 goes out, then the error event, then
    // the terminating chunk. Values out of range are clamped into 0..count.
    auto const error_at = script.error ? std::clamp(script.error_after, 0, count) : -1;
    auto const fault_at = script.fault != StreamFault::None ? std::clamp(script.fault_after, 0, count) : -1;
    for (int i = 0; i <= count; ++i) {
        // When error and fault share an index, the error is checked first and ends the stream, so
        // the fault never fires.
        if (i == error_at) {
            // A mid-stream error ends the body cleanly but without usage or [DONE].
            auto event = completion_base(seq, lane, "chat.completion.chunk");
            event["error"] = *script.error;
            event["choices"] = Json::array({ Json { { "index", 0 }, { "delta", Json::object() }, { "finish_reason", "error" } } });
            if (!co_await write_event(stream, event))
                co_return false;
            auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
            co_return !ec && req.keep_alive();
        }
        if (i == fault_at) {
            // Hang holds the connection open with no more data; otherwise the fault drops the
            // connection. Either way the connection is not reused.
            if (script.fault == StreamFault::Hang)
                co_await hang_until_client_leaves(stream);
            else
                drop_connection(stream);
            co_return false;
        }
        if (i == count)
            break;
        // No delay before the first delta; that wait was the first-chunk delay.
        if (i > 0)
            co_await sleep_ms(script.chunk_delay_ms);
        auto event = completion_base(seq, lane, "chat.completion.chunk");
        event["choices"] = Json::array({ Json { { "index", 0 }, { "delta", deltas[i] }, { "finish_reason", nullptr } } });
        auto data = "data: " + dump(event) + "\n\n";
        // The delta time is noted just before the write, so it marks when the event was handed to
        // the socket, not when the client read it.
        impl.note_delta(seq, Clock::now());
        if (!co_await write_chunk(stream, data))
            co_return false;
    }

    auto finish = completion_base(seq, lane, "chat.completion.chunk");
    // An empty delta carrying the scripted finish_reason, sent after every content delta.
    finish["choices"] = Json::array({ Json { { "index", 0 }, { "delta", Json::object() }, { "finish_reason", script.finish_reason } } });
    if (!co_await write_event(stream, finish))
        co_return false;
    auto usage = usage_of(script, req.body().size());
    // The usage event has an empty choices array, as chat streams send usage last.
    if (!usage.is_null()) {
        auto event = completion_base(seq, lane, "chat.completion.chunk");
        event["choices"] = Json::array();
        event["usage"] = usage;
        if (!co_await write_event(stream, event))
            co_return false;
    }
    // With send_done off, the body ends with the terminating chunk and no [DONE] line.
    if (script.send_done && !co_await write_chunk(stream, "data: [DONE]\n\n"))
        co_return false;
    auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
    co_return !ec && req.keep_alive();
}

// Order: validate the body, pick the reply (which advances the cursor even if the reply is later
// dropped), headers delay, drop, error status, then a streamed or a plain completion.
asio::awaitable<bool> serve_llm(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq)
{
    auto body = Json::parse(req.body(), nullptr, false);
    if (!body.is_object())
        co_return co_await reply_json(impl, stream, req, seq, 400, message_body("The request body is not a JSON object."));
    std::string lane;
    if (auto it = body.find("lane"); it != body.end() && it->is_string())
        lane = it->get<std::string>();
    // A missing or non-boolean stream field means a plain completion.
    bool streamed = body.value("stream", Json(false)) == true;
    auto script = impl.pick_llm(lane, req.body());

    co_await sleep_ms(script.headers_delay_ms);
    // A drop closes the connection before any response byte, after the headers delay.
    if (script.drop) {
        drop_connection(stream);
        co_return false;
    }
    // A non-2xx status replies with the scripted body or failure_body, as a plain response even
    // when streaming was requested.
    if (script.status < 200 || script.status > 299) {
        auto failure = script.body.value_or(failure_body(script.status));
        co_return co_await reply(impl, stream, req, seq, script.status, std::move(failure));
    }
    if (streamed)
        co_return co_await stream_completion(impl, stream, req, seq, script, lane);
    // For non-streamed requests the fault replaces the whole reply; fault_after matters only when
    // streaming.
    if (script.fault == StreamFault::Hang) {
        co_await hang_until_client_leaves(stream);
        co_return false;
    }
    if (script.fault == StreamFault::Drop) {
        drop_connection(stream);
        co_return false;
    }
    // A scripted body with a 2xx status is sent verbatim and replaces the generated completion.
    if (script.body)
        co_return co_await reply(impl, stream, req, seq, script.status, *script.body);

    auto completion = completion_base(seq, lane, "chat.completion");
    Json message { { "role", "assistant" }, { "content", script.text } };
    if (!script.reasoning.empty())
        message["reasoning"] = script.reasoning;
    completion["choices"] = Json::array({ Json { { "index", 0 }, { "message", message }, { "finish_reason", script.finish_reason } } });
    if (auto usage = usage_of(script, req.body().size()); !usage.is_null())
        completion["usage"] = usage;
    // A scripted error is included next to the normal choice in a 200 response.
    if (script.error)
        completion["error"] = *script.error;
    co_return co_await reply_json(impl, stream, req, seq, 200, completion);
}

// ---------------------------------------------------------------------------------------------------
// POST /api/gate, /api/diag and the scoring service.
// ---------------------------------------------------------------------------------------------------

// The parts every small JSON endpoint shares: delay, drop, scripted status. Returns the outcome when the
// script decided the reply, nothing when the endpoint should build its own.
template<class R>
asio::awaitable<std::optional<bool>> scripted_outcome(Impl& impl, beast::tcp_stream& stream, Request const& req,
    std::uint64_t seq, R const& script)
{
    // The delay comes first, then drop, then a non-2xx status, then a verbatim body. The optional
    // being engaged, not its value, tells the caller the reply is done: an engaged false still
    // means return false.
    co_await sleep_ms(script.delay_ms);
    if (script.drop) {
        drop_connection(stream);
        co_return false;
    }
    if (script.status < 200 || script.status > 299) {
        auto failure = script.body.value_or(failure_body(script.status));
        co_return co_await reply(impl, stream, req, seq, script.status, std::move(failure));
    }
    if (script.body)
        co_return co_await reply(impl, stream, req, seq, script.status, *script.body);
    co_return std::nullopt;
}

asio::awaitable<bool> serve_gate(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq)
{
    // The body must be a JSON object before any script is consumed; otherwise the reply is 400 and
    // the cursor stays put.
    if (!Json::parse(req.body(), nullptr, false).is_object())
        co_return co_await reply_json(impl, stream, req, seq, 400, message_body("The request body is not a JSON object."));
    GateReply script;
    {
        std::lock_guard lock(impl.mutex);
        script = pick(impl.script.gate, impl.gate_next, req.body());
    }
    if (auto done = co_await scripted_outcome(impl, stream, req, seq, script))
        co_return *done;
    Json body = Json::object();
    // A null score gives an empty object. answers_form nests the score as answers.keep.noul
    // instead of a top-level "score".
    if (!script.score.is_null()) {
        if (script.answers_form)
            body["answers"] = { { "keep", { { "noul", script.score } } } };
        else
            body["score"] = script.score;
    }
    co_return co_await reply_json(impl, stream, req, seq, script.status, body);
}

asio::awaitable<bool> serve_diag(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq)
{
    // A report that is not a JSON object gets 400 and is not counted in reports.
    if (!Json::parse(req.body(), nullptr, false).is_object())
        co_return co_await reply_json(impl, stream, req, seq, 400, message_body("The report is not a JSON object."));
    DiagReply script;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(impl.mutex);
        script = pick(impl.script.diag, impl.diag_next, req.body());
        number = ++impl.reports;
    }
    // The stalled reply ignores delay_ms and drop because it comes before scripted_outcome. It
    // declares the whole body's length but writes only the first half, then holds the connection.
    // For example the default 16-byte body sends 8 bytes.
    if (script.stall_body) {
        std::string whole = script.body.value_or("{\"id\":\"stalled\"}");
        http::response<http::empty_body> res { static_cast<http::status>(script.status), req.version() };
        res.set(http::field::content_type, "application/json");
        res.content_length(whole.size());
        http::response_serializer<http::empty_body> serializer { res };
        impl.set_status(seq, script.status);
        if (auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple); ec)
            co_return false;
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(whole.data(), whole.size() / 2), use_tuple); ec)
            co_return false;
        co_await hang_until_client_leaves(stream);
        co_return false;
    }
    if (auto done = co_await scripted_outcome(impl, stream, req, seq, script))
        co_return *done;
    // Built before the co_await: g++ 12 rejects a braced JSON literal inside a coroutine's await expression.
    Json reply_body = Json::object();
    // Without a scripted id, the id numbers reports from 1 in arrival order, counting failed ones
    // too.
    reply_body["id"] = script.id.empty() ? "report-" + std::to_string(number) : script.id;
    co_return co_await reply_json(impl, stream, req, seq, script.status, reply_body);
}

Json default_score(std::string const& gate)
{
    // Fixed per-gate defaults so tests need no script; any other gate name gets 0.5.
    if (gate == "answered_well")
        return 0.82;
    if (gate == "complete")
        return 0.71;
    if (gate == "is_technical")
        return 0.35;
    if (gate == "needs_followup")
        return 0.28;
    return 0.5;
}

asio::awaitable<bool> serve_scoring(Impl& impl, beast::tcp_stream& stream, Request const& req, std::uint64_t seq)
{
    auto body = Json::parse(req.body(), nullptr, false);
    // "questions" must be an object and "state" a string; anything else is 400 before a script
    // reply is consumed.
    if (!body.is_object() || !body.contains("questions") || !body["questions"].is_object() || !body.contains("state")
        || !body["state"].is_string())
        co_return co_await reply_json(impl, stream, req, seq, 400,
            message_body("Expected a JSON object with \"questions\" (object) and \"state\" (string)."));
    ScoringReply script;
    {
        std::lock_guard lock(impl.mutex);
        script = pick(impl.script.scoring, impl.scoring_next, req.body());
    }
    if (auto done = co_await scripted_outcome(impl, stream, req, seq, script))
        co_return *done;
    Json answers = Json::object();
    // Each question key gets a score: the script's value for that gate if present, else the
    // default. A scripted null leaves that gate out of answers.
    for (auto const& [gate, question] : body["questions"].items()) {
        auto score = script.scores.contains(gate) ? script.scores[gate] : default_score(gate);
        if (!score.is_null())
            answers[gate] = { { "noul", score } };
    }
    Json reply_body { { "answers", answers } };
    // A "model" field in the request is echoed back unchanged.
    if (body.contains("model"))
        reply_body["model"] = body["model"];
    co_return co_await reply_json(impl, stream, req, seq, script.status, reply_body);
}

// ---------------------------------------------------------------------------------------------------
// WebSocket api/stt.
// ---------------------------------------------------------------------------------------------------

using Ws = websocket::stream<beast::tcp_stream>;

// One queued server frame. Only the writer takes items out of the queue, and it writes them in
// queue order.
struct Outgoing {
    // HeldClose: a close frame written past the WebSocket stream, which then neither reads nor answers
    // the client's close until the reader goes on.
    enum class Kind { Text, Binary, Close, HeldClose, Drop };
    Kind kind { Kind::Text };
    std::string data;
    int code { 1000 };
    std::size_t audio_bytes { 0 }; // audio received when this was queued
    bool flood { false };          // counted, not recorded
};

// Shared by the four tasks of one speech connection. All of them run on the server's single
// thread, so its fields need no lock.
struct SttSession {
    SttSession(asio::any_io_executor executor, Ws& ws, std::uint64_t index, SttOptions options, std::vector<SttItem> items)
        : index(index)
        , options(std::move(options))
        , ws(ws)
        , wake(executor)
        , tick(executor)
        , flood_tick(executor)
        , deafness(executor)
        , pause(executor)
    {
        // Items with after_ms go to the wall-clock list; the rest are keyed by seconds of audio
        // received (their at).
        for (auto& item : items)
            (item.after_ms ? timed : audio_timed).push_back(std::move(item));
        // stable_sort keeps script order among items due at the same moment. audio_timed stays in
        // script order and unsorted, so on_audio fires those strictly in order.
        std::stable_sort(timed.begin(), timed.end(), [](auto const& a, auto const& b) { return *a.after_ms < *b.after_ms; });
    }

    std::uint64_t index;
    SttOptions options;
    std::vector<SttItem> audio_timed;
    std::vector<SttItem> timed;
    // Index of the next audio-timed item still to fire.
    std::size_t next_audio { 0 };
    std::size_t audio_bytes { 0 };
    // End of the last final result in seconds of audio; the start of the next result unless an
    // item gives its own.
    double utterance_start { 0.0 };
    // Whether the latest result was interim, which the Pending finalize policy reads.
    bool last_was_interim { false };
    bool closing { false };   // a close or drop is queued: nothing more goes out
    // Set when the reader stops. The writer, the ticker and the flood loop end when they see it.
    bool reader_done { false };
    std::deque<Outgoing> outbox;
    Ws& ws;
    asio::steady_timer wake; // cancelled to wake the writer
    asio::steady_timer tick; // the timer of wall-clock items
    asio::steady_timer flood_tick;
    asio::steady_timer deafness; // a deaf reader waits on it until the connection is cut
    asio::steady_timer pause;    // the reader waits on it: a slow Finalize, a held close
    // A close with hold_ms, waiting for the reader's next frame.
    std::optional<SttItem> held_close;

    // Closes the TCP connection without a close frame; the reader and the writer end on it.
    void cut()
    {
        // Shutdown and close fail the reader's and the writer's pending operations. Cancelling
        // deafness and pause wakes a reader parked on them, so it returns to the loop test and
        // ends.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        deafness.cancel();
        pause.cancel();
    }

    // For example 64000 bytes is 2.0 s at 32000 bytes per second.
    double audio_seconds() const { return static_cast<double>(audio_bytes) / audio_bytes_per_second; }

    void push(Outgoing out)
    {
        // A silent connection sends nothing, but a scripted drop still cuts it.
        if (closing || (options.silent && out.kind != Outgoing::Kind::Drop))
            return;
        // A close or drop is the last frame queued: once closing is set, later pushes return
        // early.
        if (out.kind == Outgoing::Kind::Close || out.kind == Outgoing::Kind::Drop)
            closing = true;
        // Stamps how much audio had arrived when the frame was queued, which the record reports
        // with the sent frame.
        out.audio_bytes = audio_bytes;
        outbox.push_back(std::move(out));
        // Cancelling the timer wakes a writer parked on it.
        wake.cancel();
    }

    // Splits on whitespace and spreads the duration evenly. The bare word is lowercased without
    // punctuation. For example "Hello, world" from 1.0 over 2.0 s gives "hello" 1.0–2.0 and
    // "world" 2.0–3.0.
    Json words(std::string const& text, double start, double duration, double confidence) const
    {
        std::vector<std::string> pieces;
        std::string current;
        for (char c : text) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!current.empty())
                    pieces.push_back(std::exchange(current, {}));
            } else {
                current += c;
            }
        }
        if (!current.empty())
            pieces.push_back(current);
        Json out = Json::array();
        auto step = pieces.empty() ? 0.0 : duration / static_cast<double>(pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string bare;
            for (char c : pieces[i]) {
                if (!std::ispunct(static_cast<unsigned char>(c)))
                    bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            out.push_back(Json { { "word", bare }, { "punctuated_word", pieces[i] },
                { "start", start + step * static_cast<double>(i) }, { "end", start + step * static_cast<double>(i + 1) },
                { "confidence", confidence } });
        }
        return out;
    }

    Json metadata_block() const
    {
        // The same fixed block on every Results message, with a request id per connection.
        return Json { { "request_id", "fake-" + std::to_string(index) },
            { "model_info", { { "name", "fake" }, { "version", "1" }, { "arch", "fake" } } },
            { "model_uuid", "00000000-0000-0000-0000-000000000000" } };
    }

    void results(SttItem const& item, double at, bool from_finalize)
    {
        // For example utterance_start 1.5 and at 2.5, with neither start nor duration scripted,
        // give start 1.5 and duration 1.0. A final result then moves utterance_start to 2.5. A
        // negative span is clamped to 0.
        auto start = item.start.value_or(utterance_start);
        auto duration = item.duration.value_or(std::max(0.0, at - start));
        if (item.is_final) {
            utterance_start = start + duration;
            last_was_interim = false;
        } else {
            last_was_interim = true;
        }
        Json alternative { { "transcript", item.text }, { "confidence", item.confidence },
            { "words", words(item.text, start, duration, item.confidence) } };
        Json message { { "type", "Results" }, { "channel_index", Json::array({ 0, 1 }) }, { "start", start }, { "duration", duration },
            { "is_final", item.is_final }, { "speech_final", item.speech_final }, { "from_finalize", from_finalize },
            { "channel", { { "alternatives", Json::array({ alternative }) } } }, { "metadata", metadata_block() } };
        push({ Outgoing::Kind::Text, dump(message) });
    }

    void metadata()
    {
        // duration reports the audio received so far, in seconds.
        Json message { { "type", "Metadata" }, { "transaction_key", "deprecated" }, { "request_id", "fake-" + std::to_string(index) },
            { "sha256", "" }, { "created", iso_now() }, { "duration", audio_seconds() }, { "channels", 1 },
            { "models", Json::array({ "fake" }) } };
        push({ Outgoing::Kind::Text, dump(message) });
    }

    // A flood result as text with the marker where its number goes (twice in its words: as written and
    // as the bare word).
    static constexpr std::string_view flood_marker = "FLOODSEQ";
    // The lowercase form is what words() makes of the marker as a bare word, so substitution
    // reaches both word fields.
    static constexpr std::string_view flood_bare_marker = "floodseq";
    // Built once when the flood starts, so start stays the audio position at that moment for every
    // flooded result.
    std::string flood_template(bool final) const
    {
        auto text = options.flood->text + " " + std::string(flood_marker);
        auto start = audio_seconds();
        Json alternative { { "transcript", text }, { "confidence", 0.9 }, { "words", words(text, start, 1.0, 0.9) } };
        Json message { { "type", "Results" }, { "channel_index", Json::array({ 0, 1 }) }, { "start", start }, { "duration", 1.0 },
            { "is_final", final }, { "speech_final", false }, { "from_finalize", false },
            { "channel", { { "alternatives", Json::array({ alternative }) } } }, { "metadata", metadata_block() } };
        return dump(message);
    }

    void fire(SttItem const& item, bool from_finalize = false)
    {
        using Type = SttItem::Type;
        switch (item.type) {
        case Type::Results:
            // A wall-clock item has no audio position of its own, so the audio received so far
            // stands in as its end time.
            results(item, item.after_ms ? audio_seconds() : item.at, from_finalize);
            break;
        case Type::UtteranceEnd:
            push({ Outgoing::Kind::Text,
                dump(Json { { "type", "UtteranceEnd" }, { "channel", Json::array({ 0, 1 }) }, { "last_word_end", utterance_start } }) });
            break;
        case Type::Metadata:
            metadata();
            break;
        case Type::Error: {
            Json message { { "type", "Error" }, { "variant", "scripted" } };
            if (!item.description.empty())
                message["description"] = item.description;
            push({ Outgoing::Kind::Text, dump(message) });
            break;
        }
        case Type::Close:
            // A held close needs hold_ms, no close already queued and a non-silent connection. It
            // sets closing at once, so nothing more is queued, and the reader sends it after the
            // next client frame. Other closes take the plain path, where push may drop them.
            if (item.hold_ms > 0 && !closing && !options.silent) {
                closing = true;
                held_close = item;
            } else {
                push({ Outgoing::Kind::Close, item.reason, item.code });
            }
            break;
        case Type::Drop:
            push({ Outgoing::Kind::Drop });
            break;
        case Type::Raw:
            push({ item.binary ? Outgoing::Kind::Binary : Outgoing::Kind::Text, item.raw });
            break;
        }
    }

    void on_audio(std::size_t bytes)
    {
        // For example an item at 1.0 fires once the total reaches 32000 bytes. Several items can
        // fire on one frame.
        audio_bytes += bytes;
        while (next_audio < audio_timed.size() && audio_seconds() >= audio_timed[next_audio].at)
            fire(audio_timed[next_audio++]);
        // The drop is queued once the limit is reached. Later calls push again, but push ignores
        // them because closing is set.
        if (options.drop_after_bytes && audio_bytes >= *options.drop_after_bytes)
            push({ Outgoing::Kind::Drop });
    }

    void on_finalize()
    {
        // Ignore sends nothing. All fires every remaining audio item at once, marked as from a
        // finalize.
        switch (options.finalize) {
        case FinalizePolicy::Ignore:
            return;
        case FinalizePolicy::All:
            while (next_audio < audio_timed.size())
                fire(audio_timed[next_audio++], true);
            return;
        case FinalizePolicy::Pending:
            // Only after an interim result: the first remaining final Results item is sent at its
            // own position, and next_audio jumps past it, so items skipped over it never fire.
            if (last_was_interim) {
                for (auto i = next_audio; i < audio_timed.size(); ++i) {
                    auto const& item = audio_timed[i];
                    if (item.type == SttItem::Type::Results && item.is_final) {
                        results(item, item.at, true);
                        next_audio = i + 1;
                        return;
                    }
                }
            }
            // Nothing in progress: the service still answers with an empty final result.
            SttItem empty;
            empty.is_final = true;
            empty.duration = 0.0;
            // An empty final result of zero length at the current audio position.
            results(empty, audio_seconds(), true);
            return;
        }
    }

    void on_close_stream()
    {
        // Metadata sends a Metadata message then a normal close; Close sends only the close;
        // Ignore sends nothing; Drop cuts the TCP connection.
        switch (options.close_stream) {
        case CloseStreamPolicy::Metadata:
            metadata();
            push({ Outgoing::Kind::Close, "", 1000 });
            break;
        case CloseStreamPolicy::Close:
            push({ Outgoing::Kind::Close, "", 1000 });
            break;
        case CloseStreamPolicy::Ignore:
            break;
        case CloseStreamPolicy::Drop:
            push({ Outgoing::Kind::Drop });
            break;
        }
    }
};

WsFrame frame_now(Impl& impl, WsFrame::Kind kind, std::string data, int code = 0)
{
    // Stamps the frame with its arrival or queue time both as a clock value and as ms since the
    // relay started.
    WsFrame frame;
    frame.kind = kind;
    frame.data = std::move(data);
    frame.size = frame.data.size();
    frame.close_code = code;
    frame.at = Clock::now();
    frame.at_ms = impl.ms_since_start(frame.at);
    return frame;
}

asio::awaitable<void> stt_reader(Impl& impl, Ws& ws, SttSession& session)
{
    beast::flat_buffer buffer;
    // A deaf connection never reads. The reader parks until cut cancels the timer; the loop below
    // is skipped and the session ends.
    if (session.options.deaf) {
        session.deafness.expires_at(Clock::time_point::max());
        co_await session.deafness.async_wait(use_tuple);
    }
    while (!session.options.deaf) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            // A client close is recorded with its code and reason. Any other error ends the reader
            // without a record.
            if (ec == websocket::error::closed) {
                auto reason = ws.reason();
                impl.update_connection(session.index, [&](SttConnection& c) {
                    c.received.push_back(frame_now(impl, WsFrame::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), reason.code));
                });
            }
            break;
        }
        // The buffer is emptied after each message so the next read starts fresh.
        auto data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        bool binary = ws.got_binary();
        auto frame = frame_now(impl, binary ? WsFrame::Kind::Binary : WsFrame::Kind::Text, data);
        std::string text_type;
        if (binary) {
            session.on_audio(data.size());
            frame.audio_bytes = session.audio_bytes;
        } else {
            frame.audio_bytes = session.audio_bytes;
            auto message = Json::parse(data, nullptr, false);
            auto type = message.is_object() ? message.value("type", Json()) : Json();
            if (type.is_string())
                text_type = type.get<std::string>();
            // The finalize delay stalls the whole reader, so frames sent after Finalize wait
            // unread in the socket until it passes.
            if (type == "Finalize") {
                if (session.options.finalize_delay_ms > 0) {
                    session.pause.expires_after(std::chrono::milliseconds(session.options.finalize_delay_ms));
                    co_await session.pause.async_wait(use_tuple);
                }
                session.on_finalize();
            } else if (type == "CloseStream")
                session.on_close_stream();
        }
        // Recorded after the scripted reaction is queued, so a test that saw the frame sees its effect.
        impl.update_connection(session.index, [&](SttConnection& c) {
            if (binary) {
                c.audio_bytes += frame.size;
                // For example with limit 1000, 900 kept and a 200-byte frame, the data is dropped
                // and 900 stays kept; a later 100-byte frame is still kept. audio_bytes counts
                // every byte either way.
                if (impl.audio_kept + frame.size > impl.options.audio_record_limit)
                    frame.data.clear();
                else
                    impl.audio_kept += frame.size;
            } else {
                ++impl.text_types_received[text_type];
            }
            c.received.push_back(std::move(frame));
        });
        // Between two reads, the client's answer to the close stays in the socket for the hold.
        if (auto held = std::exchange(session.held_close, std::nullopt)) {
            // Pushed directly because closing is already set and push would discard it.
            session.outbox.push_back({ Outgoing::Kind::HeldClose, held->reason, held->code, session.audio_bytes });
            session.wake.cancel();
            session.pause.expires_after(std::chrono::milliseconds(held->hold_ms));
            co_await session.pause.async_wait(use_tuple);
        }
    }
    // Cancelling the three timers wakes the writer, the ticker and the flood loop so they notice
    // the reader has stopped.
    session.reader_done = true;
    session.wake.cancel();
    session.tick.cancel();
    session.flood_tick.cancel();
}

asio::awaitable<void> stt_writer(Impl& impl, Ws& ws, SttSession& session)
{
    for (;;) {
        // The wake timer waits forever; only push or the reader ending cancels it.
        while (session.outbox.empty() && !session.reader_done) {
            session.wake.expires_at(Clock::time_point::max());
            co_await session.wake.async_wait(use_tuple);
        }
        // Frames still queued when the reader stops are discarded unsent.
        if (session.reader_done)
            co_return;
        auto out = std::move(session.outbox.front());
        session.outbox.pop_front();
        // Flood frames are counted after a successful write and never enter the sent list, so long
        // floods keep the records small.
        if (out.flood) {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), use_tuple);
            if (ec)
                co_return;
            impl.update_connection(session.index, [](SttConnection& c) { ++c.flood_sent; });
            continue;
        }
        // The frame is recorded before the write, so a frame whose write fails still appears in
        // sent. A HeldClose is recorded as a Close with its code.
        auto sent = frame_now(impl,
            out.kind == Outgoing::Kind::Binary ? WsFrame::Kind::Binary
                : out.kind == Outgoing::Kind::Text ? WsFrame::Kind::Text
                                                   : WsFrame::Kind::Close,
            out.data, out.kind == Outgoing::Kind::Close || out.kind == Outgoing::Kind::HeldClose ? out.code : 0);
        sent.audio_bytes = out.audio_bytes;
        impl.update_connection(session.index, [&](SttConnection& c) { c.sent.push_back(sent); });
        switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
            ws.text(out.kind == Outgoing::Kind::Text);
            auto [ec, n] = co_await ws.async_write(asio::buffer(out.data), use_tuple);
            if (ec)
                co_return;
            break;
        }
        case Outgoing::Kind::Close: {
            websocket::close_reason reason(static_cast<websocket::close_code>(out.code), out.data);
            // Beast's close handshake; the writer ends afterwards whatever the result.
            co_await ws.async_close(reason, use_tuple);
            co_return;
        }
        case Outgoing::Kind::HeldClose: {
            // A server's close frame: unmasked, the code in network order, then the reason (which a
            // control frame's 125 bytes bound).
            auto reason = out.data.substr(0, 123);
            // The truncation to 123 bytes keeps the payload length byte at most 125.
            std::string frame { char(0x88), char(2 + reason.size()), char(out.code >> 8), char(out.code & 0xff) };
            frame += reason;
            // Written on the TCP layer directly, so the WebSocket stream knows nothing of this
            // close and keeps reading.
            auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(ws), asio::buffer(frame), use_tuple);
            if (ec)
                co_return;
            break;
        }
        case Outgoing::Kind::Drop:
            // The TCP connection is cut without a close frame; the reader's read then fails.
            session.cut();
            co_return;
        }
    }
}

asio::awaitable<void> stt_ticker(SttSession& session, Clock::time_point opened)
{
    // Items run in after_ms order, each waiting until connection open plus after_ms. One already
    // due fires at once.
    for (auto const& item : session.timed) {
        session.tick.expires_at(opened + std::chrono::milliseconds(*item.after_ms));
        co_await session.tick.async_wait(use_tuple);
        // The reader cancels tick when it ends, so a pending wait returns early and this check
        // stops the remaining items.
        if (session.reader_done)
            co_return;
        session.fire(item);
    }
}

std::string with_number(std::string text, std::uint64_t n)
{
    // For example "ok FLOODSEQ" with n 12 becomes "ok 12". The search resumes after the inserted
    // number.
    auto number = std::to_string(n);
    for (auto marker : { SttSession::flood_marker, SttSession::flood_bare_marker }) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + number.size()))
            text.replace(at, marker.size(), number);
    }
    return text;
}

asio::awaitable<void> stt_flood(SttSession& session, Clock::time_point opened)
{
    if (!session.options.flood)
        co_return;
    // A copy, so the loop's settings stay fixed for its whole run.
    auto const flood = *session.options.flood;
    // Results due are topped up every few milliseconds; the writer drains the short queue as fast as the
    // client reads.
    constexpr auto step = std::chrono::milliseconds(5);
    // The cap counts every queued frame, flooded or not, so a client that reads slowly holds the
    // queue at 256 instead of growing it.
    constexpr std::size_t queued_at_most = 256;
    session.flood_tick.expires_at(opened + std::chrono::milliseconds(flood.after_ms));
    co_await session.flood_tick.async_wait(use_tuple);
    auto const interim = session.flood_template(false);
    auto const final = session.flood_template(true);
    auto const start = Clock::now();
    auto const end = flood.for_ms > 0 ? start + std::chrono::milliseconds(flood.for_ms) : Clock::time_point::max();
    std::uint64_t n = 0;
    while (!session.reader_done && !session.closing) {
        auto now = Clock::now();
        if (now >= end)
            co_return;
        // The count due grows with elapsed time. For example at 200 per second, 0.5 s after the
        // start 100 results are due, and the loop queues whatever is missing up to the cap.
        auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * flood.per_second);
        for (; n < due && session.outbox.size() < queued_at_most; ++n) {
            // final_every k makes every k-th numbered result final: with 3, results 3, 6, 9 and so
            // on. 0 keeps them all interim.
            bool is_final = flood.final_every > 0 && (n + 1) % static_cast<std::uint64_t>(flood.final_every) == 0;
            Outgoing out { Outgoing::Kind::Text, with_number(is_final ? final : interim, n + 1) };
            out.flood = true;
            // push drops these on a silent connection, yet the count still advances.
            session.push(std::move(out));
        }
        session.flood_tick.expires_after(step);
        co_await session.flood_tick.async_wait(use_tuple);
    }
}

// The connection is registered before the token check, so rejected upgrades are listed too. The
// upgrade record is copied from requests by seq.
asio::awaitable<void> serve_stt(Impl& impl, beast::tcp_stream stream, Request req, std::uint64_t seq)
{
    SttOptions options;
    std::vector<SttItem> items;
    std::uint64_t index = 0;
    {
        std::lock_guard lock(impl.mutex);
        index = impl.next_stt_index++;
        SttConnection connection;
        connection.index = index;
        for (auto const& r : impl.requests) {
            if (r.seq == seq)
                connection.upgrade = r;
        }
        impl.stt.push_back(std::move(connection));
        impl.touch();
    }
    // Marks the record ended for every way out: a refused token, a scripted rejection, a failed
    // handshake or the end of the session.
    auto end_connection = [&] { impl.update_connection(index, [](SttConnection& c) { c.ended = true; }); };

    // A wrong or missing token gets an HTTP 401 instead of the upgrade, and the options sequence
    // does not advance.
    if (!bearer_accepted(req[http::field::authorization], impl.options.token)) {
        co_await reply_json(impl, stream, req, seq, 401, message_body("Missing or wrong access token."));
        end_connection();
        co_return;
    }
    // Per-connection options count only the connections that got past the token check.
    {
        std::lock_guard lock(impl.mutex);
        // The per-connection options advance once per authorised connection, the last entry
        // repeating. Items come from those options, else the global stt script, copied so later
        // script changes do not reach this connection.
        if (!impl.script.stt_options.empty())
            options = impl.script.stt_options[std::min(impl.stt_options_next++, impl.script.stt_options.size() - 1)];
        items = options.items.value_or(impl.script.stt);
    }
    co_await sleep_ms(options.handshake_delay_ms);
    // A scripted rejection answers the upgrade with an ordinary HTTP status instead of accepting
    // it.
    if (options.reject_status != 0) {
        // Temporaries stay out of await expressions: g++ 12 destroys some of them twice.
        auto body = options.reject_body.empty() ? failure_body(options.reject_status) : options.reject_body;
        co_await reply(impl, stream, req, seq, options.reject_status, std::move(body));
        end_connection();
        co_return;
    }

    // The HTTP deadline is lifted; Beast's suggested server timeouts for the WebSocket stream take
    // over.
    stream.expires_never();
    Ws ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Client messages up to 16 MiB are accepted.
    ws.read_message_max(16 * 1024 * 1024);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "lumenfold-fake-relay"); }));
    // Live from the upgrade on: an outage that starts while the client reads the reply cuts it too.
    SttSession session(co_await asio::this_coro::executor, ws, index, options, std::move(items));
    // The guard takes the session out of live on every exit, including when stop destroys the
    // suspended coroutine frame.
    struct Live {
        Impl& impl;
        SttSession* session;
        ~Live() { impl.live.erase(session); }
    } live { impl, &session };
    impl.live.insert(&session);
    // The handshake is done after live registration; a failed one ends the connection record
    // straight away.
    if (auto [ec] = co_await ws.async_accept(req, use_tuple); ec) {
        end_connection();
        co_return;
    }
    // 101 is recorded only once the handshake has succeeded.
    impl.set_status(seq, 101);
    auto opened = Clock::now();
    impl.update_connection(index, [](SttConnection& c) { c.accepted = true; });

    // Waits for all four tasks. The reader ending cancels the timers of the writer, ticker and
    // flood loop, which lets them finish. The ticker and flood loop return at once when they have
    // nothing to do.
    co_await (stt_reader(impl, ws, session) && stt_writer(impl, ws, session) && stt_ticker(session, opened) && stt_flood(session, opened));
    end_connection();
}

// ---------------------------------------------------------------------------------------------------
// Connections.
// ---------------------------------------------------------------------------------------------------

asio::awaitable<void> http_session(Impl& impl, tcp::socket socket)
{
    // One buffer spans all requests on the connection, so bytes read past one request stay for the
    // next.
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // A fresh parser per request, each with the body limit.
        http::request_parser<http::string_body> parser;
        parser.body_limit(max_body_bytes);
        // The idle limit covers waiting for and reading a whole request. While a reply is served
        // there is no deadline, so hangs and slow streams are not cut.
        stream.expires_after(idle_request_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec)
            break;
        stream.expires_never();
        auto at = Clock::now();
        auto req = parser.release();
        // Inspection paths are served before recording, so they never appear among the requests.
        if (path_of(req.target()).rfind("/_fake/", 0) == 0) {
            if (!co_await serve_inspection(impl, stream, req))
                break;
            continue;
        }
        auto endpoint = endpoint_of(req.target());
        auto seq = impl.record(endpoint, req, at);

        // An stt upgrade hands the stream over, and the session returns without the final
        // shutdown. A plain stt request gets 426, an upgrade elsewhere gets 404, and either closes
        // the connection.
        if (endpoint == "stt" || websocket::is_upgrade(req)) {
            if (endpoint == "stt" && websocket::is_upgrade(req)) {
                co_await serve_stt(impl, std::move(stream), std::move(req), seq);
                co_return;
            }
            int status = endpoint == "stt" ? 426 : 404;
            auto message = message_body("WebSocket upgrades are served on api/stt only.");
            co_await reply_json(impl, stream, req, seq, status, message);
            break;
        }

        // Order of checks: unknown path 404, then wrong method 405, then token 401, then the
        // endpoint. So a GET to a known endpoint gets 405 without any token check.
        bool keep = false;
        if (endpoint == "other") {
            keep = co_await reply_json(impl, stream, req, seq, 404,
                message_body("The fake relay has no endpoint " + path_of(req.target()) + "."));
        } else if (req.method() != http::verb::post) {
            keep = co_await reply_json(impl, stream, req, seq, 405, message_body("Use POST."));
        } else if (!bearer_accepted(req[http::field::authorization],
                       endpoint == "scoring" ? impl.options.scoring_key : impl.options.token)) {
            keep = co_await reply_json(impl, stream, req, seq, 401, message_body("Missing or wrong access token."));
        } else if (endpoint == "llm") {
            keep = co_await serve_llm(impl, stream, req, seq);
        } else if (endpoint == "gate") {
            keep = co_await serve_gate(impl, stream, req, seq);
        } else if (endpoint == "diag") {
            keep = co_await serve_diag(impl, stream, req, seq);
        } else {
            keep = co_await serve_scoring(impl, stream, req, seq);
        }
        if (!keep)
            break;
    }
    // Half-closes the sending side so the client reads end of stream after the last response. The
    // socket itself closes when the stream is destroyed.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(Impl& impl)
{
    for (;;) {
        // A closed acceptor, such as at the start of an outage, ends this loop; listen starts a
        // new one when the relay comes back.
        auto [ec, socket] = co_await impl.acceptor->async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !impl.acceptor->is_open())
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning on the error.
            co_await sleep_ms(10);
            continue;
        }
        // Every piece goes out as written, as a streaming server's does: no Nagle delay behind a delayed ACK.
        beast::error_code ignored;
        // A failure to set the option is ignored; the connection is served anyway.
        socket.set_option(tcp::no_delay(true), ignored);
        {
            std::lock_guard lock(impl.mutex);
            // Counted for every accepted TCP connection, before any request is read.
            ++impl.connections_accepted;
            impl.touch();
        }
        // Each connection gets its own detached task. A failure is only logged, so one bad
        // connection leaves the others and the accept loop running.
        asio::co_spawn(*impl.ctx, http_session(impl, std::move(socket)), log_failure);
    }
}

// Listens on the relay's port (an ephemeral one while it is 0).
boost::system::error_code listen(Impl& impl)
{
    // Each step runs only if the earlier ones worked, and the first error is returned with nothing
    // changed in impl.
    boost::system::error_code ec;
    tcp::acceptor acceptor(*impl.ctx);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl.port);
    acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a re-listen after an outage bind the same port while old connections
    // linger in TIME_WAIT.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return ec;
    // Port 0 becomes the port actually bound, so a later re-listen after an outage reuses it.
    impl.port = acceptor.local_endpoint().port();
    impl.acceptor.emplace(std::move(acceptor));
    asio::co_spawn(*impl.ctx, accept_loop(impl), log_failure);
    return {};
}

// On the server's thread: the outage's start or end.
bool switch_down(Impl& impl, bool down)
{
    // Asking for the current state succeeds without doing anything.
    if (down == impl.refusing.has_value())
        return true;
    // Coming back: the bound socket is released first so the new listener can bind the same port.
    // Returns true when listening worked.
    if (!down) {
        impl.refusing.reset();
        return !listen(impl);
    }
    boost::system::error_code ec;
    // Closing the acceptor makes the accept loop's pending accept fail, which ends that loop.
    impl.acceptor->close(ec);
    // Bound but never listening: connecting is refused, and nothing else takes the port meanwhile.
    tcp::socket refusing(*impl.ctx);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl.port);
    refusing.open(endpoint.protocol(), ec);
    if (!ec)
        refusing.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        refusing.bind(endpoint, ec);
    // Emplaced even when bind failed, so the relay still counts as down; the false return reports
    // the failure.
    impl.refusing.emplace(std::move(refusing));
    // Iterates over a copy of the set. Only speech sessions are cut; plain HTTP connections
    // already open stay open.
    for (auto* session : std::set(impl.live))
        session->cut();
    return !ec;
}

}

// ---------------------------------------------------------------------------------------------------
// FakeRelay.
// ---------------------------------------------------------------------------------------------------

FakeRelay::FakeRelay(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

boost::system::result<std::unique_ptr<FakeRelay>> FakeRelay::create(Options options)
{
    // Listening happens before the thread starts, so a bind error comes back from create and port
    // holds the bound port on return.
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->port = impl->options.port;
    if (auto ec = listen(*impl))
        return ec;
    impl->started = Clock::now();
    auto* raw = impl.get();
    // The work guard keeps run from returning while no connection or accept is pending, for
    // example during an outage.
    impl->thread = std::thread([raw] { raw->ctx->run(); });
    return std::unique_ptr<FakeRelay>(new FakeRelay(std::move(impl)));
}

// Stopping first ensures no server task still uses the state while the object is torn down.
FakeRelay::~FakeRelay() { stop(); }

// Runs the switch on the server thread and blocks until it answers. Calling it from the server
// thread would deadlock, and after stop it returns false.
bool FakeRelay::set_down(bool down)
{
    if (!m_impl->thread.joinable())
        return false;
    std::promise<bool> done;
    auto made = done.get_future();
    asio::post(*m_impl->ctx, [&] { done.set_value(switch_down(*m_impl, down)); });
    return made.get();
}

// Cuts the live speech session with this index, if any, and waits until that has happened on the
// server thread. Ended or unknown indexes do nothing.
void FakeRelay::cut_stt(std::size_t index)
{
    if (!m_impl->thread.joinable())
        return;
    std::promise<void> done;
    auto made = done.get_future();
    asio::post(*m_impl->ctx, [&] {
        for (auto* session : m_impl->live) {
            if (session->index == index)
                session->cut();
        }
        done.set_value();
    });
    made.wait();
}

// Stop and join first, so no task runs while the sockets and the context are destroyed. Afterwards
// every connection is marked ended and waiters are woken. A second call returns at once.
void FakeRelay::stop()
{
    if (!m_impl->thread.joinable())
        return;
    m_impl->ctx->stop();
    m_impl->thread.join();
    // Destroying the context destroys every suspended connection task and with it its socket.
    m_impl->acceptor.reset();
    m_impl->refusing.reset();
    m_impl->work.reset();
    m_impl->ctx.reset();
    std::lock_guard lock(m_impl->mutex);
    for (auto& c : m_impl->stt)
        c.ended = true;
    m_impl->touch();
}

// After create this is the port actually bound, even when the options asked for 0.
std::uint16_t FakeRelay::port() const { return m_impl->port; }
std::string FakeRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(m_impl->port); }
std::string FakeRelay::token() const { return m_impl->options.token; }
std::string FakeRelay::scoring_key() const { return m_impl->options.scoring_key; }

// Replaces the whole script and rewinds every sequence cursor; records are left as they are.
void FakeRelay::load_script(Script script)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script = std::move(script);
    m_impl->llm_next.clear();
    m_impl->gate_next = m_impl->diag_next = m_impl->scoring_next = m_impl->stt_options_next = 0;
}

// Replaces one lane's sequence and rewinds only that lane's cursor.
void FakeRelay::script_llm_sequence(std::string const& lane, std::vector<LlmReply> replies)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.llm[lane] = std::move(replies);
    m_impl->llm_next.erase(lane);
}

void FakeRelay::script_gate(std::vector<GateReply> replies)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.gate = std::move(replies);
    m_impl->gate_next = 0;
}

void FakeRelay::script_diag(std::vector<DiagReply> replies)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.diag = std::move(replies);
    m_impl->diag_next = 0;
}

void FakeRelay::script_scoring(std::vector<ScoringReply> replies)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.scoring = std::move(replies);
    m_impl->scoring_next = 0;
}

// There is no cursor for these items: they apply to connections opened later whose options carry
// no items of their own.
void FakeRelay::script_stt(std::vector<SttItem> items)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.stt = std::move(items);
}

// Rewinds the per-connection sequence, so the next authorised speech connection gets the first
// entry.
void FakeRelay::script_stt_options_sequence(std::vector<SttOptions> per_connection)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script.stt_options = std::move(per_connection);
    m_impl->stt_options_next = 0;
}

// A full copy under the lock, bodies included.
std::vector<RecordedRequest> FakeRelay::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

// Filtered copy by endpoint name, such as "llm" or "other".
std::vector<RecordedRequest> FakeRelay::requests(std::string_view endpoint) const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<RecordedRequest> out;
    for (auto const& r : m_impl->requests) {
        if (r.endpoint == endpoint)
            out.push_back(r);
    }
    return out;
}

// Copies every connection with its frames, including kept audio bytes.
std::vector<SttConnection> FakeRelay::stt_connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stt;
}

// Counts every binary byte received, including those whose data was dropped by the record limit.
std::size_t FakeRelay::audio_bytes() const
{
    std::lock_guard lock(m_impl->mutex);
    std::size_t total = 0;
    for (auto const& c : m_impl->stt)
        total += c.audio_bytes;
    return total;
}

std::uint64_t FakeRelay::connections_accepted() const
{
    std::lock_guard lock(m_impl->mutex);
    // Not reset by clear_records.
    return m_impl->connections_accepted;
}

// Sequence and connection numbers, connections_accepted and reports keep counting. A session still
// running loses later updates, because its record is gone.
void FakeRelay::clear_records()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
    m_impl->stt.clear();
    m_impl->audio_kept = 0;
    m_impl->text_types_received.clear();
    m_impl->touch();
}

bool FakeRelay::wait_until(std::function<bool(FakeRelay const&)> const& done, std::chrono::milliseconds limit) const
{
    // The deadline is fixed once; each pass waits only for the time left.
    auto deadline = Clock::now() + limit;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(m_impl->mutex);
            seen = m_impl->changes;
        }
        // The predicate takes the lock itself through the accessors, so it runs unlocked; the change
        // counter read before it makes sure no change in between is missed.
        if (done(*this))
            return true;
        std::unique_lock lock(m_impl->mutex);
        // Wakes on any change or at the deadline. On timeout the predicate gets a last check, so a
        // change right at the deadline still counts.
        if (!m_impl->changed.wait_until(lock, deadline, [&] { return m_impl->changes != seen; })) {
            lock.unlock();
            return done(*this);
        }
    }
}

namespace {

// The convenience waits look at the records under the lock instead of copying them: a long recording
// makes thousands of changes, and a copy per change would cost the whole audio each time.
template<class Pred>
bool wait_locked(FakeRelay::Impl& impl, Pred done, std::chrono::milliseconds limit)
{
    // The predicate runs with the lock held, so it must read Impl directly and not call the public
    // accessors, which lock the same mutex.
    std::unique_lock lock(impl.mutex);
    return impl.changed.wait_until(lock, Clock::now() + limit, [&] { return done(impl); });
}

// Caller holds the lock. Null when the index was never used or has been cleared.
SttConnection const* find_connection(FakeRelay::Impl const& impl, std::size_t index)
{
    for (auto const& c : impl.stt) {
        if (c.index == index)
            return &c;
    }
    return nullptr;
}

}

// True once at least count requests to the endpoint are recorded since the last clear.
bool FakeRelay::wait_requests(std::size_t count, std::string_view endpoint, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            return static_cast<std::size_t>(std::count_if(impl.requests.begin(), impl.requests.end(),
                       [&](RecordedRequest const& r) { return r.endpoint == endpoint; }))
                >= count;
        },
        limit);
}

// Counts registered speech connections, including ones refused at the token check or by a scripted
// rejection.
bool FakeRelay::wait_stt_connections(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_locked(*m_impl, [&](Impl const& impl) { return impl.stt.size() >= count; }, limit);
}

// Total binary bytes over all connections since the last clear, dropped data included.
bool FakeRelay::wait_audio_bytes(std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            std::size_t total = 0;
            for (auto const& c : impl.stt)
                total += c.audio_bytes;
            return total >= count;
        },
        limit);
}

// Counted over all connections since the last clear. Text frames without a string "type" count
// under the empty name.
bool FakeRelay::wait_text_frame(std::string_view type, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            auto it = impl.text_types_received.find(std::string(type));
            return it != impl.text_types_received.end() && it->second > 0;
        },
        limit);
}

// True once the connection's record is marked ended. It stays false if the record was cleared.
bool FakeRelay::wait_stt_ended(std::size_t index, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            auto* c = find_connection(impl, index);
            return c && c->ended;
        },
        limit);
}

// sent grows before each write, so a count reached here does not mean the client has read those
// frames.
bool FakeRelay::wait_stt_sent(std::size_t index, std::size_t count, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            auto* c = find_connection(impl, index);
            return c && c->sent.size() >= count;
        },
        limit);
}

// Flood frames are counted only after a successful write.
bool FakeRelay::wait_flood_sent(std::size_t index, std::uint64_t count, std::chrono::milliseconds limit) const
{
    return wait_locked(
        *m_impl,
        [&](Impl const& impl) {
            auto* c = find_connection(impl, index);
            return c && c->flood_sent >= count;
        },
        limit);
}

// Built under the lock, in the same shape GET /_fake/records serves.
Json FakeRelay::records_json() const
{
    std::lock_guard lock(m_impl->mutex);
    return records_to_json(*m_impl);
}

}
