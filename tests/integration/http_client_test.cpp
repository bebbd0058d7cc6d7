// The shared HTTP client against scripted servers on 127.0.0.1 (plain and TLS with certificates made at
// test time). Each server runs on an io_context and thread of its own, so a hung handler never blocks the
// client's runtime and stopping the server ends every connection it holds.
#include "net/http.hpp"
#include "base/runtime.hpp"
#include "net/sse.hpp"
#include "test_support/block_on.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace {

// Awaiting with this token yields a tuple whose first element is the error code, instead of
// throwing. The server coroutines check that code and end quietly on a closed or stopped socket.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Each run() call is bounded by this deadline. The slowest expected outcome, a 900ms request total
// plus its 3-second tolerance, stays well inside it.
constexpr auto test_deadline = 15s;

// Runs a task on the client's runtime and fails the test instead of hanging past the deadline.
template<class T>
T run(Task<T> task)
{
    // The result is empty when the deadline passed before the task finished, so a hung client
    // turns into a thrown test failure rather than a blocked test binary.
    auto r = test_support::block_on_for(runtime::with_timeout(std::move(task), test_deadline));
    if (!r)
        throw std::runtime_error("the test task did not finish within its deadline");
    // The value is moved out of the optional-like result, so move-only results such as responses
    // come back intact.
    return std::move(*r);
}

// ---- certificates ----

struct TestCert {
    // PEM text. The server context loads it as its chain, and the client may be handed the same
    // text as an extra trusted root.
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed certificate for the given subject-alternative names ("DNS:x", "IP:1.2.3.4").
TestCert make_cert(std::string const& san)
{
    // A counter shared by every call gives each certificate its own serial. All of them carry the
    // same issuer name, so no two certificates share issuer and serial.
    static std::atomic<long> serial { 1 };
    // One P-256 key serves as both the subject key and the signing key, which makes the
    // certificate self-signed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // Version field value 2 means X.509 v3, which is the version that can carry the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The certificate is valid from an hour before creation to a day after, which covers any test
    // run.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("lumenfold test"), -1, -1, 0);
    // Issuer set to the subject's own name: together with signing by the subject's key, the
    // certificate is its own issuer.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension context uses the certificate as both issuer and subject, with no request or
    // revocation list, as a self-signed certificate needs.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : { std::pair { NID_subject_alt_name, san.c_str() }, std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        // X509_add_ext stores a copy, so the parsed extension is freed here on each pass.
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is in place; any later change would not be
    // covered by the signature.
    X509_sign(x, key, EVP_sha256());

    // The memory BIO is copied into a std::string before it is freed, because the data pointer
    // points into the BIO's own buffer.
    auto to_string = [](BIO* bio) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return s;
    };
    BIO* cert_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cert_bio, x);
    BIO* key_bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written as plain PEM so the server context can load
    // it directly.
    PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // to_string frees both BIOs. The returned strings own their bytes, so freeing the certificate
    // and key afterwards leaves them valid.
    TestCert out { to_string(cert_bio), to_string(key_bio) };
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// ---- the scripted server ----

// One request as the handler sees it, with a way to answer in raw bytes.
struct Peer {
    bhttp::request<bhttp::string_body> request;
    std::function<Task<bool>(std::string)> write; // false once the client has gone
    // The server's own executor, so pause timers run on the server thread and never on the
    // client's runtime.
    asio::any_io_executor executor;

    // The wait's error is ignored. When the server stops its io_context the wait never resumes,
    // and that is how the 60-second hangs below end along with their server.
    Task<void> pause(std::chrono::milliseconds d)
    {
        asio::steady_timer t(executor, d);
        co_await t.async_wait(use_tuple);
    }
};

// Returns true to keep the connection for another request, false to close it.
using Handler = std::function<Task<bool>(Peer&)>;

// A scripted HTTP/1.1 server on an OS-chosen loopback port. It accepts in one coroutine, serves
// each connection in another, and records each request for the test thread to inspect.
class TestServer {
public:
    explicit TestServer(Handler handler, TestCert const* cert = nullptr)
        : m_handler(std::move(handler))
        , m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        // A null certificate means plain http. Otherwise every accepted socket must complete a TLS
        // handshake first.
        if (cert) {
            m_tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            m_tls->use_certificate_chain(asio::buffer(cert->cert_pem));
            m_tls->use_private_key(asio::buffer(cert->key_pem), ssl::context::pem);
        }
        // Spawned before the thread starts, so the first accept is already pending when run()
        // begins. Exceptions from the loop are dropped.
        asio::co_spawn(m_io, accept_loop(), [](std::exception_ptr) { });
        // The pending accept keeps run() from returning on its own. Only stop() in the destructor
        // ends this thread.
        m_thread = std::thread([this] { m_io.run(); });
    }

    ~TestServer()
    {
        // Stopping the io_context abandons every pending accept, read, write and timer. The
        // coroutine frames holding the sockets are destroyed later with the io_context, which
        // closes every connection.
        m_io.stop();
        m_thread.join();
    }

    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    std::string url(std::string const& path) const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    }
    // These counters are atomics because the server thread increments them while the test thread
    // reads them.
    int connections() const { return m_connections; }
    int requests() const { return m_requests; }
    // Returns a copy taken under the lock, since the server thread may append at the same moment.
    std::vector<bhttp::request<bhttp::string_body>> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    // Accepts until an accept fails, which happens once the acceptor closes or the io_context is
    // stopped.
    Task<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await m_acceptor.async_accept(use_tuple);
            if (ec)
                co_return;
            // Counted at accept, before any TLS handshake. A failed handshake therefore shows as
            // one connection with zero requests.
            ++m_connections;
            if (m_tls)
                asio::co_spawn(m_io, serve_tls(std::move(socket)), [](std::exception_ptr) { });
            else
                asio::co_spawn(m_io, serve(beast::tcp_stream(std::move(socket))), [](std::exception_ptr) { });
        }
    }

    Task<void> serve_tls(tcp::socket socket)
    {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *m_tls);
        // On a failed handshake the connection is dropped without an HTTP reply. The client sees
        // only the handshake error.
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        if (ec)
            co_return;
        co_await serve(std::move(stream));
    }

    template<class Stream>
    Task<void> serve(Stream stream)
    {
        // The buffer lives for the whole connection, so bytes read past one request stay available
        // for the next.
        beast::flat_buffer buffer;
        for (;;) {
            Peer peer;
            peer.executor = m_io.get_executor();
            // Reads a complete request, body included, before the handler runs.
            auto [ec, n] = co_await bhttp::async_read(stream, buffer, peer.request, use_tuple);
            if (ec)
                co_return;
            // Counted per parsed request. A request the handler drops and the client retries
            // therefore counts twice.
            ++m_requests;
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(peer.request);
            }
            // The stream is captured by reference, which is valid only while this serve frame is
            // alive, that is, during the handler call. The bytes parameter lives in the write
            // coroutine's frame, so the buffer outlives the awaited write.
            peer.write = [&stream](std::string bytes) -> Task<bool> {
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
                co_return !wec;
            };
            // The handler is awaited in place, so one connection answers one request at a time, in
            // order.
            bool keep = co_await m_handler(peer);
            if (!keep) {
                beast::error_code ignored;
                // Shuts the raw socket in both directions without a TLS close_notify or any HTTP
                // signal. The client sees the connection simply end.
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }

    Handler m_handler;
    // The io_context must be declared before the acceptor, because the acceptor is constructed on
    // it.
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::unique_ptr<ssl::context> m_tls;
    std::thread m_thread;
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_requests { 0 };
    // The mutex guards only m_seen; the counters are atomic.
    std::mutex m_mutex;
    std::vector<bhttp::request<bhttp::string_body>> m_seen;
};

// Builds raw response bytes with a Content-Length. The reason phrase is arbitrary, so only the
// status code carries meaning. Each extra header must end in CRLF.
std::string reply(int status, std::string const& body, std::string const& extra_headers = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n" + extra_headers + "\r\n" + body;
}

// One chunk of chunked transfer coding: the size in hex, CRLF, the data, then CRLF. For example,
// "data: first\n\n" is 13 bytes, giving "d\r\n". Empty data yields "0\r\n\r\n", the terminating
// chunk.
std::string chunk(std::string const& data)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Creation failures become exceptions, so a bad client setup fails the test with the client's own
// message.
std::shared_ptr<http::Client> make_client(http::Client::Options options = {})
{
    auto client = http::Client::create(std::move(options));
    if (!client)
        throw std::runtime_error(client.error().message);
    return *client;
}

// Handler: echoes what it received as JSON.
Task<bool> echo(Peer& peer)
{
    // A header that is absent comes back as an empty string, so a missing Authorization or
    // Content-Type shows as "".
    nlohmann::json j;
    j["method"] = std::string(peer.request.method_string());
    j["target"] = std::string(peer.request.target());
    j["body"] = peer.request.body();
    j["auth"] = std::string(peer.request[bhttp::field::authorization]);
    j["contentType"] = std::string(peer.request[bhttp::field::content_type]);
    co_await peer.write(reply(200, j.dump(), "Content-Type: application/json\r\n"));
    // Returning true keeps the connection open, so reuse tests can send further requests on it.
    co_return true;
}

// Handler: status and headers, then nothing more until the client goes away.
Task<bool> hang_after_headers(Peer& peer)
{
    // The status and one event arrive at once, but the chunked body never ends. This exercises
    // body-phase timeouts and aborts after the headers have been received.
    co_await peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk("data: first\n\n"));
    co_await peer.pause(60s);
    co_return false;
}

// Handler: never answers at all.
Task<bool> hang_before_headers(Peer& peer)
{
    // Sends nothing at all, so the client stays in the phase of waiting for headers.
    co_await peer.pause(60s);
    co_return false;
}

}

// Checks that method, target with query, body, bearer header and content type reach the server
// unchanged.
TEST(HttpClient, PostsJsonAndReadsTheReplyAsJsonOrText)
{
    TestServer server(echo);
    auto client = make_client();
    auto request = http::Request::post_json(server.url("/api/llm?x=1"), { { "lane", "fast" }, { "n", 1 } });
    request.header("Authorization", "Bearer loopback-token");
    // The coroutine lambda is invoked immediately. Capturing by reference works because run()
    // blocks until it finishes.
    auto json = run([&]() -> Task<http::Result<nlohmann::json>> {
        auto response = co_await client->send(request);
        if (!response)
            co_return response.error();
        EXPECT_EQ(response->status(), 200u);
        EXPECT_EQ(response->header("content-type"), "application/json");
        co_return co_await response->json();
    }());
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_EQ((*json)["method"], "POST");
    EXPECT_EQ((*json)["target"], "/api/llm?x=1");
    // The body is the compact serialisation of the JSON object, with its keys in sorted order.
    EXPECT_EQ((*json)["body"], R"({"lane":"fast","n":1})");
    EXPECT_EQ((*json)["auth"], "Bearer loopback-token"); // loopback may receive the token over plain http
    EXPECT_EQ((*json)["contentType"], "application/json");

    // A failure status still gives its body, and a body that is not JSON says so.
    TestServer failing([](Peer& peer) -> Task<bool> {
        co_await peer.write(reply(429, "<html>busy</html>"));
        co_return true;
    });
    auto outcome = run([&]() -> Task<std::pair<std::string, std::string>> {
        http::Request req(failing.url("/"));
        auto r1 = co_await client->send(std::move(req));
        auto text = co_await r1->text();
        http::Request req2(failing.url("/"));
        auto r2 = co_await client->send(std::move(req2));
        auto json = co_await r2->json();
        // The first value is the text only if the status really was 429. The second is the JSON
        // error message, or empty if parsing unexpectedly succeeded.
        co_return std::pair { r1->status() == 429 ? *text : std::string("wrong status"), json ? std::string() : json.error().message };
    }());
    EXPECT_EQ(outcome.first, "<html>busy</html>");
    EXPECT_NE(outcome.second.find("parse error"), std::string::npos) << outcome.second;
}

TEST(HttpClient, StreamsAnEventStreamPieceByPiece)
{
    // The server sends the rest only after the client has seen the first event: a client that waited for
    // the whole body would never get it.
    std::atomic<bool> client_saw_first { false };
    // The client's flag is the only signal the server waits on, so the test needs the body
    // delivered chunk by chunk as it arrives.
    TestServer server([&](Peer& peer) -> Task<bool> {
        co_await peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The "в" of the first event is cut between two pieces.
        co_await peer.write(chunk(": keep-alive\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"При\xD0"));
        co_await peer.write(chunk("\xB2ет\"}}]}\n\n"));
        // Polls every 10ms, at most 500 times, so for about five seconds, before sending the rest
        // regardless.
        for (int i = 0; i < 500 && !client_saw_first; ++i)
            co_await peer.pause(10ms);
        // The second event uses CRLF line ends and no space after "data:". The [DONE] marker ends
        // the stream for the parser.
        co_await peer.write(chunk("data:{\"usage\":{\"prompt_tokens\":3}}\r\n\r\ndata: [DONE]\n\n"));
        // The empty chunk terminates the chunked body, so next_chunk can report the end.
        co_await peer.write(chunk(""));
        co_return true;
    });
    auto client = make_client();
    auto payloads = run([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        // A temporary built in the co_await expression itself, as callers will write it.
        auto response = co_await client->send(http::Request(server.url("/api/llm"), http::Verb::post).header("Accept", "text/event-stream"));
        EXPECT_TRUE(response) << response.error().message;
        if (!response)
            co_return out;
        sse::Parser parser;
        for (;;) {
            auto piece = co_await response->next_chunk();
            EXPECT_TRUE(piece) << piece.error().message;
            // An error, or an empty optional meaning end of body, stops the loop.
            if (!piece || !*piece)
                break;
            // The keep-alive comment line produces no payload. Only data lines reach the callback.
            parser.feed(**piece, [&](std::string_view p) { out.emplace_back(p); });
            if (!out.empty())
                client_saw_first = true;
        }
        EXPECT_TRUE(parser.done());
        co_return out;
    }());
    // The keep-alive comment and the [DONE] marker produce no payloads, leaving exactly two.
    EXPECT_EQ(payloads,
        (std::vector<std::string> { "{\"choices\":[{\"delta\":{\"content\":\"Привет\"}}]}"
                                    ,
            "{\"usage\":{\"prompt_tokens\":3}}" }));
}

TEST(HttpClient, AWaitThatRunsOutLeavesTheStreamReadable)
{
    TestServer server([](Peer& peer) -> Task<bool> {
        // Content-Length says 6 bytes but only "one" is sent, so the body is incomplete during the
        // pause.
        co_await peer.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\none");
        co_await peer.pause(400ms);
        co_await peer.write("two");
        co_return true;
    });
    auto client = make_client();
    auto kinds = run([&]() -> Task<std::string> {
        std::string seen;
        http::Request req(server.url("/"));
        auto response = co_await client->send(std::move(req));
        if (!response)
            co_return response.error().message;
        for (;;) {
            // Returns an Idle chunk when 100ms pass with no data. The response stays usable, so
            // the next call can still read "two".
            auto c = co_await response->next_chunk_within(100ms);
            if (!c)
                co_return seen + " error: " + c.error().message;
            switch (c->kind) {
            case http::Response::Chunk::Kind::Data:
                seen += "[" + c->data + "]";
                break;
            case http::Response::Chunk::Kind::Idle:
                // Consecutive Idles collapse into one dot. A 400ms pause gives about four idles,
                // and collapsing them keeps the expected string independent of exact timing.
                if (seen.empty() || seen.back() != '.')
                    seen += ".";
                break;
            case http::Response::Chunk::Kind::End:
                co_return seen + "end";
            }
        }
    }());
    EXPECT_EQ(kinds, "[one].[two]end");
}

TEST(HttpClient, TimeOutsEndTheRequestWithTheirOwnKind)
{
    struct Case {
        char const* name;
        Handler handler;
        http::Client::Options options;
        std::optional<http::Duration> total;
        std::optional<http::Duration> headers;
        http::ErrorKind kind;
        std::chrono::milliseconds at_least;
    };
    http::Client::Options short_total;
    short_total.total_timeout = 400ms;
    // Traced: in the third case the client total is 400ms, but the request asks for 900ms and the
    // server never answers. The error therefore arrives after about 900ms as Timeout. In the last
    // case a 5s headers limit is cut to the 300ms total, so the kind is Timeout, not
    // HeadersTimeout.
    std::vector<Case> cases = {
        { "client total on a hanging body", hang_after_headers, short_total, {}, {}, http::ErrorKind::Timeout, 350ms },
        { "the request's own total replaces the client's", hang_after_headers, {}, 300ms, {}, http::ErrorKind::Timeout, 250ms },
        { "a request's total may be longer than the client's", hang_before_headers, short_total, 900ms, {}, http::ErrorKind::Timeout, 850ms },
        { "headers limit", hang_before_headers, {}, {}, 250ms, http::ErrorKind::HeadersTimeout, 200ms },
        { "a headers limit beyond the total is cut to the total", hang_before_headers, {}, 300ms, 5s, http::ErrorKind::Timeout, 250ms },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.handler);
        auto client = make_client(c.options);
        auto started = std::chrono::steady_clock::now();
        auto error = run([&]() -> Task<std::optional<http::Error>> {
            http::Request req(server.url("/"));
            // An empty optional leaves the client's own setting in force.
            req.total_timeout = c.total;
            req.headers_timeout = c.headers;
            auto response = co_await client->send(std::move(req));
            if (!response)
                co_return response.error();
            auto body = co_await response->text();
            if (!body)
                co_return body.error();
            co_return std::nullopt;
        }());
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind) << error->message;
        // The message must name the host and port that timed out.
        EXPECT_NE(error->message.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << error->message;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.at_least + 3s);
    }
}

TEST(HttpClient, ConnectTimeOutOnAPortThatNeverAccepts)
{
    // A listening socket that never accepts, its backlog filled: further handshakes go unanswered.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Binding with port 0 lets the OS pick the port, and getsockname reads it back. A backlog of 0
    // keeps the accept queue as small as the kernel allows.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Eight nonblocking connects are made and never accepted, so they fill the queue. The client's
    // connect then waits until connect_timeout.
    for (int i = 0; i < 8; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(s);
    }

    http::Client::Options options;
    options.connect_timeout = 300ms;
    auto client = make_client(options);
    auto started = std::chrono::steady_clock::now();
    auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    http::Request request(url);
    auto result = run(client->send(std::move(request)));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, http::ErrorKind::ConnectTimeout) << result.error().message;
    EXPECT_NE(result.error().message.find("connecting to 127.0.0.1"), std::string::npos) << result.error().message;
    // The bounds sit 50ms under the 300ms connect timeout and under three seconds.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    for (int s : fillers)
        ::close(s);
    ::close(listener);
}

TEST(HttpClient, AbortEndsAnInFlightRequestPromptly)
{
    struct Case {
        char const* name;
        Handler handler;
    };
    std::vector<Case> cases = { { "waiting for headers", hang_before_headers }, { "reading the body", hang_after_headers } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.handler);
        auto client = make_client();
        std::atomic<bool> got_a_body { false };
        // -1 means no error kind was recorded. Both values are atomics because the spawned task
        // writes them on the runtime thread.
        std::atomic<int> kind { -1 };
        auto handle = runtime::spawn([&]() -> Task<void> {
            http::Request req(server.url("/"));
            auto response = co_await client->send(std::move(req));
            if (!response) {
                kind = static_cast<int>(response.error().kind);
                co_return;
            }
            auto body = co_await response->text();
            got_a_body = body.has_value();
            if (!body)
                kind = static_cast<int>(body.error().kind);
        });
        // After 200ms the request is in flight: waiting for headers in one case, reading the body
        // in the other. The assertion that follows confirms the task has not finished.
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(handle.is_finished());
        auto aborted_at = std::chrono::steady_clock::now();
        handle.abort();
        ASSERT_TRUE(handle.wait_for(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 1s);
        EXPECT_FALSE(got_a_body);
        // Either the abort surfaced as the request's own outcome or it ended the task.
        EXPECT_TRUE(kind == static_cast<int>(http::ErrorKind::Cancelled) || handle.fault()) << kind;
    }
}

TEST(HttpClient, RefusesUnsafeRequestsWithoutConnecting)
{
    TestServer server(echo);
    auto client = make_client();
    struct Case {
        char const* name;
        http::Request request;
        std::string expected_words;
    };
    std::string const secret = "s3cr3t-token";
    auto loopback = server.url("/");
    // The two non-loopback cases use hosts that could never answer quickly. Finishing under 500ms
    // shows each refusal happens before any connection attempt.
    std::vector<Case> cases = {
        { "bearer token over plain http to another host",
            http::Request("http://10.255.255.1:9/api/llm").header("Authorization", "Bearer " + secret),
            "over plain http" },
        { "bearer token over plain http to a named host",
            http::Request("http://relay.example.test/api").header("authorization", "Bearer " + secret),
            "over plain http" },
        { "CR LF in a header value", http::Request(loopback).header("X-Title", "a\r\nInjected: yes"), "line break" },
        { "a bare LF in the token", http::Request(loopback).header("Authorization", "Bearer " + secret + "\nX: y"), "line break" },
        { "a header name with a space", http::Request(loopback).header("Bad Name", "v"), "invalid name" },
        { "an address that is not http", http::Request("ftp://127.0.0.1/x"), "not an http" },
        { "credentials in the address", http::Request("http://user:pw@127.0.0.1/x"), "credentials" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = std::chrono::steady_clock::now();
        auto result = run(client->send(c.request));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, http::ErrorKind::Invalid);
        EXPECT_NE(result.error().message.find(c.expected_words), std::string::npos) << result.error().message;
        // No message may contain the token, including in the cases where the token itself is what
        // was refused.
        EXPECT_EQ(result.error().message.find(secret), std::string::npos) << "the token leaked into the message";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    }
    // Neither the server nor the client ever opened a connection for any refused request.
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(client->connections_opened(), 0u);
    EXPECT_TRUE(http::is_loopback_host("localhost"));
    EXPECT_TRUE(http::is_loopback_host("127.9.0.1"));
    EXPECT_TRUE(http::is_loopback_host("::1"));
    // A name that only starts with "localhost" is not loopback. Any 127.x.x.x address is.
    EXPECT_FALSE(http::is_loopback_host("localhost.example.com"));
    EXPECT_FALSE(http::is_loopback_host("10.0.0.1"));
}

TEST(HttpClient, ReusesAKeptAliveConnectionAndRecoversWhenTheServerDroppedIt)
{
    // The server keeps the first connection open; after the second request it closes without saying so.
    std::atomic<int> served { 0 };
    TestServer server([&](Peer& peer) -> Task<bool> {
        // Returns false after the second reply, so the server closes the first connection
        // silently. Traced: requests 1 and 2 share connection A (1 opened, 1 reused). Request 3
        // finds A closed and opens B. Request 4 reuses B, giving 2 opened and 2 reused.
        int n = ++served;
        co_await peer.write(reply(200, "reply " + std::to_string(n)));
        co_return n != 2;
    });
    auto client = make_client();
    auto bodies = run([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            http::Request req(server.url("/"));
            auto response = co_await client->send(std::move(req));
            if (!response) {
                out.push_back(response.error().message);
                continue;
            }
            auto text = co_await response->text();
            out.push_back(text ? *text : text.error().message);
            // Give the server's close time to arrive, as between two answers.
            co_await runtime::sleep(50ms);
        }
        co_return out;
    }());
    EXPECT_EQ(bodies, (std::vector<std::string> { "reply 1", "reply 2", "reply 3", "reply 4" }));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(client->connections_opened(), 2u);
    EXPECT_EQ(client->connections_reused(), 2u);

    // A kept-alive connection that the server closes on receiving the next request, before any reply
    // byte, is retried once on a fresh connection.
    std::atomic<int> received { 0 };
    TestServer dropping([&](Peer& peer) -> Task<bool> {
        // The second request received gets no reply and its connection is closed. The client
        // retries it once on a new connection. That makes 3 requests (ok, dropped, retried ok)
        // over 2 connections.
        if (++received == 2)
            co_return false;
        co_await peer.write(reply(200, "ok"));
        co_return true;
    });
    auto retried = run([&]() -> Task<std::string> {
        std::string out;
        for (int i = 0; i < 2; ++i) {
            http::Request req(dropping.url("/"));
            auto response = co_await client->send(std::move(req));
            if (!response)
                co_return response.error().message;
            auto text = co_await response->text();
            out += text ? *text : text.error().message;
        }
        co_return out;
    }());
    EXPECT_EQ(retried, "okok");
    EXPECT_EQ(dropping.requests(), 3);
    EXPECT_EQ(dropping.connections(), 2);

    // A reply abandoned half-read closes its connection rather than handing it back.
    auto abandoned = run([&]() -> Task<bool> {
        {
            http::Request req(server.url("/"));
            auto response = co_await client->send(std::move(req));
            if (!response)
                co_return false;
        }
        http::Request req2(server.url("/"));
        auto again = co_await client->send(std::move(req2));
        co_return again && (co_await again->text()).has_value();
    }());
    EXPECT_TRUE(abandoned);
}

TEST(HttpClient, TlsVerifiesTheCertificateAndTheHostName)
{
    auto good = make_cert("IP:127.0.0.1,DNS:localhost");
    auto other_name = make_cert("DNS:relay.example.test");
    std::string const secret = "tls-secret-token";

    struct Case {
        char const* name;
        TestCert const* served;
        std::string trusted;
        std::string expected; // empty: success
    };
    std::vector<Case> cases = {
        { "trusted certificate for the address", &good, good.cert_pem, "" },
        { "self-signed certificate that is not trusted", &good, "", "certificate verify failed" },
        { "trusted certificate for another name", &other_name, other_name.cert_pem, "IP address mismatch" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(echo, c.served);
        http::Client::Options options;
        // An empty string adds no roots, leaving only the client's default trust.
        options.extra_root_certificates = c.trusted;
        auto client = make_client(options);
        auto outcome = run([&]() -> Task<std::string> {
            std::string out;
            // Two requests per case. In the success case they must share one TLS connection.
            for (int i = 0; i < 2; ++i) {
                http::Request req(server.url("/tls"));
                req.header("Authorization", "Bearer " + secret);
                auto response = co_await client->send(std::move(req));
                if (!response)
                    co_return response.error().message;
                auto json = co_await response->json();
                if (!json)
                    co_return json.error().message;
                out = (*json)["auth"];
            }
            co_return out;
        }());
        if (c.expected.empty()) {
            EXPECT_EQ(outcome, "Bearer " + secret);
            EXPECT_EQ(client->connections_opened(), 1u) << "the TLS connection was not reused";
        } else {
            EXPECT_NE(outcome.find("TLS handshake with 127.0.0.1"), std::string::npos) << outcome;
            EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
            EXPECT_EQ(outcome.find(secret), std::string::npos);
            // The handshake failed before any request was sent, so the server parsed none,
            // although it counted the connection.
            EXPECT_EQ(server.requests(), 0);
        }
    }
}

TEST(HttpClient, TlsChecksTheNameSentAsSni)
{
    // "localhost" resolves to loopback; the certificate names only another host.
    auto cert = make_cert("DNS:relay.example.test");
    TestServer server(echo, &cert);
    http::Client::Options options;
    options.extra_root_certificates = cert.cert_pem;
    auto client = make_client(options);
    // The name "localhost" is checked against the certificate, and only another host is listed.
    // This fails as a Connect error, not as Invalid.
    http::Request request("https://localhost:" + std::to_string(server.port()) + "/");
    auto result = run(client->send(std::move(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, http::ErrorKind::Connect);
    EXPECT_NE(result.error().message.find("hostname mismatch"), std::string::npos) << result.error().message;
}

TEST(HttpClient, CreateRefusesUnusableOptions)
{
    http::Client::Options zero;
    zero.connect_timeout = 0s;
    // A zero connect timeout and root text that is not a certificate are both refused at creation,
    // while default options are accepted.
    EXPECT_FALSE(http::Client::create(zero));
    http::Client::Options bad_roots;
    bad_roots.extra_root_certificates = "not a certificate";
    EXPECT_FALSE(http::Client::create(bad_roots));
    EXPECT_TRUE(http::Client::create({}));
}
