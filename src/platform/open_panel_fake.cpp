/*
 * A scripted open panel. Results queued with push_result are handed out one per run, in order.
 * Each run also counts itself, keeps its options and calls the hook set by on_run.
 */
#include "platform/fake.hpp"

namespace platform {

void FakeOpenPanel::push_result(std::optional<std::string> result)
{
    std::lock_guard lock(m_mutex);
    m_results.push_back(std::move(result));
}

void FakeOpenPanel::on_run(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::optional<std::string> FakeOpenPanel::run(OpenPanelOptions const& options)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_runs;
        m_last = options;
        hook = m_hook;
    }
    // The hook runs outside the lock, so it may push a result or call runs() without deadlock.
    // With no result queued, run returns nullopt.
    if (hook)
        hook();
    std::lock_guard lock(m_mutex);
    if (m_results.empty())
        return std::nullopt;
    auto result = std::move(m_results.front());
    m_results.pop_front();
    return result;
}

std::size_t FakeOpenPanel::runs() const
{
    std::lock_guard lock(m_mutex);
    return m_runs;
}

std::optional<OpenPanelOptions> FakeOpenPanel::last_options() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

Services make_fake_services() { return Fakes {}.services(); }

}
