/*
 * A Reveal that records each path it is asked to show, or fails every call with a set message.
 */
#include "platform/fake.hpp"

namespace platform {

runtime::Task<Result<>> FakeReveal::reveal(std::filesystem::path path)
{
    std::lock_guard lock(m_mutex);
    // A failure stays until fail_with(nullopt) clears it, and a failed call records nothing.
    if (m_failure)
        co_return util::error(*m_failure);
    m_revealed.push_back(std::move(path));
    co_return Result<> {};
}

void FakeReveal::fail_with(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}

std::vector<std::filesystem::path> FakeReveal::revealed() const
{
    std::lock_guard lock(m_mutex);
    return m_revealed;
}

}
