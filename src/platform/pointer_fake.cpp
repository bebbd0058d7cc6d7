/*
 * A scriptable pointer: its location is set by hand, its monitors run only when fire() is called,
 * and the next monitor request can be made to fail.
 */
#include "platform/fake.hpp"

namespace platform {

std::optional<Point> FakePointer::location()
{
    std::lock_guard lock(m_mutex);
    return m_location;
}

Result<MonitorId> FakePointer::add_global_monitor(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    // The refusal covers one request only: the flag is cleared here, so the following add
    // succeeds.
    if (m_refuse) {
        m_refuse = false;
        return util::error("the pointer monitor was refused");
    }
    auto id = m_next++;
    m_handlers[id] = std::make_shared<std::function<void()>>(std::move(handler));
    ++m_added;
    return id;
}

void FakePointer::remove_global_monitor(MonitorId id)
{
    std::lock_guard lock(m_mutex);
    m_handlers.erase(id);
}

void FakePointer::set_location(std::optional<Point> where)
{
    std::lock_guard lock(m_mutex);
    m_location = where;
}

void FakePointer::fire()
{
    // Handlers are copied under the lock and called after it is released, so a handler may add or
    // remove monitors; the shared_ptr keeps a removed one alive through its call.
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, h] : m_handlers)
            handlers.push_back(h);
    }
    for (auto const& h : handlers)
        (*h)();
}

void FakePointer::refuse_next_monitor()
{
    std::lock_guard lock(m_mutex);
    m_refuse = true;
}

std::size_t FakePointer::monitors() const
{
    std::lock_guard lock(m_mutex);
    return m_handlers.size();
}

// Counts every successful add, including monitors since removed, unlike monitors().
std::size_t FakePointer::monitors_added() const
{
    std::lock_guard lock(m_mutex);
    return m_added;
}

}
