// The server-sent-events reader of the answer path: it takes the reply body in whatever pieces the network
// delivers (a line, an event or a UTF-8 character may be cut anywhere) and hands out the payload of every
// "data:" line once its line feed has arrived. It is line based, as the chat-completion relay sends one
// payload per line (ended by LF, CRLF or a lone CR): comments, "event:" and other fields are skipped, "[DONE]" sets done(), and what a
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
    // True once a line longer than k_max_line was seen (and dropped): no real reply has one, so the stream
    // is broken or hostile and its caller should stop reading it.
    bool overflowed() const { return m_overflowed; }

    // Far above any real event line (a delta is a few hundred bytes), low enough that a hostile stream
    // cannot make the parser hold gigabytes.
    static constexpr std::size_t k_max_line = 4 * 1024 * 1024;

private:
    // Keeps part of an unfinished line, or drops the line once it has grown past k_max_line.
    void hold(std::string_view part)
    {
        if (m_dropping)
            return;
        if (m_partial.size() + part.size() > k_max_line) {
            m_partial.clear();
            m_partial.shrink_to_fit();
            m_dropping = true;
            m_overflowed = true;
            return;
        }
        m_partial.append(part);
    }

    // Returns the payload of one whole line (without its line feed), or an empty view for a line that
    // carries none. Invalid UTF-8 is replaced by U+FFFD in a copy kept in m_scratch.
    std::string_view payload_of(std::string_view line);

    std::string m_partial;
    std::string m_scratch;
    bool m_done { false };
    // A piece ended inside a line: its start is in m_partial, or is being dropped.
    bool m_holding { false };
    bool m_dropping { false };
    bool m_skip_lf { false };
    bool m_overflowed { false };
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
        if (line.size() > k_max_line) {
            m_overflowed = true;
            return;
        }
        auto payload = payload_of(line);
        if (payload.empty())
            return;
        if (payload == "[DONE]") {
            m_done = true;
            return;
        }
        sink(payload);
    };
    // The end of the line that starts at `from`: the first CR or LF, or npos.
    auto line_end = [&](std::size_t from) -> std::size_t {
        std::size_t n = piece.size() - from;
        auto const* lf = static_cast<char const*>(std::memchr(piece.data() + from, '\n', n));
        std::size_t scan = lf ? static_cast<std::size_t>(lf - piece.data()) - from : n;
        auto const* cr = static_cast<char const*>(std::memchr(piece.data() + from, '\r', scan));
        if (cr)
            return static_cast<std::size_t>(cr - piece.data());
        return lf ? static_cast<std::size_t>(lf - piece.data()) : std::string_view::npos;
    };
    // Past the terminator at `end`: a CR followed by LF is one line ending, and so is a CR whose LF comes
    // at the start of the next piece.
    auto past = [&](std::size_t end) -> std::size_t {
        if (piece[end] == '\r') {
            if (end + 1 == piece.size()) {
                m_skip_lf = true;
                return end + 1;
            }
            if (piece[end + 1] == '\n')
                return end + 2;
        }
        return end + 1;
    };

    std::size_t start = 0;
    if (m_skip_lf) {
        m_skip_lf = false;
        if (!piece.empty() && piece.front() == '\n')
            start = 1;
    }
    if (m_holding) {
        std::size_t end = line_end(start);
        if (end == std::string_view::npos) {
            hold(piece.substr(start));
            return;
        }
        hold(piece.substr(start, end - start));
        if (m_dropping) {
            m_dropping = false;
        } else {
            // The line is moved out first: the sink may not see m_partial change under it.
            std::string line = std::move(m_partial);
            m_partial.clear();
            emit(line);
        }
        m_partial.clear();
        m_holding = false;
        start = past(end);
    }
    while (start < piece.size()) {
        std::size_t end = line_end(start);
        if (end == std::string_view::npos) {
            m_holding = true;
            hold(piece.substr(start));
            return;
        }
        emit(piece.substr(start, end - start));
        start = past(end);
    }
}

}
