// A private accessible desktop for the caret tests and benchmark: a D-Bus session bus of its own,
// at-spi2-core's bus launcher (whose bus starts the registry), assistive technologies switched on, an
// X display (the session's, or a private Xvfb), and the GTK test editor with the keyboard focus. Text
// is typed into the editor through the X test extension, and the editor reports where it draws its
// caret. Everything started here is stopped, and its folder removed, when the object goes or when its
// constructor throws.
#pragma once

#include "test_support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace e2e {
class Display;
}

namespace ax_desktop {

using json = nlohmann::json;

class Desktop {
public:
    // Sets DBUS_SESSION_BUS_ADDRESS (and DISPLAY when it starts Xvfb) in this process too, so that the
    // code under test finds the same buses. Throws std::runtime_error with what failed.
    explicit Desktop(std::filesystem::path editor_program, std::string editor_name);
    ~Desktop();
    Desktop(Desktop const&) = delete;
    Desktop& operator=(Desktop const&) = delete;

    pid_t editor_pid() const { return m_editor; }
    // The desktop's switch for assistive technologies (org.a11y.Status IsEnabled); nullopt when it
    // cannot be read.
    std::optional<bool> a11y_enabled() const;
    void set_a11y_enabled(bool on) const;
    // Every application registered on the accessibility bus, asked for its name with the given limit
    // per call: the names of those that answered, and how many did not.
    std::pair<std::vector<std::string>, int> application_names(std::chrono::milliseconds limit) const;
    // Types into the focused window (xdotool); false when the tool failed.
    bool type(std::string const& text);
    // The editor's latest report that satisfies the test, waiting up to the limit.
    template<class F>
    std::optional<json> wait_report(F accept, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        std::optional<json> found;
        m_cv.wait_for(lock, limit, [&] {
            if (!m_last.is_null() && accept(m_last))
                found = m_last;
            return found.has_value() || m_editor_gone;
        });
        return found;
    }

private:
    pid_t spawn(std::vector<std::string> const& argv, int stdout_fd);
    void start(std::filesystem::path const& editor_program, std::string const& editor_name);
    // Stops whatever has been started, in the reverse order.
    void stop_all();
    void read_editor(int fd);

    test_support::TempDir m_dir;
    std::unique_ptr<e2e::Display> m_display;
    pid_t m_bus { -1 };
    pid_t m_launcher { -1 };
    pid_t m_editor { -1 };
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    json m_last;
    // The editor's output has ended: no report is coming.
    bool m_editor_gone { false };
};

}
