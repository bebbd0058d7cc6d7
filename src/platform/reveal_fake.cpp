#include "platform/fake.hpp"

namespace platform {

Result<> FakeReveal::reveal(std::filesystem::path const& path)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return util::error(*m_failure);
    m_revealed.push_back(path);
    return {};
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
