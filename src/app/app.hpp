// Start-up: everything between the start of the process and the moment the main thread is handed to
// the shell's event loop. prepare() reads the environment files and the configuration, seeds the data
// directory, takes the single-instance lock, recovers and restarts the journal and builds the one
// AppState with its links (app::links); install() hands the state, the command handler and the setup
// hook to a shell; run() does both with the GTK shell and runs its loop. All of it runs on the main
// thread.
#pragma once

#include "app/background.hpp"
#include "core/config.hpp"
#include "core/diag.hpp"
#include "core/journal.hpp"
#include "core/settings.hpp"
#include "shell/shell.hpp"
#include "core/state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace app {

inline constexpr char k_second_instance_message[] = "[lumenfold] another instance is already running for this data dir\n";

// The exclusive lock on <data>/instance.lock, held while the object lives.
class InstanceLock {
public:
    enum class Outcome { Held, Unavailable, Refused };
    // Held: the lock is ours. Unavailable: the file cannot be opened (run on without a lock). Refused:
    // another holder (or any other refusal) – a second instance.
    static std::pair<Outcome, InstanceLock> acquire(std::filesystem::path const& path);

    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd)
        : m_fd(fd)
    {
    }
    int m_fd { -1 };
};

// What prepare() leaves behind: the shared state, the journal's recovery and the instance lock.
struct Prepared {
    std::shared_ptr<state::AppState> state;
    journal::Recovery recovery;
    InstanceLock lock;
};

// Threads that must be possible beside the runtime's for the windows, their pages and the desktop
// services to start: the pages' processes live under the same per-user limit as this one.
inline constexpr unsigned k_thread_headroom = 128;
// Starts `want` threads that wait, then ends them; the start-up error naming the limit when fewer
// could be started.
std::optional<std::string> thread_headroom_error(unsigned want, runtime::detail::ThreadMaker make = nullptr);

// Seeds context.md (copied from the project directory, else the template); never overwrites.
void seed_context(std::filesystem::path const& data_dir, std::filesystem::path const& project_dir);
// Seeds the legends: "Legend 1" from context.md when there is none, and legend-active.txt.
void seed_legends(std::filesystem::path const& data_dir, std::filesystem::path const& context_path);

// What a run's state is built around; the rest of the state follows from these.
struct StateParts {
    config::Config config;
    // Empty: journaling disabled.
    std::shared_ptr<journal::Journal> journal;
    // Empty: a recorder that was never started, so diagnostics are off.
    std::shared_ptr<diag::Recorder> diag;
    settings::Settings settings {};
    bool first_launch { false };
};

// The one AppState of a run around `parts`, with everything else a run's state holds: the health log
// in the data folder, the HTTP client, the audio queue, the overlays, the status at start and the
// links. prepare() builds the application's state with it, and the benchmarks theirs, so that neither
// can miss a field the features rely on.
std::shared_ptr<state::AppState> make_state(StateParts parts);

// Why the start cannot go on at all (a data folder this user may not open); run() says it and ends
// with status 1.
struct CannotStart : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything before the shell: environment files, configuration, data directory and its seeds, the
// instance lock, diagnostics, the journal's recovery and restart, and the shared state. Empty when a
// second instance was refused (the message is already on standard error); throws CannotStart when the
// data folder cannot be used.
std::optional<Prepared> prepare();
// Hands the shell the command handler and the setup hook, both holding the shared state; the hook's
// threads and signal task belong to `background`: it must outlive the shell's loop and go before the
// shell does.
void install(shell::Shell& shell, Prepared& prepared, Background& background);

using ShellFactory = std::function<std::unique_ptr<shell::Shell>(shell::ShellConfig)>;
// Makes the shell's application context (the embedded pages and what the pages may do); it runs on a
// thread of its own with a large stack, before the shell is built on the main thread.
using ContextFactory = std::function<shell::ShellConfig()>;

// The whole start: prepare, build the shell, install, run the event loop. Returns the process's exit
// status: 0 after a refused second instance, non-zero when the shell cannot run, 101 after a fault on
// the main thread, and the loop's own status when it ends. However it ends, what holds the shell (the
// tasks, the background threads, the pointer tick) has ended before the shell is destroyed.
int run(ShellFactory const& make_shell, ContextFactory const& make_context = {});

}
