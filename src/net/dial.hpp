// Opening a connection to a host, shared by the HTTP client and the speech client's WebSocket: name
// lookup and TCP connect within a deadline, and the one TLS client set-up of the program (the system's
// roots plus any extra ones, the peer always verified, TLS 1.2 at least) with the peer check for the
// host: an address is matched against the certificate's IP entries and gets no SNI; a name gets SNI and
// the host-name check without partial wildcards. Coroutines on the calling task's executor; nothing here
// keeps state. Callers turn a Failure into their own messages.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dial {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Failure {
    enum class Kind {
        Lookup,    // the name could not be resolved
        Connect,   // no TCP connection
        Timeout,   // the deadline passed (in_lookup says in which phase)
        Cancelled, // the calling task was aborted
        PeerCheck, // the certificate check for the host could not be set up
        Handshake, // the TLS handshake failed
    };
    Kind kind;
    boost::system::error_code ec;
    // What to tell: the certificate verdict of a failed handshake when there is one, else ec's message.
    std::string detail;
    bool in_lookup { false };
};

// A client context with the system's trusted roots, the extra roots in PEM (may be empty) and peer
// verification on. The error says which step failed.
util::Result<std::shared_ptr<boost::asio::ssl::context>> tls_context(std::string const& extra_roots);

// Resolves the host (an address is taken as it is) and connects the stream to the first endpoint that
// answers, all before the deadline; sets no-delay. Nothing on success.
runtime::Task<std::optional<Failure>> tcp(boost::beast::tcp_stream& stream, std::string host, std::uint16_t port, Clock::time_point deadline);

// Sets up the peer check for the host (without brackets) and runs the client handshake before the
// deadline. Nothing on success.
runtime::Task<std::optional<Failure>> tls_handshake(TlsStream& stream, std::string host, Clock::time_point deadline);

}
