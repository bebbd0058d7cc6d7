// lumenfold-fake-relay: the fake relay as a process, for end-to-end tests and for running the app on a
// fresh checkout without any account. Serves until SIGTERM or SIGINT, then exits with status 0; SIGUSR1
// starts an outage (the port refuses connections, open speech connections are cut) and SIGUSR2 ends it.
#include "fake_relay.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

// Printed to standard output for --help, which exits with status 0, and to standard error after a
// bad argument, which exits with status 2.
constexpr char const* usage_text = "usage: lumenfold-fake-relay [--port N] [--token T] [--scoring-key K] [--script FILE] [--quiet]\n"
                                   "  --port N         port on 127.0.0.1 (0, the default, picks a free one)\n"
                                   "  --token T        relay bearer token (default: $PROXY_TOKEN; unset accepts any)\n"
                                   "  --scoring-key K  scoring service key (default: $TARVIK_API_KEY; unset accepts any)\n"
                                   "  --script FILE    JSON script of replies, faults and transcripts\n"
                                   "  --quiet          no request lines on standard error\n"
                                   "SIGUSR1 starts an outage (connections refused, speech connections cut), SIGUSR2 ends it.\n";

// An unset variable gives an empty string, which main treats as no token or no scoring key.
std::string env_or_empty(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

}

int main(int argc, char** argv)
{
    fake_relay::FakeRelay::Options options;
    // The environment values are only defaults: the argument loop runs afterwards, so a later
    // --token or --scoring-key overrides them.
    options.token = env_or_empty("PROXY_TOKEN");
    options.scoring_key = env_or_empty("TARVIK_API_KEY");
    std::string script_path;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the flag by advancing i, so the loop does not read that value
        // again as a flag; a flag given last with nothing after it prints usage and exits with
        // status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "lumenfold-fake-relay: " << arg << " needs a value\n" << usage_text;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            auto text = value();
            char* end = nullptr;
            // The end pointer rejects trailing text such as "80x", the empty check rejects "", and
            // the range check rejects "-1" or "70000" before the cast can wrap.
            long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                std::cerr << "lumenfold-fake-relay: --port wants a number from 0 to 65535, not \"" << text << "\"\n";
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--token") {
            options.token = value();
        } else if (arg == "--scoring-key") {
            options.scoring_key = value();
        } else if (arg == "--script") {
            script_path = value();
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage_text;
            return 0;
        } else {
            std::cerr << "lumenfold-fake-relay: unknown argument \"" << arg << "\"\n" << usage_text;
            return 2;
        }
    }
    // A demo left running for hours keeps the first half hour or so of audio bytes, not all of it.
    options.audio_record_limit = 64 * 1024 * 1024;
    // With --quiet, options.log is left as it was default-constructed.
    if (!quiet)
        options.log = [](std::string const& line) { std::cerr << "[fake-relay] " << line << "\n"; };

    fake_relay::Script script;
    // Without --script the relay gets a default-constructed Script.
    if (!script_path.empty()) {
        auto loaded = fake_relay::Script::load(script_path);
        if (!loaded) {
            std::cerr << "lumenfold-fake-relay: " << loaded.error() << "\n";
            return 2;
        }
        script = std::move(*loaded);
    }
    // Only the bearer token gets this warning; an empty scoring key is accepted without one.
    if (options.token.empty())
        std::cerr << "[fake-relay] no token given (--token or PROXY_TOKEN): any bearer token is accepted\n";

    // Block the signals before the server thread starts so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : { SIGTERM, SIGINT, SIGUSR1, SIGUSR2 })
        sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A listen failure exits with status 1, apart from the status 2 used for argument and script
    // errors.
    auto relay = fake_relay::FakeRelay::create(options);
    if (!relay) {
        std::cerr << "lumenfold-fake-relay: cannot listen on 127.0.0.1:" << options.port << ": " << relay.error().message() << "\n";
        return 1;
    }
    (*relay)->load_script(std::move(script));
    // Prints the relay's own port() rather than options.port, so when --port 0 asked for a free
    // port this line carries the real one; the flush pushes it out at once even when standard
    // output is a pipe and fully buffered.
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>((*relay)->port()));
    std::fflush(stdout);

    int received = 0;
    // SIGUSR1 and SIGUSR2 switch the outage on and off and keep the loop going; SIGTERM, SIGINT or
    // a sigwait failure ends it. The "down" or "up" line is printed even when set_down failed.
    while (sigwait(&signals, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2)) {
        bool down = received == SIGUSR1;
        if (!(*relay)->set_down(down))
            std::cerr << "lumenfold-fake-relay: the port could not be " << (down ? "held" : "taken back") << "\n";
        std::printf(down ? "down\n" : "up\n");
        std::fflush(stdout);
    }
    (*relay)->stop();
    return 0;
}
