// The capture modes "mix", "mic" and "system": the microphone and the system audio are recorded on
// the PulseAudio thread, converted, mixed by the Sink and written to standard output in 20 ms frames.
// The sources follow the sound server for the whole run: a microphone or an output that appears is
// taken, one that goes is let go, and standard error says so each time.
// Every microphone taken is watched for silence: in mix one that stops sending (its stream open, no
// buffers) is set aside as one that went, and taken back when it sends again; with only a microphone
// to capture, its silence ends the helper. The main thread only watches: the silence watchdog and the
// exit requests of the capture thread. The process ends only with a failure status or when it is killed.
#pragma once

#include "sink.hpp"

namespace helper {

[[noreturn]] void run_capture(Mode mode);

}
