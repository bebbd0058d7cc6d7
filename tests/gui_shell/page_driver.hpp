// Drives the pages of the GTK shell from a test thread: installs a small kit in a page that reports
// through the bridge's test command "e2e_report", calls commands as the page would, and runs scripts
// whose results come back through the mailbox.
#pragma once

#include "harness.hpp"

#include "shell/shell.hpp"

#include <optional>
#include <string>

namespace e2e {

constexpr auto k_reply_limit = 10s;

std::string js(json const& value);

// The value of a result, or the fallback when it failed.
template<class T>
T value_or(util::Result<T> const& r, T fallback)
{
    return r ? *r : fallback;
}

class Driver {
public:
    Driver(shell::Shell& shell, Mailbox& box)
        : m_shell(shell)
        , m_box(box)
    {
    }

    // Installs the kit in the window's page once it has loaded; false (and a failed check) when it never does.
    bool install_kit(std::string const& label);
    // Calls a command from the page through the bridge; the page reports the reply it received.
    json call(std::string const& label, std::string const& cmd, json args = json::object());
    // Runs a script in the page and waits for the report it makes under `tag`.
    std::optional<json> report(std::string const& label, std::string const& tag, std::string const& script, std::chrono::milliseconds limit = k_reply_limit);
    void run(std::string const& label, std::string const& script);

private:
    shell::Shell& m_shell;
    Mailbox& m_box;
    int m_calls { 0 };
};

}
