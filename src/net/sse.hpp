// The server-sent-events reader of the answer path: it takes the reply body in whatever pieces the network
// delivers (a line, an event or a UTF-8 character may be cut anywhere) and hands out the payload of every
// "data:" line once its line feed has arrived. It is line based, as the chat-completion relay sends one
// payload per line: comments, "event:" and other fields are skipped, "[DONE]" sets done(), and what a
// payload means (JSON or not) is the caller's business. One parser per stream, used by one task; no I/O.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace sse {

class Parser {
public:
    // Feeds the next piece of the body and calls sink(std::string_view payload) for every payload of the
    // lines this piece completes, in order. A payload view is valid only during its call. Lines after a
    // "[DONE]" in the same piece are still handled; a last line without its line feed waits for more.
    template<class Sink>
    void feed(std::string_view piece, Sink&& sink);

    // True once a "[DONE]" payload has been seen.
    bool done() const { return m_done; }
    // Bytes of an unfinished line held back for the next piece.
    std::size_t pending() const { return m_partial.size(); }

private:
    // Returns the payload of one whole line (without its line feed), or an empty view for a line that
    // carries none. Invalid UTF-8 is replaced by U+FFFD in a copy kept in m_scratch.
    std::string_view payload_of(std::string_view line);

    std::string m_partial;
    std::string m_scratch;
    bool m_done { false };
};

// The payload of one line by the rules above: trimmed, "data:" prefix required, empty for anything else.
// Exposed for tests and for callers that already hold whole lines.
std::string_view data_payload(std::string_view line);

// Replaces each invalid UTF-8 sequence of text by U+FFFD; returns false (and leaves out untouched) when
// text is already valid, so the common case costs one scan and no copy.
bool repair_utf8(std::string_view text, std::string& out);

template<class Sink>
void Parser::feed(std::string_view piece, Sink&& sink)
{
    auto emit = [&](std::string_view line) {
        auto payload = payload_of(line);
        if (payload.empty())
            return;
        if (payload == "[DONE]") {
            m_done = true;
            return;
        }
        sink(payload);
    };

    std::size_t start = 0;
    if (!m_partial.empty()) {
        auto const* nl = static_cast<char const*>(std::memchr(piece.data(), '\n', piece.size()));
        if (!nl) {
            m_partial.append(piece);
            return;
        }
        std::size_t len = static_cast<std::size_t>(nl - piece.data());
        m_partial.append(piece.data(), len);
        // The line is moved out first: the sink may not see m_partial change under it.
        std::string line = std::move(m_partial);
        m_partial.clear();
        emit(line);
        start = len + 1;
    }
    while (start < piece.size()) {
        auto const* nl = static_cast<char const*>(std::memchr(piece.data() + start, '\n', piece.size() - start));
        if (!nl) {
            m_partial.assign(piece.data() + start, piece.size() - start);
            return;
        }
        std::size_t end = static_cast<std::size_t>(nl - piece.data());
        emit(piece.substr(start, end - start));
        start = end + 1;
    }
}

}
