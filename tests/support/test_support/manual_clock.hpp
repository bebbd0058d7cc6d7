// A clock that moves only when the test says so, for components that take a runtime::Clock: its instant
// and its wall clock move with advance() (the wall clock can also be set), a sleeper wakes once the clock
// has been advanced to its deadline, and a sleeper that is cancelled leaves at once, so sleeping() counts
// exactly the waits in progress.
#pragma once

#include "base/clock.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace test_support {

class ManualClock final : public runtime::Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    std::chrono::steady_clock::time_point now() const override { return m_base + elapsed(); }
    std::uint64_t wall_ms() const override
    {
        std::lock_guard lock(m_mutex);
        return m_wall;
    }
    void set_wall(std::uint64_t ms)
    {
        std::lock_guard lock(m_mutex);
        m_wall = ms;
    }

    runtime::Task<void> sleep(Duration d) const override
    {
        if (d <= Duration::zero())
            co_return;
        auto wake = std::make_shared<runtime::Notify>(co_await boost::asio::this_coro::executor, 1);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(m_mutex);
            id = ++m_last_id;
            m_sleepers.push_back({ id, m_elapsed + d, wake });
        }
        struct Leave {
            ManualClock const& clock;
            std::uint64_t id;
            ~Leave()
            {
                std::lock_guard lock(clock.m_mutex);
                std::erase_if(clock.m_sleepers, [&](Sleeper const& s) { return s.id == id; });
            }
        } leave { *this, id };
        co_await wake->async_receive(boost::asio::use_awaitable);
    }

    // Moves the clock on and wakes every sleeper whose deadline it reached.
    void advance(Duration d)
    {
        std::vector<std::shared_ptr<runtime::Notify>> due;
        {
            std::lock_guard lock(m_mutex);
            m_elapsed += d;
            m_wall += std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            std::erase_if(m_sleepers, [&](Sleeper const& s) {
                if (s.deadline > m_elapsed)
                    return false;
                due.push_back(s.wake);
                return true;
            });
        }
        for (auto& w : due)
            w->try_send(boost::system::error_code {});
    }
    void wake_all() { advance(std::chrono::hours(24)); }

    // How far the clock has been advanced.
    Duration elapsed() const
    {
        std::lock_guard lock(m_mutex);
        return m_elapsed;
    }
    std::size_t sleeping() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleepers.size();
    }
    // How many sleeps have begun, ended or not.
    std::uint64_t sleeps_begun() const
    {
        std::lock_guard lock(m_mutex);
        return m_last_id;
    }

private:
    struct Sleeper {
        std::uint64_t id;
        Duration deadline;
        std::shared_ptr<runtime::Notify> wake;
    };
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point const m_base = std::chrono::steady_clock::now();
    Duration m_elapsed {};
    std::uint64_t m_wall { 1'700'000'000'000 };
    mutable std::uint64_t m_last_id { 0 };
    mutable std::vector<Sleeper> m_sleepers;
};

}
