/*
 * Holds the session log's overflow entries in a private file with no name and gives them back in
 * order, each as a 22-byte little-endian header followed by its text. append serializes up to
 * count entries, then under the mutex opens the file on first use, writes after the bytes already
 * there and updates the count, the per-kind tallies and the first and last times. take reads the
 * file back, decodes every whole entry and adds one Gap entry for any that did not return, then
 * closes the file. clear drops the file unread, and in both cases the next append starts a new
 * file.
 */
#include "core/state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace state {

namespace {

// One entry on file: its time, kind and mark, the length of its text, the end of a gap, then the text's
// bytes as they are.
constexpr std::size_t k_head = 8 + 1 + 1 + 4 + 8;

// Least significant byte first: put(out, 0x0102, 2) adds 0x02 then 0x01.
void put(std::string& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

std::uint64_t get(std::string_view in, std::size_t at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t(std::uint8_t(in[at + std::size_t(i)])) << (8 * i);
    return v;
}

// A file nobody else can open: without a name where the file system allows it, otherwise named for a
// moment and unlinked at once.
int nameless_file(std::filesystem::path const& folder)
{
    if (folder.empty())
        return -1;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, util::k_private_file_mode);
    // Only errors that report no O_TMPFILE support lead to the named fallback; any other failure
    // returns -1 as it is.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = (folder / ".session-log-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

// Other kinds, such as Gap, add nothing.
void count_kind(Lost& lost, EntryKind kind, std::uint64_t n)
{
    if (kind == EntryKind::Line)
        lost.lines += n;
    else if (kind == EntryKind::Question)
        lost.questions += n;
    else if (kind == EntryKind::Answer)
        lost.answers += n;
}

bool write_at(int fd, std::string_view bytes, std::uint64_t at)
{
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(at));
        // An interrupted write is retried; a zero-byte write or any other error fails the call,
        // even after some bytes landed.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
        at += std::uint64_t(n);
    }
    return true;
}

}

SessionSpill::~SessionSpill()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SessionSpill::append(std::filesystem::path const& folder, std::vector<SessionEntry> const& log, std::size_t count)
{
    // The bytes are built before the lock is taken, so the mutex covers only the file work; they
    // hold at most count entries and never go past the end of log.
    std::string bytes;
    for (std::size_t i = 0; i < count && i < log.size(); ++i) {
        auto const& e = log[i];
        put(bytes, e.at, 8);
        put(bytes, std::uint64_t(e.kind), 1);
        put(bytes, e.canned == Canned::Yes ? 1 : 0, 1);
        put(bytes, e.text.size(), 4);
        put(bytes, e.until, 8);
        bytes += e.text;
    }
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        m_fd = nameless_file(folder);
    // A write cut short counts for nothing: the next one starts where this one did.
    if (m_fd < 0 || !write_at(m_fd, bytes, m_bytes))
        return false;
    m_bytes += bytes.size();
    m_count += count;
    for (std::size_t i = 0; i < count && i < log.size(); ++i) {
        count_kind(m_kinds, log[i].kind, 1);
        if (m_first_at == 0)
            m_first_at = log[i].at;
        m_last_at = log[i].at;
    }
    return true;
}

std::vector<SessionEntry> SessionSpill::take()
{
    std::lock_guard lock(m_mutex);
    std::vector<SessionEntry> out;
    if (m_fd < 0 || m_bytes == 0)
        return out;
    std::string bytes(m_bytes, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(m_fd, bytes.data() + got, bytes.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    out.reserve(m_count);
    // Decoding stops at the first header or text that runs past what was read, keeping every
    // complete entry before it.
    for (std::size_t at = 0; at + k_head <= got;) {
        std::size_t const length = get(bytes, at + 10, 4);
        if (at + k_head + length > got)
            break;
        SessionEntry e;
        e.at = get(bytes, at, 8);
        e.kind = EntryKind(get(bytes, at + 8, 1));
        e.canned = get(bytes, at + 9, 1) != 0 ? Canned::Yes : Canned::No;
        e.until = get(bytes, at + 14, 8);
        e.text.assign(bytes, at + k_head, length);
        out.push_back(std::move(e));
        at += k_head + length;
    }
    if (out.size() < m_count) {
        // The file gave back less than went in: the newest spilled entries are missing. They are said,
        // in their place, rather than dropped without a word.
        Lost read {};
        for (auto const& e : out)
            count_kind(read, e.kind, 1);
        SessionEntry gap;
        gap.kind = EntryKind::Gap;
        gap.text = k_spill_gap_reason;
        // The gap runs from the last entry that came back, or from the first spilled time when
        // none did, to the last spilled time.
        gap.at = out.empty() ? m_first_at : out.back().at;
        gap.until = m_last_at;
        // Each lost count is spilled minus read, floored at zero: 3 lines and 2 answers spilled
        // with 3 lines read gives 0, 0 and 2.
        gap.lost = Lost { m_kinds.lines - std::min(m_kinds.lines, read.lines), m_kinds.questions - std::min(m_kinds.questions, read.questions),
            m_kinds.answers - std::min(m_kinds.answers, read.answers) };
        out.push_back(std::move(gap));
    }
    ::close(std::exchange(m_fd, -1));
    // State is reset whether or not entries were lost, so each spill is read back once.
    m_bytes = 0;
    m_count = 0;
    m_kinds = {};
    m_first_at = m_last_at = 0;
    return out;
}

void SessionSpill::clear()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_bytes = 0;
    m_count = 0;
    m_kinds = {};
    m_first_at = m_last_at = 0;
}

std::size_t SessionSpill::size() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

}
