#include "net/sse.hpp"

#include <cstdint>
#include <cstring>

namespace sse {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2))
            return 0;
        unsigned char c1 = byte(i + 1);
        if (c == 0xE0 && c1 < 0xA0)
            return 0; // overlong
        if (c == 0xED && c1 > 0x9F)
            return 0; // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        unsigned char c1 = byte(i + 1);
        if (c == 0xF0 && c1 < 0x90)
            return 0; // overlong
        if (c == 0xF4 && c1 > 0x8F)
            return 0; // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Length of the invalid bytes at s[i] that one U+FFFD stands for: the longest start of a valid sequence
// (a lead byte and the continuation bytes that fit it), or the single byte when it cannot start one.
std::size_t invalid_span(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = s.size() - i;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    std::size_t k = 1;
    if (k < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
        k = 2;
        while (k < need && k < n && (byte(i + k) & 0xC0) == 0x80)
            ++k;
    }
    return k;
}

// Index of the first byte that is not plain ASCII; checks eight bytes at a time.
std::size_t ascii_prefix(std::string_view s)
{
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}

bool repair_utf8(std::string_view text, std::string& out)
{
    std::size_t i = ascii_prefix(text);
    if (i == text.size())
        return false;
    // Find the first invalid sequence; most text is valid and needs no copy.
    std::size_t first_bad = text.size();
    while (i < text.size()) {
        std::size_t len = utf8_sequence(text, i);
        if (len == 0) {
            first_bad = i;
            break;
        }
        i += len;
        if (len == 1)
            i += ascii_prefix(text.substr(i));
    }
    if (first_bad == text.size())
        return false;

    out.assign(text.data(), first_bad);
    i = first_bad;
    while (i < text.size()) {
        std::size_t len = utf8_sequence(text, i);
        if (len == 0) {
            std::size_t bad = invalid_span(text, i);
            out.append(replacement);
            i += bad;
            continue;
        }
        out.append(text.data() + i, len);
        i += len;
    }
    return true;
}

std::string_view data_payload(std::string_view line)
{
    line = trim(line);
    if (line.size() < 5 || line.front() == ':' || line.substr(0, 5) != "data:")
        return {};
    return trim(line.substr(5));
}

std::string_view Parser::payload_of(std::string_view line)
{
    auto payload = data_payload(line);
    if (payload.empty())
        return payload;
    if (repair_utf8(payload, m_scratch))
        return m_scratch;
    return payload;
}

}
