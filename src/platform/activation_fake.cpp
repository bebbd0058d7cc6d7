/*
 * Logs each activation call and keeps the policy and menu flag for tests to read back; the focus
 * methods only log. All state is taken under m_mutex.
 */
#include "platform/fake.hpp"

namespace platform {

void FakeActivation::note(std::string call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

Result<> FakeActivation::set_activation_policy(ActivationPolicy policy)
{
    {
        std::lock_guard lock(m_mutex);
        m_policy = policy;
    }
    // Logged as the enum's number, e.g. "policy=1" for Accessory. The lock is released first
    // because note() takes it too.
    note("policy=" + std::to_string(int(policy)));
    return {};
}

ActivationPolicy FakeActivation::activation_policy() const
{
    std::lock_guard lock(m_mutex);
    return m_policy;
}

Result<> FakeActivation::remove_app_menu()
{
    {
        std::lock_guard lock(m_mutex);
        m_menu_removed = true;
    }
    note("remove_menu");
    return {};
}

bool FakeActivation::app_menu_removed() const
{
    std::lock_guard lock(m_mutex);
    return m_menu_removed;
}

void FakeActivation::remember_active() { note("remember"); }

Result<> FakeActivation::activate()
{
    note("activate");
    return {};
}

Result<> FakeActivation::deactivate()
{
    note("deactivate");
    return {};
}

std::vector<std::string> FakeActivation::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeActivation::clear_calls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

}
