#include "app/app.hpp"

#include "core/audio_queue.hpp"
#include "app/commands.hpp"
#include "app/links.hpp"
#include "core/diag.hpp"
#include "core/health.hpp"
#include "core/profile.hpp"
#include "net/http.hpp"
#include "legends/legend.hpp"
#include "listening/audio.hpp"
#include "app/setup.hpp"
#include "overlays/overlays.hpp"
#include "shell/shell.hpp"
#include "platform/platform.hpp"
#include "base/version.hpp"
#include "sessions/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace fs = std::filesystem;
using util::json;

namespace {

// Set before main runs.
[[maybe_unused]] bool const g_write_signals_ignored = [] {
    for (int sig : util::k_write_signals)
        std::signal(sig, SIG_IGN);
    return true;
}();


// Whether a path exists, without following a final link; a path that cannot be inspected is missing.
bool present(fs::path const& p)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Whether a journal holds a whole record. A first start on a full disk leaves its journal empty, or cut
// inside its first line: the start after it is still the first. A journal's first line is short.
bool holds_a_record(fs::path const& journal)
{
    int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[4096];
    ssize_t n = 0;
    do
        n = ::read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 && std::memchr(head, '\n', std::size_t(n)) != nullptr;
}

void create_data_dir(fs::path const& dir)
{
    // Transcripts and the journal are private: the folder is the user's alone, also when an older
    // version created it open to everyone. A folder that cannot be made shows as the journal's line.
    (void)util::make_private_dirs(dir);
    // A folder this user may not even look into (another user's, most often) leaves nothing to run on.
    auto refused = [&dir](int mode) {
        int e = ::access(dir.c_str(), mode) == 0 ? 0 : errno;
        return e == EACCES || e == EPERM || e == EROFS ? e : 0;
    };
    std::string const where = util::path_text(dir);
    if (int e = refused(R_OK | X_OK)) {
        throw CannotStart("cannot use the data folder " + where + ": " + std::strerror(e)
            + ". It must be a folder this user can open and write: give this user rights to it, or set LUMENFOLD_DATA_DIR to another folder.");
    }
    // One its owner made read-only is left so; the run goes on, but keeps nothing.
    if (int e = refused(W_OK)) {
        util::say("[lumenfold] the data folder " + where + " is not writable (" + std::strerror(e)
            + "): this run keeps nothing, no journal, no session folders, no settings. Make it writable for this user, or set LUMENFOLD_DATA_DIR to another folder.\n");
    }
}

std::shared_ptr<http::Client> build_http_client()
{
    http::Client::Options options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(25);
    if (auto client = http::Client::create(options))
        return *client;
    if (auto client = http::Client::create(http::Client::Options {}))
        return *client;
    return nullptr;
}

}

// Instance lock

std::pair<InstanceLock::Outcome, InstanceLock> InstanceLock::acquire(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, util::k_private_file_mode);
    if (fd < 0)
        return { Outcome::Unavailable, InstanceLock() };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return { Outcome::Refused, InstanceLock() };
    }
    return { Outcome::Held, InstanceLock(fd) };
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {

// Names an older build gave its temporary files before they all ended in ".tmp": <file>.new,
// <file>.XXXXXX and <file>.new.XXXXXX, for the files it wrote that way.
bool old_temporary_name(std::string_view name)
{
    static constexpr std::string_view k_written[] = { "context.md", "legend-active.txt", "lumenfold.md" };
    for (auto base : k_written) {
        if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.')
            continue;
        std::string_view rest = name.substr(base.size() + 1);
        if (rest == "new")
            return true;
        if (rest.starts_with("new."))
            rest.remove_prefix(4);
        // mkstemp's six letters and digits; a word of small letters alone ("backup") is more likely
        // the user's own copy, so such a name is left (at the cost of a rare leftover staying).
        auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
        auto other = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
        bool six = rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [&](char c) { return lower(c) || other(c); })
            && std::any_of(rest.begin(), rest.end(), other);
        if (six)
            return true;
    }
    return false;
}

// Removes the temporary files of one folder; with `staging`, also the hidden folders a seed was being
// built in.
void remove_temporaries_in(fs::path const& dir, bool staging)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        std::string name = it->path().filename().native();
        bool ours = name.ends_with(util::k_tmp_suffix) || old_temporary_name(name);
        if (!ours || it->is_symlink(kind_ec))
            continue;
        if (it->is_regular_file(kind_ec))
            fs::remove(it->path(), kind_ec);
        else if (staging && name.front() == '.' && it->is_directory(kind_ec))
            fs::remove_all(it->path(), kind_ec);
    }
}

}

// Removes what a write cut short by a kill left wherever the program writes whole files: the data
// directory itself, the legends and their folders, and the reports. Only our own names go.
void remove_stray_tmp(fs::path const& data_dir)
{
    remove_temporaries_in(data_dir, false);
    remove_temporaries_in(data_dir / "reports", false);
    remove_temporaries_in(data_dir / "legends", true);
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "legends", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
            remove_temporaries_in(it->path(), false);
    }
}

std::optional<std::string> thread_headroom_error(unsigned want, runtime::detail::ThreadMaker make)
{
    if (!make)
        make = [](std::function<void()> body) { return std::thread(std::move(body)); };
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::vector<std::thread> started;
    try {
        for (unsigned i = 0; i < want; ++i) {
            started.push_back(make([&] {
                std::unique_lock lock(mutex);
                released_cv.wait(lock, [&] { return released; });
            }));
        }
    } catch (std::system_error const&) {
        // Counted below.
    }
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    for (auto& t : started)
        t.join();
    if (started.size() >= want)
        return std::nullopt;
    std::string limit = "unknown";
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NPROC, &lim) == 0)
        limit = lim.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(lim.rlim_cur);
    return "cannot start: only " + std::to_string(started.size()) + " of the " + std::to_string(want)
        + " threads the windows and their pages need could be made; this user's limit of processes and threads (ulimit -u) is "
        + limit + ". Raise it and start again.";
}

// Seeding

void seed_context(fs::path const& data_dir, fs::path const& project_dir)
{
    // Seeds are written whole or not at all: one cut short by a full disk would never be seeded again.
    fs::path target = data_dir / "context.md";
    if (present(target))
        return;
    fs::path sample = project_dir / "context.md";
    std::error_code ec;
    if (fs::exists(sample, ec)) {
        if (auto text = util::read_file(sample))
            (void)util::write_file_if_absent(target, *text);
        return;
    }
    (void)util::write_file_if_absent(target, profile::k_sample);
}

namespace {

// The first legend appears whole or not at all: its folder is built under a hidden temporary name and
// renamed into place once its file is on disk, so a start on a full disk leaves no empty legend that
// would stop every later start from seeding it.
void seed_first_legend(fs::path const& data_dir, std::string const& text)
{
    fs::path const file = legend::path_for(data_dir, legend::k_default_name);
    fs::path const target = file.parent_path();
    fs::path const staging = target.parent_path() / ("." + target.filename().native() + "." + std::to_string(::getpid()) + std::string(util::k_tmp_suffix));
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), util::k_private_dir_mode) != 0)
        return;
    bool written = static_cast<bool>(util::write_file_replacing(staging / file.filename(), text));
    // rename() replaces an empty folder, the leftover of an older build that failed here.
    if (!written || ::rename(staging.c_str(), target.c_str()) != 0)
        fs::remove_all(staging, ec);
}

bool needs_first_legend(fs::path const& data_dir)
{
    auto names = legend::list(data_dir);
    if (names.empty())
        return true;
    fs::path first = legend::path_for(data_dir, legend::k_default_name).parent_path();
    std::error_code ec;
    return names.size() == 1 && names.front() == first.filename().native() && fs::is_empty(first, ec) && !ec;
}

}

void seed_legends(fs::path const& data_dir, fs::path const& context_path)
{
    (void)util::make_private_dirs(data_dir / "legends");
    if (needs_first_legend(data_dir)) {
        std::string text = legend::k_template;
        // The sample profile is nobody's: the notes keep their own template rather than claim its facts.
        if (auto own = profile::read(context_path); own.holds == profile::Holds::own)
            text = util::trim(own.text);
        seed_first_legend(data_dir, text);
    }
    fs::path active = data_dir / "legend-active.txt";
    if (!present(active))
        (void)util::write_file_if_absent(active, legend::k_default_name);
}

// Start-up

std::shared_ptr<state::AppState> make_state(StateParts parts)
{
    if (!parts.journal)
        parts.journal = journal::Journal::disabled(parts.config.data_dir / "session.jsonl");
    if (!parts.diag)
        parts.diag = std::make_shared<diag::Recorder>();
    auto app_state = std::make_shared<state::AppState>();
    app_state->health = std::make_shared<health::Health>(parts.config.data_dir / "lumenfold.log", parts.diag);
    app_state->status.set(state::initial_status(parts.config, version::k_text));
    app_state->config = std::move(parts.config);
    app_state->first_launch = parts.first_launch;
    app_state->settings.set(std::move(parts.settings));
    app_state->http = build_http_client();
    app_state->journal = std::move(parts.journal);
    app_state->audio_queue = std::make_shared<audio_queue::AudioQueue>();
    app_state->status.with([&](state::StatusInfo& s) { s.audio_kept_s = app_state->audio_queue->capacity_ms() / 1000; });
    // What each feature gives the ones below it, before anything can read the state.
    app_state->links = links();
    app_state->overlays = std::make_shared<overlays::Overlays>();
    app_state->diag = std::move(parts.diag);
    return app_state;
}

std::optional<Prepared> prepare()
{
    // The project directory and the environment files.
    fs::path project_dir = config::project_dir();
    config::EnvFiles env = config::read_env_files();

    // The data directory and its context.md.
    fs::path data_dir = config::data_dir();
    create_data_dir(data_dir);
    seed_context(data_dir, project_dir);

    // The configuration and the first-launch flag.
    config::Config cfg = config::build(env, data_dir, project_dir);
    config::scrub_environment();
    bool first_launch = !holds_a_record(data_dir / "session.jsonl") && !present(data_dir / "settings.json") && std::getenv("LUMENFOLD_SELFCHECK") == nullptr;

    // One instance per data directory. Nothing but the folder and context.md exists before this.
    auto [outcome, lock] = InstanceLock::acquire(data_dir / "instance.lock");
    if (outcome == InstanceLock::Outcome::Refused) {
        util::say(k_second_instance_message);
        return std::nullopt;
    }

    // What a kill during a write left behind goes before anything is seeded or written again.
    remove_stray_tmp(data_dir);
    // A screenshot of a run that ended during a capture must not outlive it.
    util::remove_stale_temp_dirs(audio::k_shot_folder_prefix);

    // Diagnostics, the legends, the panic log.
    auto recorder = std::make_shared<diag::Recorder>();
    recorder->start(data_dir, version::k_text);
    seed_legends(data_dir, cfg.context_path);
    journal::set_panic_log_path(data_dir / "panics.jsonl");
    journal::install_panic_hook();

    // Read back the previous journal, then restart it with its first records.
    fs::path journal_path = data_dir / "session.jsonl";
    journal::Recovery recovery = journal::read_back_for_start(journal_path, sessions::held_sessions(data_dir));
    auto journal = journal::Journal::open(journal_path, nullptr, recovery.journal_kept);
    if (!journal->enabled())
        util::say("[journal] " + util::path_text(journal_path) + " is not writable; journaling disabled\n");
    if (recovery.unclean)
        journal->event("recovered_unclean", json { { "recovered_lines", recovery.lines.size() } }, true);
    journal->event("session_start", json::object(), true);
    // Sessions only the journal holds go to their folders; then the folders are swept.
    sessions::recover_at_start(data_dir, *journal, recovery);

    // The one AppState.
    auto [user_settings, settings_reset] = settings::load_at_start(data_dir);
    if (settings_reset) {
        util::say("[settings] " + *settings_reset + "\n");
        journal->event("settings_reset", json { { "message", *settings_reset } }, true);
        recovery.notices.push_back(*settings_reset);
    }
    auto app_state = make_state(StateParts { std::move(cfg), std::move(journal), std::move(recorder), std::move(user_settings), first_launch });
    return Prepared { std::move(app_state), std::move(recovery), std::move(lock) };
}

void install(shell::Shell& shell, Prepared& prepared, Background& background)
{
    auto state = prepared.state;
    shell.set_invoke_handler([&shell, state](shell::Invoke const& call) { return commands::dispatch(shell, state, call); });
    shell.set_stopping_probe(&stop::stop_signal_arrived);
    // The hook owns the recovery; the shell treats its error as fatal.
    shell.set_setup([state, recovery = std::move(prepared.recovery), &background](shell::Shell& s) mutable {
        if (auto r = setup::run(s, state, std::move(recovery), background); !r)
            util::panic("Failed to setup app: " + r.error().message);
    });
}

// The whole start

namespace {

constexpr std::size_t k_context_stack = 8u << 20;

// How long the tasks that hold the shell have, once cancelled, to end before the shell goes.
constexpr auto k_tasks_stop_limit = std::chrono::seconds(5);

// What holds the shell: the Background's threads, the tasks, the pointer tick and monitor. However run()
// ends, they are ended before the shell is destroyed, so that nothing touches a shell that is gone:
// first the threads that may start tasks, then the tasks, cancelled and awaited, then what a task may
// have started on the overlays. A task that does not end in time keeps the shell: it is left to the
// process's end rather than destroyed under it.
struct EndShellUsers {
    state::AppState& state;
    Background& background;
    std::unique_ptr<shell::Shell>& shell;

    ~EndShellUsers()
    {
        background.stop();
        if (!state.tasks.stop(k_tasks_stop_limit)) {
            util::say("[lumenfold] " + std::to_string(state.tasks.running()) + " tasks did not end at the stop; the windows are left to the process's end\n");
            (void)shell.release();
        }
        state.overlays->stop();
    }
};

int fatal_fault(std::exception_ptr fault)
{
    journal::record_panic(fault);
    json record = journal::panic_record(fault);
    util::say("[lumenfold] panic at " + record["location"].get<std::string>() + ": " + record["message"].get<std::string>() + "\n");
    return 101;
}

}

int run(ShellFactory const& make_shell, ContextFactory const& make_context)
{
    // The caller's signal mask is its own again when run() returns (a test may call it many times).
    struct KeepSignalMask {
        sigset_t mask;
        KeepSignalMask() { ::pthread_sigmask(SIG_SETMASK, nullptr, &mask); }
        ~KeepSignalMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } keep_signal_mask;
    try {
        // No thread may die of a stop signal: blocked before the runtime's threads exist, so that they
        // inherit the mask, and taken by the signal task's own thread once their registration is made
        // below. The main thread keeps them blocked (stop::SignalTask says why).
        stop::block_stop_signals();
        // The runtime's threads first: under a thread limit the start ends here with a clear message,
        // before the instance lock is taken, rather than later with the lock held.
        try {
            runtime::start();
        } catch (std::system_error const& e) {
            util::say(std::string("[lumenfold] fatal: ") + e.what() + "\n");
            return 1;
        }
        // GTK, WebKit and the pages' processes start threads of their own later, where a refusal
        // aborts without a word: make sure now that there is room for them.
        if (auto why = thread_headroom_error(k_thread_headroom)) {
            util::say("[lumenfold] fatal: " + *why + "\n");
            return 1;
        }
        auto prepared = prepare();
        if (!prepared)
            return 0;

        // The application context, on a thread with an 8 MiB stack, then the shell itself.
        std::unique_ptr<shell::Shell> shell;
        // Both declared after the shell, so they end what holds it before the shell goes.
        Background background;
        EndShellUsers end_shell_users { *prepared->state, background, shell };
        // The journal is open: from here a stop signal ends the start in order, once set-up has handed
        // the signal task the shell.
        background.listen_for_signals();
        try {
            shell::ShellConfig context;
            util::run_with_stack(k_context_stack, [&] {
                if (make_context)
                    context = make_context();
            });
            // The web views' storage and caches belong to this data directory: two instances with
            // different ones must not share them.
            if (context.web_data_dir.empty())
                context.web_data_dir = util::path_text(prepared->state->config.data_dir / "webdata");
            shell = make_shell(std::move(context));
        } catch (...) {
            auto fault = std::current_exception();
            journal::record_panic(fault);
            std::string what = journal::panic_record(fault)["message"];
            util::say("[lumenfold] the generated application context failed during creation: " + what + "\n");
            prepared->state->journal->leave_unclean();
            return 101;
        }

        // Hand everything over and give the main thread to the event loop. The back end needs the
        // desktop's services; a program that installed none has a start-up fault, not a silent stand-in.
        util::Result<int> status = util::error("no platform services are installed");
        if (platform::installed()) {
            install(*shell, *prepared, background);
            status = shell->run();
        }
        if (status) {
            // The loop ended: an orderly stop has marked and synced the journal. No destructor may mark
            // one that nobody marked. What holds the shell ends on the way out (EndShellUsers, then the
            // Background), before the shell does.
            prepared->state->journal->leave_unclean();
            return *status;
        }

        // The shell could not run.
        auto& state = *prepared->state;
        std::string const& message = status.error().message;
        state.diag->flush();
        state.quitting = true;
        util::say("[lumenfold] fatal: " + message + "\n");
        state.journal->log_error("app", "run failed: " + message);
        state.journal->mark_clean("fatal");
        return 1;
    } catch (CannotStart const& e) {
        util::say(std::string("[lumenfold] fatal: ") + e.what() + "\n");
        return 1;
    } catch (...) {
        return fatal_fault(std::current_exception());
    }
}

}
