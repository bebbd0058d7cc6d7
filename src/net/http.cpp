#include "net/http.hpp"
#include "base/util.hpp"
#include "base/version.hpp"
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes read off the socket per body piece; an SSE event is far smaller, a JSON reply rarely larger.
constexpr std::size_t body_piece_size = 64 * 1024;
// A whole-body read refuses more than this rather than filling memory.
constexpr std::size_t max_text_body = 64 * 1024 * 1024;
constexpr std::uint32_t max_header_bytes = 64 * 1024;
// An idle connection older than this is closed rather than reused; many servers drop theirs sooner, and
// a dead one costs a failed write before the retry.
constexpr auto max_idle_age = std::chrono::seconds(30);
// Pieces queued between the socket reader and the consumer before the reader waits.
constexpr std::size_t body_queue_depth = 16;

std::string seconds_text(Duration d)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    if (ms >= 1000)
        return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + " s";
    return std::to_string(ms) + " ms";
}

bool is_tchar(char c)
{
    if (std::isalnum(static_cast<unsigned char>(c)))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Where a request goes, worked out from its address before any connection.
struct Target {
    bool tls { false };
    std::string host; // without brackets, as the resolver and the certificate check want it
    std::uint16_t port { 0 };
    std::string path; // origin-form: path and query
    std::string host_header;
    std::string label; // host:port, for messages
    std::string key;   // pool key: scheme://host:port, host lower-cased
};

Result<Target> parse_target(std::string const& url)
{
    auto shown = url.size() > 200 ? url.substr(0, 200) + "…" : url;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        return Error { ErrorKind::Invalid, "\"" + shown + "\" is not a valid address (" + parsed.error().message() + ")" };
    boost::urls::url_view u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::https)
        t.tls = true;
    else if (u.scheme_id() != boost::urls::scheme::http)
        return Error { ErrorKind::Invalid, "\"" + shown + "\" is not an http:// or https:// address" };
    if (u.has_userinfo())
        return Error { ErrorKind::Invalid, "the address for " + std::string(u.encoded_host()) +
                                               " carries credentials; send them in a header instead" };
    bool ipv6 = false;
    switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
        t.host = u.host_ipv6_address().to_string();
        ipv6 = true;
        break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
        t.host = u.host();
        break;
    default:
        break;
    }
    if (t.host.empty())
        return Error { ErrorKind::Invalid, "\"" + shown + "\" names no host" };
    std::uint16_t default_port = t.tls ? 443 : 80;
    t.port = default_port;
    if (u.has_port()) {
        if (u.port_number() == 0)
            return Error { ErrorKind::Invalid, "\"" + shown + "\" has an invalid port" };
        t.port = u.port_number();
    }
    t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query())
        t.path += "?" + std::string(u.encoded_query());
    std::string bracketed = ipv6 ? "[" + t.host + "]" : t.host;
    t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
    t.label = bracketed + ":" + std::to_string(t.port);
    t.key = std::string(t.tls ? "https://" : "http://") + util::ascii_lower(t.label);
    return t;
}

// The limits of one request, fixed when it starts.
struct Deadlines {
    Clock::time_point start;
    Clock::time_point total;   // end of the body
    Clock::time_point headers; // status and headers; never later than total
    Duration total_limit;
    std::optional<Duration> headers_limit;
};

}

// TLS settings shared by every connection: the system's roots plus any extra ones, peer verification on.
struct TlsConfig {
    std::shared_ptr<ssl::context> context;
};

// One open connection with whatever the server sent beyond the last reply.
struct Connection {
    std::unique_ptr<beast::tcp_stream> plain;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    std::string key;
    std::string label;
    Clock::time_point idle_since;

    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    // True while an idle connection looks usable: no bytes and no close from the peer since the last reply.
    bool still_open()
    {
        if (buffer.size() != 0)
            return false;
        auto& socket = tcp().socket();
        if (!socket.is_open())
            return false;
        char byte;
        auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// Idle connections by host and port. Any task may take or give back; the lock covers only the map.
class ConnectionPool {
public:
    explicit ConnectionPool(std::size_t max_per_host)
        : m_max_per_host(max_per_host)
    {
    }

    std::unique_ptr<Connection> take(std::string const& key)
    {
        std::vector<std::unique_ptr<Connection>> stale;
        std::unique_ptr<Connection> found;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_idle.find(key);
            if (it == m_idle.end())
                return nullptr;
            auto& list = it->second;
            auto now = Clock::now();
            while (!list.empty()) {
                auto conn = std::move(list.back());
                list.pop_back();
                if (now - conn->idle_since < max_idle_age && conn->still_open()) {
                    found = std::move(conn);
                    break;
                }
                stale.push_back(std::move(conn));
            }
        }
        if (found)
            ++m_reused;
        return found;
    }

    void give_back(std::unique_ptr<Connection> conn)
    {
        conn->idle_since = Clock::now();
        std::lock_guard lock(m_mutex);
        auto& list = m_idle[conn->key];
        // Oldest first out when full: the newest connection is the likeliest to stay open.
        if (list.size() >= m_max_per_host)
            list.erase(list.begin());
        if (m_max_per_host > 0)
            list.push_back(std::move(conn));
    }

    std::size_t idle() const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (auto const& [key, list] : m_idle)
            n += list.size();
        return n;
    }

    void count_opened() { ++m_opened; }
    std::uint64_t opened() const { return m_opened; }
    std::uint64_t reused() const { return m_reused; }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> m_idle;
    std::size_t m_max_per_host;
    std::atomic<std::uint64_t> m_opened { 0 };
    std::atomic<std::uint64_t> m_reused { 0 };
};

// The body of one reply in flight: a reader task on its own strand pulls pieces off the socket and queues
// them; the Response takes them with its own waits, so a wait that runs out never disturbs the socket.
class BodyStream {
public:
    // (no error, piece) for data; (eof, "") at the end; (another error, message) when reading failed.
    using Channel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

    BodyStream(Deadlines deadlines, std::string label)
        : strand(asio::make_strand(runtime::context()))
        , channel(strand, body_queue_depth)
        , deadlines(deadlines)
        , label(std::move(label))
    {
    }

    // Ends the reader from any thread: the cancel is posted onto its strand, the queue is closed at once.
    void stop(std::shared_ptr<BodyStream> const& self)
    {
        if (stopping.exchange(true))
            return;
        channel.close();
        asio::post(strand, [self] { self->stop_signal.emit(asio::cancellation_type::terminal); });
    }

    runtime::Strand strand;
    Channel channel;
    asio::cancellation_signal stop_signal;
    std::atomic<bool> stopping { false };
    Deadlines deadlines;
    std::string label;

    // Consumer side, touched only by the task reading the Response.
    bool ended { false };
    std::optional<Error> failure;
};

namespace {

Error timeout_error(Deadlines const& d, std::string const& label, bool headers_phase)
{
    if (headers_phase && d.headers_limit && d.headers < d.total)
        return Error { ErrorKind::HeadersTimeout,
            "no reply from " + label + " within " + seconds_text(*d.headers_limit) };
    return Error { ErrorKind::Timeout,
        "the request to " + label + " timed out after " + seconds_text(d.total_limit) };
}

Error cancelled_error(std::string const& label)
{
    return Error { ErrorKind::Cancelled, "the request to " + label + " was cancelled" };
}

bool is_http_error(error_code const& ec)
{
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Reads the body off the connection into the stream's queue until it ends, fails or is stopped. A body
// that ends cleanly on a connection the server keeps open gives the connection back to the pool.
Task<void> pump_body(std::shared_ptr<BodyStream> body, std::unique_ptr<Connection> conn, std::unique_ptr<Parser> parser,
    std::shared_ptr<ConnectionPool> pool)
{
    std::string buf(body_piece_size, '\0');
    // The connection's buffer reads at most its free room at a time, which after the headers is a few
    // hundred bytes: a large body would then cost one socket read and one queued piece per few hundred
    // bytes. Room for a whole piece keeps reading a body cheap per byte.
    conn->buffer.reserve(body_piece_size);
    for (;;) {
        if (parser->is_done()) {
            // Back to the pool before the end is announced, so the reader's next request finds it.
            if (parser->keep_alive() && !body->stopping)
                pool->give_back(std::move(conn));
            co_await body->channel.async_send(asio::error::eof, std::string(), use_tuple);
            co_return;
        }
        parser->get().body().data = buf.data();
        parser->get().body().size = buf.size();
        conn->tcp().expires_at(body->deadlines.total);
        error_code ec;
        if (conn->tls)
            std::tie(ec, std::ignore) = co_await bhttp::async_read_some(*conn->tls, conn->buffer, *parser, use_tuple);
        else
            std::tie(ec, std::ignore) = co_await bhttp::async_read_some(*conn->plain, conn->buffer, *parser, use_tuple);
        if (ec == bhttp::error::need_buffer)
            ec = {};
        // A TLS peer that closes without close_notify ends a body that runs to the end of the connection.
        if (ec == ssl::error::stream_truncated && parser->need_eof()) {
            ec = {};
            parser->put_eof(ec);
        }
        std::size_t got = buf.size() - parser->get().body().size;
        if (got > 0) {
            auto [send_ec] = co_await body->channel.async_send(error_code {}, std::string(buf.data(), got), use_tuple);
            if (send_ec)
                co_return;
        }
        if (!ec)
            continue;
        if (ec == asio::error::operation_aborted || body->stopping)
            co_return;
        std::string message;
        if (ec == beast::error::timeout)
            message = timeout_error(body->deadlines, body->label, false).message;
        else
            message = "reading the reply from " + body->label + " failed: " + ec.message();
        co_await body->channel.async_send(ec, std::move(message), use_tuple);
        co_return;
    }
}

// What one exchange on a connection gave: the parser holding status and headers, or an error and whether
// the server sent nothing at all (a kept-alive connection it had already closed).
struct Exchange {
    std::optional<Error> error;
    bool nothing_received { false };
};

template<class Stream>
Task<Exchange> write_and_read_header(Stream& stream, Connection& conn, bhttp::request<bhttp::string_body>& msg,
    Parser& parser, Deadlines const& d)
{
    conn.tcp().expires_at(d.headers);
    auto [write_ec, written] = co_await bhttp::async_write(stream, msg, use_tuple);
    (void)written;
    if (write_ec) {
        if (write_ec == beast::error::timeout)
            co_return Exchange { timeout_error(d, conn.label, true), false };
        if (write_ec == asio::error::operation_aborted)
            co_return Exchange { cancelled_error(conn.label), false };
        co_return Exchange {
            Error { ErrorKind::Io, "sending the request to " + conn.label + " failed: " + write_ec.message() }, true
        };
    }
    auto [read_ec, read] = co_await bhttp::async_read_header(stream, conn.buffer, parser, use_tuple);
    if (read_ec) {
        if (read_ec == beast::error::timeout)
            co_return Exchange { timeout_error(d, conn.label, true), false };
        if (read_ec == asio::error::operation_aborted)
            co_return Exchange { cancelled_error(conn.label), false };
        bool nothing = read == 0 && conn.buffer.size() == 0 &&
            (read_ec == bhttp::error::end_of_stream || read_ec == asio::error::eof ||
                read_ec == asio::error::connection_reset || read_ec == ssl::error::stream_truncated);
        auto kind = is_http_error(read_ec) && read_ec != bhttp::error::end_of_stream ? ErrorKind::Protocol : ErrorKind::Io;
        co_return Exchange { Error { kind, "reading the reply from " + conn.label + " failed: " + read_ec.message() },
            nothing };
    }
    co_return Exchange {};
}

}

void throw_exception_from_error(Error const& e, boost::source_location const&) { throw util::ResultError(e.message); }

Request Request::post_json(std::string url, nlohmann::json const& body)
{
    Request r(std::move(url), Verb::post);
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

bool is_loopback_host(std::string_view host)
{
    if (beast::iequals(host, "localhost"))
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    return !ec && addr.is_loopback();
}

util::Result<void> check_header(std::string_view name, std::string_view value)
{
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
        return util::error("refusing a header with an invalid name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return util::error("refusing the header \"" + std::string(name) + "\": its value holds a line break or NUL");
    return {};
}

// ---- Response ----

Response::Response(unsigned status, std::string reason, bhttp::fields headers, std::shared_ptr<BodyStream> body)
    : m_status(status)
    , m_reason(std::move(reason))
    , m_headers(std::move(headers))
    , m_body(std::move(body))
{
}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept
{
    if (this != &other) {
        if (m_body && !m_body->ended)
            m_body->stop(m_body);
        m_status = other.m_status;
        m_reason = std::move(other.m_reason);
        m_headers = std::move(other.m_headers);
        m_body = std::move(other.m_body);
    }
    return *this;
}

Response::~Response()
{
    if (m_body && !m_body->ended)
        m_body->stop(m_body);
}

std::optional<std::string> Response::header(std::string_view name) const
{
    auto it = m_headers.find(name);
    if (it == m_headers.end())
        return std::nullopt;
    return std::string(it->value());
}

Task<Result<Response::Chunk>> Response::next_chunk_within(Duration wait)
{
    auto& body = *m_body;
    if (body.ended)
        co_return Chunk { Chunk::Kind::End, {} };
    if (body.failure)
        co_return *body.failure;

    std::optional<std::pair<error_code, std::string>> message;
    body.channel.try_receive([&](error_code ec, std::string data) { message.emplace(ec, std::move(data)); });
    if (!message) {
        auto now = Clock::now();
        if (now >= body.deadlines.total) {
            body.failure = timeout_error(body.deadlines, body.label, false);
            body.stop(m_body);
            co_return *body.failure;
        }
        auto limit = std::min<Duration>(wait, body.deadlines.total - now);
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // Both results are looked at: a piece that arrived as the timer fired is still taken.
        auto [order, receive_ec, data, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                body.channel.async_receive(asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (!receive_ec || (receive_ec != asio::experimental::error::channel_cancelled &&
                               receive_ec != asio::error::operation_aborted)) {
            message.emplace(receive_ec, std::move(data));
        } else if (order[0] == 1 && !timer_ec) {
            if (Clock::now() >= body.deadlines.total) {
                body.failure = timeout_error(body.deadlines, body.label, false);
                body.stop(m_body);
                co_return *body.failure;
            }
            co_return Chunk { Chunk::Kind::Idle, {} };
        } else {
            body.failure = cancelled_error(body.label);
            body.stop(m_body);
            co_return *body.failure;
        }
    }

    auto& [ec, data] = *message;
    if (!ec)
        co_return Chunk { Chunk::Kind::Data, std::move(data) };
    if (ec == asio::error::eof) {
        body.ended = true;
        co_return Chunk { Chunk::Kind::End, {} };
    }
    if (ec == asio::experimental::error::channel_closed)
        body.failure = Error { ErrorKind::Io, "the reply from " + body.label + " was abandoned" };
    else if (ec == beast::error::timeout)
        body.failure = Error { ErrorKind::Timeout, std::move(data) };
    else if (is_http_error(ec))
        body.failure = Error { ErrorKind::Protocol, std::move(data) };
    else
        body.failure = Error { ErrorKind::Io, std::move(data) };
    body.stop(m_body);
    co_return *body.failure;
}

Task<Result<std::optional<std::string>>> Response::next_chunk()
{
    for (;;) {
        auto chunk = co_await next_chunk_within(std::chrono::hours(24));
        if (!chunk)
            co_return chunk.error();
        if (chunk->kind == Chunk::Kind::Data)
            co_return std::optional<std::string>(std::move(chunk->data));
        if (chunk->kind == Chunk::Kind::End)
            co_return std::optional<std::string>();
    }
}

Task<void> drain(Response response, std::size_t max_bytes)
{
    if (!response.m_body || response.m_body->ended || response.m_body->failure)
        co_return;
    // The body's own total deadline bounds every wait, so the task cannot outlive the request's limits.
    std::size_t seen = 0;
    for (;;) {
        auto chunk = co_await response.next_chunk_within(std::chrono::hours(24));
        if (!chunk || chunk->kind == Response::Chunk::Kind::End)
            co_return;
        seen += chunk->data.size();
        if (seen > max_bytes)
            co_return;
    }
}

Task<Result<std::string>> Response::text()
{
    std::string all;
    for (;;) {
        auto piece = co_await next_chunk();
        if (!piece)
            co_return piece.error();
        if (!*piece)
            co_return all;
        if (all.size() + (*piece)->size() > max_text_body) {
            m_body->failure = Error { ErrorKind::Protocol, "the reply from " + m_body->label + " is larger than 64 MiB" };
            m_body->stop(m_body);
            co_return *m_body->failure;
        }
        all += **piece;
    }
}

Task<Result<nlohmann::json>> Response::json()
{
    auto body = co_await text();
    if (!body)
        co_return body.error();
    // The body is already under the size cap; its nesting is checked before the parser sees it.
    constexpr std::size_t k_max_depth = 256;
    if (util::json_depth(*body, k_max_depth) > k_max_depth)
        co_return Error { ErrorKind::Protocol, "the reply from " + m_body->label + " nests more than " + std::to_string(k_max_depth) + " levels deep" };
    try {
        // In place: a json value converts to almost anything, which would make the plain form ambiguous.
        co_return Result<nlohmann::json>(boost::system::in_place_value, nlohmann::json::parse(*body));
    } catch (nlohmann::json::exception const& e) {
        co_return Error { ErrorKind::Protocol, e.what() };
    }
}

// ---- Client ----

Client::Client(Options options, std::shared_ptr<TlsConfig> tls)
    : m_options(std::move(options))
    , m_tls(std::move(tls))
    , m_pool(std::make_shared<ConnectionPool>(m_options.max_idle_per_host))
{
}

Client::~Client() = default;

std::uint64_t Client::connections_opened() const { return m_pool->opened(); }
std::uint64_t Client::connections_reused() const { return m_pool->reused(); }
std::size_t Client::connections_idle() const { return m_pool->idle(); }

util::Result<std::shared_ptr<Client>> Client::create(Options options)
{
    if (options.connect_timeout <= Duration::zero() || options.total_timeout <= Duration::zero())
        return util::error("the HTTP client needs positive time-outs (connect " + seconds_text(options.connect_timeout) +
            ", total " + seconds_text(options.total_timeout) + ")");
    auto context = dial::tls_context(options.extra_root_certificates);
    if (!context)
        return context.error();
    auto tls = std::make_shared<TlsConfig>(TlsConfig { std::move(*context) });
    return std::shared_ptr<Client>(new Client(std::move(options), std::move(tls)));
}

std::shared_ptr<ssl::context> Client::tls_context() const { return m_tls->context; }

namespace {

// Opens a new connection: name lookup and TCP connect within the connect time-out, then the TLS handshake
// with the peer's certificate and host name checked.
Task<Result<std::unique_ptr<Connection>>> open_connection(Target const& t, Deadlines const& d, Duration connect_timeout,
    ssl::context& tls_context)
{
    auto strand = asio::make_strand(runtime::context());
    auto connect_deadline = std::min(Clock::now() + connect_timeout, d.headers);
    bool connect_limit_first = connect_deadline < d.headers;

    auto stream = std::make_unique<beast::tcp_stream>(strand);
    auto failed = co_await dial::tcp(*stream, t.host, t.port, connect_deadline);
    if (failed) {
        switch (failed->kind) {
        case dial::Failure::Kind::Timeout:
            if (connect_limit_first)
                co_return Error { ErrorKind::ConnectTimeout, std::string(failed->in_lookup ? "looking up " : "connecting to ") + t.label +
                                                                 " timed out after " + seconds_text(connect_timeout) };
            co_return timeout_error(d, t.label, true);
        case dial::Failure::Kind::Cancelled:
            co_return cancelled_error(t.label);
        case dial::Failure::Kind::Lookup:
            co_return Error { ErrorKind::Connect, "cannot find the host " + t.host + ": " + failed->detail };
        default:
            co_return Error { ErrorKind::Connect, "cannot connect to " + t.label + ": " + failed->detail };
        }
    }

    auto conn = std::make_unique<Connection>();
    conn->key = t.key;
    conn->label = t.label;
    if (!t.tls) {
        conn->plain = std::move(stream);
        co_return conn;
    }

    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*stream), tls_context);
    failed = co_await dial::tls_handshake(*conn->tls, t.host, d.headers);
    if (failed) {
        switch (failed->kind) {
        case dial::Failure::Kind::PeerCheck:
            co_return Error { ErrorKind::Connect, "cannot set up the certificate check for " + t.label };
        case dial::Failure::Kind::Timeout:
            co_return timeout_error(d, t.label, true);
        case dial::Failure::Kind::Cancelled:
            co_return cancelled_error(t.label);
        default:
            co_return Error { ErrorKind::Connect, "TLS handshake with " + t.label + " failed: " + failed->detail };
        }
    }
    co_return conn;
}

}

Task<std::optional<nlohmann::json>> Client::send_for_json(Request request)
{
    auto sent = co_await send(std::move(request));
    if (!sent || !sent->ok())
        co_return std::nullopt;
    auto reply = co_await sent->json();
    if (!reply)
        co_return std::nullopt;
    co_return std::move(*reply);
}

Task<Result<Response>> Client::send(Request request)
{
    Deadlines d;
    d.start = Clock::now();

    auto target = parse_target(request.url);
    if (!target)
        co_return target.error();
    bool has_authorization = false;
    for (auto const& [name, value] : request.headers) {
        auto checked = check_header(name, value);
        if (!checked)
            co_return Error { ErrorKind::Invalid, checked.error().message + " (request to " + target->label + ")" };
        if (beast::iequals(name, "authorization"))
            has_authorization = true;
    }
    if (has_authorization && !target->tls && !is_loopback_host(target->host))
        co_return Error { ErrorKind::Invalid, "refusing to send the access token to " + target->host + " over plain http; use an https:// address",
            true };

    d.total_limit = request.total_timeout.value_or(m_options.total_timeout);
    d.total = d.start + d.total_limit;
    d.headers = d.total;
    if (request.headers_timeout) {
        d.headers_limit = request.headers_timeout;
        d.headers = std::min(d.total, d.start + *request.headers_timeout);
    }

    bhttp::request<bhttp::string_body> msg { request.method, target->path, 11 };
    msg.set(bhttp::field::host, target->host_header);
    msg.set(bhttp::field::user_agent, std::string("lumenfold/") + version::k_text);
    for (auto const& [name, value] : request.headers) {
        if (beast::iequals(name, "host"))
            msg.set(bhttp::field::host, value);
        else
            msg.insert(name, value);
    }
    msg.body() = std::move(request.body);
    msg.prepare_payload();

    // A kept-alive connection may have been closed by the server a moment ago; one that fails before any
    // reply byte is retried once on a fresh connection.
    for (int attempt = 0;; ++attempt) {
        auto conn = attempt == 0 ? m_pool->take(target->key) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto opened = co_await open_connection(*target, d, m_options.connect_timeout, *m_tls->context);
            if (!opened)
                co_return opened.error();
            conn = std::move(*opened);
            m_pool->count_opened();
        }

        auto parser = std::make_unique<Parser>();
        parser->header_limit(max_header_bytes);
        parser->body_limit(boost::none);
        if (request.method == Verb::head)
            parser->skip(true);

        // Two statements, not a conditional expression: g++ 12 mishandles co_await inside ?: operands.
        Exchange ex;
        if (conn->tls)
            ex = co_await write_and_read_header(*conn->tls, *conn, msg, *parser, d);
        else
            ex = co_await write_and_read_header(*conn->plain, *conn, msg, *parser, d);
        if (ex.error) {
            if (reused && ex.nothing_received && attempt == 0)
                continue;
            co_return *ex.error;
        }

        auto& head = parser->get();
        unsigned status = head.result_int();
        std::string reason(head.reason());
        bhttp::fields fields = static_cast<bhttp::fields const&>(head);
        auto body = std::make_shared<BodyStream>(d, target->label);
        asio::co_spawn(body->strand, pump_body(body, std::move(conn), std::move(parser), m_pool),
            asio::bind_cancellation_slot(body->stop_signal.slot(), [body](std::exception_ptr e) {
                // Only a fault of the reader itself lands here; the consumer must not wait for its deadline.
                if (e && !body->stopping)
                    body->channel.try_send(asio::error::fault, "reading the reply from " + body->label + " failed unexpectedly");
            }));
        co_return Response(status, std::move(reason), std::move(fields), std::move(body));
    }
}

}
