#include "pulse.hpp"

#include "info.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <list>
#include <utility>

namespace helper::pulse {

namespace {

// Each delivery costs a wake-up of the client thread, which, far more than the conversion, is what
// the helper spends its CPU time on. Buffers of 100 ms keep that near ten a second per stream for a
// delay the speech pipeline does not notice, well inside the reader's 5 s stall limit.
constexpr std::uint32_t fragment_ms = 100;

struct Stream {
    Client::State* owner = nullptr;
    pa_stream* stream = nullptr;
    AudioFormat format {};
    BufferHandler on_buffer;
    bool ready = false;
    bool ended = false;
    std::string error;
    std::function<void()> on_ready;
    std::function<void(const std::string&)> on_failed_start;
    std::function<void(const std::string&)> on_stopped;
};

// Query results; `loop` is signalled when a blocking caller waits for them.
struct ServerInfo {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool ok = false;
    std::string default_sink;
    std::string default_source;
};

struct DeviceInfo {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool found = false;
    AudioFormat format {};
    std::string monitor_source;
};

}

struct Client::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool timed_out = false;
    // Streams live as long as the client; the list keeps their addresses stable for the callbacks.
    std::list<Stream> streams;
    // Kept across the asynchronous system start.
    ServerInfo system_server;
    DeviceInfo system_sink;
    SystemCallbacks system;
    bool system_reported = true;

    std::string context_error() const
    {
        return pa_strerror(pa_context_errno(context));
    }

    bool context_alive() const
    {
        const pa_context_state_t s = pa_context_get_state(context);
        return s != PA_CONTEXT_FAILED && s != PA_CONTEXT_TERMINATED;
    }

    // Waits with the loop locked until `done()` holds, the connection dies or the request time
    // passes. Returns whether `done()` holds.
    template<typename Done>
    bool wait_locked(Done done)
    {
        timed_out = false;
        pa_time_event* timer = pa_context_rttime_new(
            context, pa_rtclock_now() + std::chrono::microseconds(Client::request_timeout).count(),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                auto* self = static_cast<State*>(userdata);
                self->timed_out = true;
                pa_threaded_mainloop_signal(self->loop, 0);
            },
            this);
        while (!done() && !timed_out && context_alive())
            pa_threaded_mainloop_wait(loop);
        if (timer)
            pa_threaded_mainloop_get_api(loop)->time_free(timer);
        return done();
    }

    // The system start reports exactly once, whichever of its steps ends it.
    void report_system_started(AudioFormat format)
    {
        if (std::exchange(system_reported, true))
            return;
        system.on_started(format);
    }

    void report_system_failed(const std::string& error)
    {
        if (std::exchange(system_reported, true))
            return;
        system.on_start_failed(error);
    }

    std::string failure_text() const
    {
        if (timed_out)
            return "the sound server did not answer within 5 s";
        return context_error();
    }
};

namespace {

void on_server_info(pa_context*, const pa_server_info* info, void* userdata)
{
    auto* out = static_cast<ServerInfo*>(userdata);
    if (info) {
        out->ok = true;
        out->default_sink = info->default_sink_name ? info->default_sink_name : "";
        out->default_source = info->default_source_name ? info->default_source_name : "";
    }
    out->done = true;
    if (out->loop)
        pa_threaded_mainloop_signal(out->loop, 0);
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* out = static_cast<DeviceInfo*>(userdata);
    if (info) {
        // A sink's monitor is what the computer plays, not a microphone, though a server without an
        // input device offers it as the default source.
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            return;
        out->found = true;
        out->format = { info->sample_spec.rate, info->sample_spec.channels };
        return;
    }
    if (eol != 0) {
        out->done = true;
        if (out->loop)
            pa_threaded_mainloop_signal(out->loop, 0);
    }
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* out = static_cast<DeviceInfo*>(userdata);
    if (info) {
        out->found = true;
        out->format = { info->sample_spec.rate, info->sample_spec.channels };
        out->monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
        return;
    }
    if (eol != 0) {
        out->done = true;
        if (out->loop)
            pa_threaded_mainloop_signal(out->loop, 0);
    }
}

void on_stream_read(pa_stream* s, std::size_t, void* userdata)
{
    auto* stream = static_cast<Stream*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (no data, some length) is audio the server lost; there is nothing to convert.
        if (data)
            stream->on_buffer(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)), stream->format);
        pa_stream_drop(s);
    }
}

void on_stream_state(pa_stream* s, void* userdata)
{
    auto* stream = static_cast<Stream*>(userdata);
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        if (!stream->ready) {
            stream->ready = true;
            if (stream->on_ready)
                stream->on_ready();
        }
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (!stream->ended) {
            stream->ended = true;
            stream->error = stream->owner->context_error();
            if (stream->ready) {
                if (stream->on_stopped)
                    stream->on_stopped(stream->error);
            } else if (stream->on_failed_start) {
                stream->on_failed_start(stream->error);
            }
        }
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(stream->owner->loop, 0);
}

// Creates a float record stream in the device's own format and connects it; `device` null means the
// default source, which the server keeps following when the user picks another one.
bool connect_record(Stream& stream, const char* name, const char* device, pa_stream_flags_t flags)
{
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = stream.format.rate;
    spec.channels = static_cast<std::uint8_t>(stream.format.channels);
    stream.stream = pa_stream_new(stream.owner->context, name, &spec, nullptr);
    if (!stream.stream)
        return false;
    pa_stream_set_state_callback(stream.stream, on_stream_state, &stream);
    pa_stream_set_read_callback(stream.stream, on_stream_read, &stream);

    pa_buffer_attr attr {};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_ms * PA_USEC_PER_MSEC, &spec));
    return pa_stream_connect_record(stream.stream, device, &attr,
               static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY))
        == 0;
}

bool valid(AudioFormat format)
{
    return format.rate > 0 && format.channels > 0 && format.channels <= PA_CHANNELS_MAX;
}

}

Client::Client()
    : state(std::make_unique<State>())
{
}

Client::~Client()
{
    if (!state->loop)
        return;
    pa_threaded_mainloop_stop(state->loop);
    for (Stream& stream : state->streams) {
        if (stream.stream) {
            pa_stream_set_state_callback(stream.stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream.stream, nullptr, nullptr);
            pa_stream_disconnect(stream.stream);
            pa_stream_unref(stream.stream);
        }
    }
    if (state->context) {
        pa_context_disconnect(state->context);
        pa_context_unref(state->context);
    }
    pa_threaded_mainloop_free(state->loop);
}

std::string Client::connect(Autospawn autospawn)
{
    state->loop = pa_threaded_mainloop_new();
    if (!state->loop)
        return "cannot create the sound server client";
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, info::bundle_name);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, info::bundle_identifier);
    state->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(state->loop), info::bundle_name, props);
    pa_proplist_free(props);
    if (!state->context)
        return "cannot create the sound server client";
    pa_context_set_state_callback(
        state->context,
        [](pa_context*, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            // Requests pending on a dead connection are cancelled without their callbacks, so a
            // system start still under way learns of the end here.
            if (!self->context_alive())
                self->report_system_failed(self->context_error());
            pa_threaded_mainloop_signal(self->loop, 0);
        },
        state.get());

    if (pa_threaded_mainloop_start(state->loop) < 0)
        return "cannot start the sound server client thread";
    pa_threaded_mainloop_lock(state->loop);
    std::string error;
    const auto flags = autospawn == Autospawn::Yes ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN;
    if (pa_context_connect(state->context, nullptr, flags, nullptr) < 0) {
        error = state->context_error();
    } else if (!state->wait_locked([&] { return pa_context_get_state(state->context) == PA_CONTEXT_READY; })) {
        error = state->failure_text();
    }
    pa_threaded_mainloop_unlock(state->loop);
    return error;
}

bool Client::has_default_source()
{
    pa_threaded_mainloop_lock(state->loop);
    ServerInfo server { state->loop };
    bool found = false;
    if (pa_operation* op = pa_context_get_server_info(state->context, on_server_info, &server)) {
        state->wait_locked([&] { return server.done; });
        pa_operation_unref(op);
    }
    if (server.ok && !server.default_source.empty()) {
        DeviceInfo source { state->loop };
        if (pa_operation* op = pa_context_get_source_info_by_name(state->context, server.default_source.c_str(), on_source_info, &source)) {
            state->wait_locked([&] { return source.done; });
            pa_operation_unref(op);
        }
        found = source.found;
    }
    pa_threaded_mainloop_unlock(state->loop);
    return found;
}

bool Client::has_default_output()
{
    pa_threaded_mainloop_lock(state->loop);
    ServerInfo server { state->loop };
    bool found = false;
    if (pa_operation* op = pa_context_get_server_info(state->context, on_server_info, &server)) {
        state->wait_locked([&] { return server.done; });
        pa_operation_unref(op);
    }
    if (server.ok && !server.default_sink.empty()) {
        DeviceInfo sink { state->loop };
        if (pa_operation* op = pa_context_get_sink_info_by_name(state->context, server.default_sink.c_str(), on_sink_info, &sink)) {
            state->wait_locked([&] { return sink.done; });
            pa_operation_unref(op);
        }
        found = sink.found && !sink.monitor_source.empty();
    }
    pa_threaded_mainloop_unlock(state->loop);
    return found;
}

MicStart Client::start_mic(BufferHandler on_buffer, std::function<void(AudioFormat)> on_started)
{
    pa_threaded_mainloop_lock(state->loop);
    MicStart result;
    auto fail = [&](std::string error) {
        result.outcome = MicStart::Outcome::Failed;
        result.error = std::move(error);
        pa_threaded_mainloop_unlock(state->loop);
        return result;
    };

    ServerInfo server { state->loop };
    pa_operation* op = pa_context_get_server_info(state->context, on_server_info, &server);
    if (!op)
        return fail(state->context_error());
    state->wait_locked([&] { return server.done; });
    pa_operation_unref(op);
    if (!server.ok)
        return fail(state->failure_text());

    DeviceInfo source { state->loop };
    if (!server.default_source.empty()) {
        op = pa_context_get_source_info_by_name(state->context, server.default_source.c_str(), on_source_info, &source);
        if (!op)
            return fail(state->context_error());
        state->wait_locked([&] { return source.done; });
        pa_operation_unref(op);
        if (!source.done)
            return fail(state->failure_text());
    }
    if (!source.found || !valid(source.format)) {
        result.outcome = MicStart::Outcome::NoInput;
        pa_threaded_mainloop_unlock(state->loop);
        return result;
    }

    Stream& stream = state->streams.emplace_back();
    stream.owner = state.get();
    stream.format = source.format;
    stream.on_buffer = std::move(on_buffer);
    if (!connect_record(stream, "Lumenfold microphone", nullptr, PA_STREAM_NOFLAGS))
        return fail(state->context_error());
    state->wait_locked([&] { return stream.ready || stream.ended; });
    if (!stream.ready)
        return fail(stream.ended ? stream.error : state->failure_text());

    result.outcome = MicStart::Outcome::Started;
    result.format = source.format;
    // Still under the loop's lock, so no buffer reaches the handler before this.
    on_started(source.format);
    pa_threaded_mainloop_unlock(state->loop);
    return result;
}

void Client::start_system(SystemCallbacks callbacks)
{
    pa_threaded_mainloop_lock(state->loop);
    state->system = std::move(callbacks);
    state->system_server = {};
    state->system_reported = false;

    // The steps run as a chain of callbacks on the PulseAudio thread: server, default sink, stream.
    pa_operation* op = pa_context_get_server_info(
        state->context,
        [](pa_context* context, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            on_server_info(context, info, &self->system_server);
            if (!self->system_server.ok) {
                self->report_system_failed(self->context_error());
                return;
            }
            if (self->system_server.default_sink.empty()) {
                self->report_system_failed("no output device to record from");
                return;
            }
            self->system_sink = {};
            pa_operation* next = pa_context_get_sink_info_by_name(
                context, self->system_server.default_sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                    auto* self = static_cast<State*>(userdata);
                    on_sink_info(nullptr, info, eol, &self->system_sink);
                    if (!self->system_sink.done)
                        return;
                    if (eol < 0 && !self->system_sink.found) {
                        self->report_system_failed("output device " + self->system_server.default_sink + " is gone");
                        return;
                    }
                    if (!self->system_sink.found || self->system_sink.monitor_source.empty() || !valid(self->system_sink.format)) {
                        self->report_system_failed("output device " + self->system_server.default_sink + " has no monitor to record from");
                        return;
                    }
                    Stream& stream = self->streams.emplace_back();
                    stream.owner = self;
                    stream.format = self->system_sink.format;
                    stream.on_buffer = self->system.on_buffer;
                    const AudioFormat device_format = stream.format;
                    stream.on_ready = [self, device_format] { self->report_system_started(device_format); };
                    stream.on_failed_start = [self](const std::string& error) { self->report_system_failed(error); };
                    stream.on_stopped = self->system.on_stopped;
                    // The monitor is named explicitly and must not be moved: if the output device
                    // goes away, a moved stream could end up recording a microphone as system audio.
                    if (!connect_record(stream, "Lumenfold system audio", self->system_sink.monitor_source.c_str(), PA_STREAM_DONT_MOVE)) {
                        stream.on_failed_start = nullptr;
                        stream.on_stopped = nullptr;
                        self->report_system_failed(self->context_error());
                    }
                },
                self);
            if (next)
                pa_operation_unref(next);
            else
                self->report_system_failed(self->context_error());
        },
        state.get());
    if (op)
        pa_operation_unref(op);
    else
        state->report_system_failed(state->context_error());
    pa_threaded_mainloop_unlock(state->loop);
}

}
