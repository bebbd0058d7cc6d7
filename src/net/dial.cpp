/*
 * Provides the connection steps that callers run in order. tls_context builds a client context
 * once, for many streams. tcp takes a literal address or resolves a name, then connects a beast
 * tcp_stream before one deadline. tls_handshake sets up the host check on an SSL stream layered
 * over that connection and runs the client handshake. Both coroutines return nullopt on success,
 * or a Failure whose kind separates a cancelled task (operation_aborted) from a deadline that
 * passed.
 */
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

namespace dial {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp_proto = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Awaited operations yield their error codes in a tuple instead of throwing, so every branch tests
// ec itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The message of ec is copied into detail here, so callers need not format it.
Failure failure(Failure::Kind kind, error_code ec, bool in_lookup = false) { return Failure { kind, ec, ec.message(), in_lookup }; }

// The certificate verdict names what was wrong with the peer; the stream's error alone often does not.
std::string handshake_detail(SSL* native, error_code const& ec)
{
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return ec.message();
}

}

util::Result<std::shared_ptr<ssl::context>> tls_context(std::string const& extra_roots)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec)
        return util::error("cannot load the system's trusted certificates: " + ec.message());
    context->set_verify_mode(ssl::verify_peer, ec);
    if (ec)
        return util::error("cannot switch on certificate verification: " + ec.message());
    // Every stream built on this context refuses protocol versions below TLS 1.2.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    if (!extra_roots.empty()) {
        context->add_certificate_authority(asio::buffer(extra_roots), ec);
        if (ec)
            return util::error("cannot add the extra trusted certificates: " + ec.message());
    }
    return context;
}

runtime::Task<std::optional<Failure>> tcp(beast::tcp_stream& stream, std::string host, std::uint16_t port, Clock::time_point deadline)
{
    std::vector<tcp_proto::endpoint> endpoints;
    error_code addr_ec;
    auto address = asio::ip::make_address(host, addr_ec);
    // A literal address skips resolution, so neither a lookup timeout nor a lookup failure can
    // happen for it.
    if (!addr_ec) {
        endpoints.emplace_back(address, port);
    } else {
        using namespace asio::experimental::awaitable_operators;
        tcp_proto::resolver resolver(stream.get_executor());
        asio::steady_timer timer(stream.get_executor(), deadline);
        // The || operator races the lookup against the timer and cancels the loser; index 1 means
        // the timer finished first.
        auto r = co_await (resolver.async_resolve(host, std::to_string(port), use_tuple) || timer.async_wait(use_tuple));
        if (r.index() == 1) {
            auto [timer_ec] = std::get<1>(r);
            // An aborted timer means the awaiting task was cancelled, not that the deadline
            // passed.
            if (timer_ec == asio::error::operation_aborted)
                co_return failure(Failure::Kind::Cancelled, timer_ec, true);
            co_return failure(Failure::Kind::Timeout, asio::error::timed_out, true);
        }
        auto& [ec, results] = std::get<0>(r);
        if (ec == asio::error::operation_aborted)
            co_return failure(Failure::Kind::Cancelled, ec, true);
        if (ec)
            co_return failure(Failure::Kind::Lookup, ec, true);
        for (auto const& entry : results)
            endpoints.push_back(entry.endpoint());
    }

    // The same deadline bounds both the lookup and the connect, and beast reports its expiry as
    // beast::error::timeout.
    stream.expires_at(deadline);
    // Endpoints are tried in order until one accepts.
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (ec == beast::error::timeout)
        co_return failure(Failure::Kind::Timeout, ec);
    if (ec == asio::error::operation_aborted)
        co_return failure(Failure::Kind::Cancelled, ec);
    if (ec)
        co_return failure(Failure::Kind::Connect, ec);
    error_code ignored;
    // A failure to set no-delay is ignored; the connection works without it.
    stream.socket().set_option(tcp_proto::no_delay(true), ignored);
    co_return std::nullopt;
}

runtime::Task<std::optional<Failure>> tls_handshake(TlsStream& stream, std::string host, Clock::time_point deadline)
{
    SSL* native = stream.native_handle();
    error_code addr_ec;
    (void)asio::ip::make_address(host, addr_ec);
    bool checked = false;
    if (!addr_ec) {
        checked = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) == 1;
    } else {
        checked = SSL_set_tlsext_host_name(native, host.c_str()) == 1 && SSL_set1_host(native, host.c_str()) == 1;
        SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (!checked)
        co_return Failure { Failure::Kind::PeerCheck, {}, "cannot set up the certificate check for " + host };

    // The deadline is set on the underlying tcp_stream, which is what times out the handshake's
    // reads and writes.
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec == beast::error::timeout)
        co_return failure(Failure::Kind::Timeout, ec);
    if (ec == asio::error::operation_aborted)
        co_return failure(Failure::Kind::Cancelled, ec);
    if (ec)
        co_return Failure { Failure::Kind::Handshake, ec, handshake_detail(native, ec) };
    co_return std::nullopt;
}

}
