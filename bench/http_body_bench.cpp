// Reading a whole reply body over loopback with the shared HTTP client: a small server on 127.0.0.1 answers
// every request with a body of the asked size (plain Content-Length, or chunked in 16 KiB pieces, as a
// streaming relay sends it), and the client reads it with text(). The time should grow with the size and no
// faster: 20 MB from the same machine is well under a second.
#include "base/runtime.hpp"
#include "net/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection at a time, one request per connection: enough for a benchmark that sends one by one.
class BodyServer {
public:
    BodyServer()
        : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~BodyServer()
    {
        m_stop = true;
        // Wake the blocking accept with a connection of our own.
        try {
            asio::io_context io;
            tcp::socket s(io);
            s.connect(m_acceptor.local_endpoint());
        } catch (...) {
        }
        m_thread.join();
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve()
    {
        while (!m_stop) {
            tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec || m_stop)
                continue;
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n", ec);
            if (ec)
                continue;
            std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
            // GET /<bytes>/<plain|chunked>
            std::size_t bytes = std::stoul(request.substr(5));
            bool chunked = request.find("/chunked") != std::string::npos;
            std::string piece(16 * 1024, 'x');
            if (!chunked) {
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: "
                    + std::to_string(bytes) + "\r\n\r\n";
                asio::write(socket, asio::buffer(reply), ec);
                for (std::size_t sent = 0; !ec && sent < bytes; sent += piece.size())
                    asio::write(socket, asio::buffer(piece.data(), std::min(piece.size(), bytes - sent)), ec);
            } else {
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
                asio::write(socket, asio::buffer(reply), ec);
                for (std::size_t sent = 0; !ec && sent < bytes; sent += piece.size()) {
                    std::size_t n = std::min(piece.size(), bytes - sent);
                    char size_line[32];
                    int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                    asio::write(socket, asio::buffer(size_line, std::size_t(len)), ec);
                    asio::write(socket, asio::buffer(piece.data(), n), ec);
                    asio::write(socket, asio::buffer("\r\n", 2), ec);
                }
                asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
            }
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

runtime::Task<std::size_t> fetch(std::shared_ptr<http::Client> client, std::string url)
{
    auto sent = co_await client->send(http::Request(url));
    if (!sent)
        co_return 0;
    auto text = co_await sent->text();
    co_return text ? text->size() : 0;
}

void read_body(benchmark::State& state, bool chunked)
{
    runtime::start();
    static BodyServer server;
    auto client = http::Client::create(http::Client::Options {}).value();
    std::size_t const bytes = std::size_t(state.range(0)) * 1000 * 1000;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(bytes) + (chunked ? "/chunked" : "/plain");
    for (auto _ : state) {
        auto got = runtime::block_on(fetch(client, url));
        if (got != bytes)
            state.SkipWithError("short body");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadBody(benchmark::State& state) { read_body(state, false); }
void BM_ReadChunkedBody(benchmark::State& state) { read_body(state, true); }

}

// The argument is the body's size in MB.
BENCHMARK(BM_ReadBody)->Arg(1)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadChunkedBody)->Arg(1)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
