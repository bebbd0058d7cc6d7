// A private PulseAudio daemon: its own runtime folder and socket, a null sink whose monitor records
// what is played into it, and a sine source standing in for the microphone. The devices can be made
// afresh, so one daemon serves a whole test program. The daemon is stopped and its folder removed when
// the object goes.
#pragma once

#include "child.hpp"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

enum class Microphone {
    Absent,
    // A 440 Hz tone played into a null sink "micsink", whose monitor feeds the default source "mic": it
    // delivers small buffers in real time, as a sound card does.
    Tone,
    // PulseAudio's sine source "micsrc": a real source, but it delivers 2 s blocks at once.
    SineSource,
};

struct PulseOptions {
    bool null_sink = true; // "outsink", 48 kHz stereo, the default sink; its monitor is the system audio
    Microphone microphone = Microphone::Tone;
};

class PulseDaemon {
public:
    explicit PulseDaemon(PulseOptions options = {}); // throws std::runtime_error when it does not come up
    ~PulseDaemon();

    // What a client needs to reach this daemon and no other.
    EnvChanges client_env() const;
    // A whole environment ("KEY=value" lines) for a program that must reach this daemon: `base` with the
    // daemon's client variables in place of its own, and no HOME, which the caller sets.
    std::vector<std::string> program_env(std::vector<std::string> const& base) const;
    // Runs a PulseAudio command-line client (pactl, paplay) against this daemon; returns its status.
    int run_client(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Starts a client without waiting for it (paplay of a long file).
    std::unique_ptr<Child> start_client(std::vector<std::string> argv) const;
    // Kills the daemon at once, as a crash would.
    void kill_now();
    // Starts the daemon again after kill_now, on the same socket with the devices it had, and waits until
    // it answers (throws std::runtime_error when it does not), as a sound server that comes back.
    void restart();
    // Removes the devices and makes those of `options` anew, undoing whatever a client changed
    // (a suspended device, an unloaded module, a device it added). Throws std::runtime_error when a device cannot be made.
    void reset(PulseOptions options);

    const std::string& folder() const { return m_dir.path(); }

private:
    void start();

    TempDir m_dir;
    std::string m_socket;
    PulseOptions m_options;
    std::unique_ptr<Child> m_daemon;
};

// A private Xvfb server with a free display number, for the screenshot and permission tests.
class Xvfb {
public:
    Xvfb(int width = 320, int height = 240); // throws std::runtime_error when it does not come up
    ~Xvfb();
    const std::string& display() const { return m_display; }

private:
    std::unique_ptr<Child> m_server;
    std::string m_display;
};

}
