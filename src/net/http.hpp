// The shared HTTP client: one per process, kept in the shared state and used by every task that talks to the
// relay or the scoring service. Requests are coroutines on the runtime; replies can be read whole (text or
// JSON) or piece by piece as they arrive (server-sent events). TLS always verifies the peer against the
// system's roots and checks the host name; the access token never leaves over plain http except to a
// loopback address. Idle connections are kept per host and port for reuse. No redirects, no proxies.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace http {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Verb = boost::beast::http::verb;

// What went wrong, for callers that answer each case differently (a slow header versus no connection).
enum class ErrorKind {
    Invalid,        // refused before anything was sent: bad address, bad header, token over plain http
    Connect,        // name lookup, TCP connect or TLS handshake failed
    ConnectTimeout, // the TCP connection was not made within the connect time-out
    HeadersTimeout, // status and headers did not arrive within the request's headers limit
    Timeout,        // the total time-out ran out
    Io,             // sending the request or reading the reply failed
    Protocol,       // the reply was not valid HTTP, was too large, or was not JSON where JSON was asked
    Cancelled,      // the calling task was aborted
};

// The message says what failed and with what (host, port, status, reason); it never holds a header value.
struct Error {
    ErrorKind kind;
    std::string message;
    // Invalid because the request carries the access token and the address is plain http to another
    // host: nothing was sent, and the cure is an https:// address.
    bool token_withheld { false };

    // The server did not answer in time: no status and headers, or not the whole reply, within the limits.
    bool timed_out() const { return kind == ErrorKind::HeadersTimeout || kind == ErrorKind::Timeout; }
};

template<class T>
using Result = boost::system::result<T, Error>;

[[noreturn]] void throw_exception_from_error(Error const& e, boost::source_location const&);

// Not an aggregate on purpose: g++ 12 corrupts a braced aggregate temporary (send({ .url = ... })) written
// inside a co_await expression, so requests are built with the constructors below and the setters.
struct Request {
    Request() = default;
    explicit Request(std::string url_, Verb method_ = Verb::get)
        : method(method_)
        , url(std::move(url_))
    {
    }

    Verb method { Verb::get };
    // An absolute http:// or https:// address.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Replaces the client's total time-out for this request (start to the end of the body).
    std::optional<Duration> total_timeout;
    // Status and headers must arrive within this, counted from the start; it never extends the total.
    std::optional<Duration> headers_timeout;

    // A POST with a JSON body (keys in the order the value holds them) and "Content-Type: application/json".
    static Request post_json(std::string url, nlohmann::json const& body);
    Request& header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

class BodyStream;

// A reply whose status and headers have arrived. The body is read by the methods below, once, by one task.
// Dropping the reply before its body ends closes the connection; drain() keeps it instead.
class Response {
public:
    Response(unsigned status, std::string reason, boost::beast::http::fields headers, std::shared_ptr<BodyStream> body);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    unsigned status() const { return m_status; }
    std::string_view reason() const { return m_reason; }
    bool ok() const { return m_status >= 200 && m_status <= 299; }
    boost::beast::http::fields const& headers() const { return m_headers; }
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body as it came off the network; nullopt at its end.
    runtime::Task<Result<std::optional<std::string>>> next_chunk();

    // One wait for the body of at most `wait`. A wait that runs out is no failure: the stream goes on and
    // the next call continues it (this is how a reader checks its own limits while a stream stalls).
    struct Chunk {
        enum class Kind { Data, End, Idle };
        Kind kind;
        std::string data;
    };
    runtime::Task<Result<Chunk>> next_chunk_within(Duration wait);

    // The rest of the body as text (bytes unchanged), at most 64 MiB.
    runtime::Task<Result<std::string>> text();
    // The rest of the body parsed as JSON; a parse failure carries the JSON reader's message.
    runtime::Task<Result<nlohmann::json>> json();

private:
    friend runtime::Task<void> drain(Response response, std::size_t max_bytes);

    unsigned m_status { 0 };
    std::string m_reason;
    boost::beast::http::fields m_headers;
    std::shared_ptr<BodyStream> m_body;
};

// The caller is done with a reply whose body has not ended yet (a stream that announced its own end
// before the body's last chunk). This task reads the rest and throws it away, so the connection goes
// back to the pool for the next request instead of being closed; the caller starts it as a task of its
// own (under its guard) rather than waiting for it. The reading stops, closing the connection as a
// plain drop would, at the request's total time-out or once more than max_bytes arrive: a server that
// keeps talking is not worth keeping.
constexpr std::size_t default_drain_bytes = 64 * 1024;
runtime::Task<void> drain(Response response, std::size_t max_bytes = default_drain_bytes);

class ConnectionPool;
struct TlsConfig;

class Client : public std::enable_shared_from_this<Client> {
public:
    struct Options {
        Duration connect_timeout { std::chrono::seconds(5) };
        Duration total_timeout { std::chrono::seconds(25) };
        // Extra trusted roots in PEM, added to the system's (a relay with a private CA; tests).
        std::string extra_root_certificates;
        // Idle connections kept per host and port.
        std::size_t max_idle_per_host { 4 };
    };

    // Fails with a message when the options are unusable (a time-out of zero) or TLS cannot be set up.
    static util::Result<std::shared_ptr<Client>> create(Options options);

    // Sends the request and returns once status and headers have arrived; the body is then read from the
    // Response. Aborting the calling task ends the request promptly.
    runtime::Task<Result<Response>> send(Request request);
    // Sends the request and reads a successful reply's body as JSON: nothing when the request fails, the
    // status is not 2xx or the body is not JSON. For callers with nothing to say about why.
    runtime::Task<std::optional<nlohmann::json>> send_for_json(Request request);

    Options const& options() const { return m_options; }
    // Connections made and connections reused since the client was built (diagnostics and tests).
    std::uint64_t connections_opened() const;
    std::uint64_t connections_reused() const;
    // Idle connections waiting in the pool now, over all hosts.
    std::size_t connections_idle() const;
    // The client's TLS settings (the system's roots plus the extra ones), for other connections of the
    // program that talk to the same peers.
    std::shared_ptr<boost::asio::ssl::context> tls_context() const;

    ~Client();

private:
    Client(Options options, std::shared_ptr<TlsConfig> tls);

    Options m_options;
    std::shared_ptr<TlsConfig> m_tls;
    std::shared_ptr<ConnectionPool> m_pool;
};

// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1), the only hosts that may receive the
// access token over plain http.
bool is_loopback_host(std::string_view host);

// Checks a header for what must never reach the wire (CR, LF, NUL; a name that is not a token). The
// message names the header, never its value.
util::Result<void> check_header(std::string_view name, std::string_view value);

}
