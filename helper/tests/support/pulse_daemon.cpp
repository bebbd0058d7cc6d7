#include "pulse_daemon.hpp"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace testsupport {

namespace {

// The commands that make the devices of `options`, each both a line of a daemon script and the
// arguments of pactl.
std::vector<std::string> device_commands(PulseOptions options)
{
    std::vector<std::string> commands;
    // The output comes first: a later change of the default sink would move the tone there.
    if (options.null_sink) {
        commands.push_back("load-module module-null-sink sink_name=outsink rate=48000 channels=2");
        commands.push_back("set-default-sink outsink");
    }
    if (options.microphone == Microphone::Tone) {
        commands.push_back("load-module module-null-sink sink_name=micsink rate=48000 channels=1");
        commands.push_back("load-module module-sine sink=micsink frequency=440");
        // A sink's monitor is no microphone: a source of its own takes the tone from it.
        commands.push_back("load-module module-remap-source source_name=mic master=micsink.monitor");
        commands.push_back("set-default-source mic");
    }
    if (options.microphone == Microphone::SineSource) {
        commands.push_back("load-module module-sine-source source_name=micsrc rate=48000 frequency=440");
        commands.push_back("set-default-source micsrc");
    }
    return commands;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

}

PulseDaemon::PulseDaemon(PulseOptions options)
    : m_options(options)
{
    ::mkdir((m_dir.path() + "/runtime").c_str(), 0700);
    m_socket = m_dir.path() + "/runtime/native";
    start();
}

void PulseDaemon::start()
{
    const std::string dir = m_dir.path();
    {
        std::ofstream script(dir + "/daemon.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_socket << "\n";
        for (const std::string& command : device_commands(m_options))
            script << command << "\n";
    }

    ChildOptions daemon;
    daemon.argv = { "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
        "--log-target=stderr", "-F", dir + "/daemon.pa" };
    daemon.env = { { "XDG_RUNTIME_DIR", dir + "/runtime" }, { "HOME", dir }, { "PULSE_RUNTIME_PATH", dir + "/runtime" },
        { "PULSE_SERVER", std::nullopt }, { "DISPLAY", std::nullopt }, { "DBUS_SESSION_BUS_ADDRESS", std::nullopt } };
    daemon.stderr_path = dir + "/daemon.log";
    daemon.stdout_fd = -1;
    m_daemon = std::make_unique<Child>(std::move(daemon));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_daemon->wait_for(std::chrono::milliseconds(0)))
            break;
        struct stat st {};
        if (::stat(m_socket.c_str(), &st) == 0 && run_client({ "pactl", "info" }, std::chrono::seconds(5)) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream log(dir + "/daemon.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("the private PulseAudio daemon did not come up: " + text);
}

PulseDaemon::~PulseDaemon()
{
    if (m_daemon) {
        m_daemon->signal(SIGTERM);
        if (!m_daemon->wait_for(std::chrono::seconds(5)))
            m_daemon->signal(SIGKILL);
        m_daemon.reset();
    }
}

EnvChanges PulseDaemon::client_env() const
{
    return { { "PULSE_SERVER", "unix:" + m_socket }, { "PULSE_RUNTIME_PATH", folder() + "/runtime" },
        { "XDG_RUNTIME_DIR", folder() + "/runtime" }, { "HOME", folder() }, { "PULSE_COOKIE", std::nullopt } };
}

std::vector<std::string> PulseDaemon::program_env(std::vector<std::string> const& base) const
{
    auto const pulse = client_env();
    std::vector<std::string> env;
    for (auto const& kv : base) {
        if (!pulse.contains(kv.substr(0, kv.find('='))))
            env.push_back(kv);
    }
    for (auto const& [key, value] : pulse) {
        if (value && key != "HOME")
            env.push_back(key + "=" + *value);
    }
    return env;
}

int PulseDaemon::run_client(std::vector<std::string> argv, std::chrono::milliseconds limit) const
{
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = client_env();
    RunResult result = run(std::move(options), limit);
    return result.timed_out ? -1 : result.exit.code;
}

std::unique_ptr<Child> PulseDaemon::start_client(std::vector<std::string> argv) const
{
    ChildOptions options;
    options.argv = std::move(argv);
    options.env = client_env();
    return std::make_unique<Child>(std::move(options));
}

void PulseDaemon::kill_now()
{
    if (m_daemon) {
        m_daemon->signal(SIGKILL);
        m_daemon->wait_for(std::chrono::seconds(5));
    }
}

void PulseDaemon::restart()
{
    kill_now();
    m_daemon.reset();
    // A killed daemon leaves its socket behind; the new one makes it anew.
    ::unlink(m_socket.c_str());
    start();
}

void PulseDaemon::reset(PulseOptions options)
{
    // Every kind of module a test may have loaded, whatever the options made: a test can add devices
    // of its own (a second output, a microphone that appears). The tone goes before the sink it plays
    // into, a filter output before its master. A module that is not there is no failure: pactl's
    // complaint about it is ignored.
    run_client({ "pactl", "unload-module", "module-echo-cancel" });
    run_client({ "pactl", "unload-module", "module-remap-sink" });
    run_client({ "pactl", "unload-module", "module-remap-source" });
    run_client({ "pactl", "unload-module", "module-sine" });
    run_client({ "pactl", "unload-module", "module-sine-source" });
    run_client({ "pactl", "unload-module", "module-null-sink" });
    m_options = options;
    for (const std::string& command : device_commands(options)) {
        std::vector<std::string> argv = words(command);
        argv.insert(argv.begin(), "pactl");
        if (run_client(argv) != 0)
            throw std::runtime_error("the private PulseAudio daemon refused: pactl " + command);
    }
}

Xvfb::Xvfb(int width, int height)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    ChildOptions options;
    options.argv = { "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
        std::to_string(width) + "x" + std::to_string(height) + "x24" };
    options.extra_fds = { { fds[1], 3 } };
    options.env = { { "DISPLAY", std::nullopt } };
    m_server = std::make_unique<Child>(std::move(options));
    ::close(fds[1]);

    // Xvfb writes the display number it found free, then a line feed.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not report a display: " + m_server->stderr_text());
    m_display = ":" + number;
}

Xvfb::~Xvfb()
{
    m_server->signal(SIGTERM);
    if (!m_server->wait_for(std::chrono::seconds(5)))
        m_server->signal(SIGKILL);
}

}
