#include "pulse.hpp"

#include "info.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <sched.h>

#include <algorithm>
#include <list>
#include <optional>
#include <set>
#include <utility>

namespace helper::pulse {

namespace {

// Each delivery costs a wake-up of the client thread, which, far more than the conversion, is what
// the helper spends its CPU time on. Buffers of 100 ms keep that near ten a second per stream for a
// delay the speech pipeline does not notice, well inside the reader's 5 s stall limit.
constexpr std::uint32_t fragment_ms = 100;

enum class Kind { Mic, Output };

struct Stream {
    Client::State* owner = nullptr;
    pa_stream* stream = nullptr;
    Kind kind = Kind::Mic;
    std::uint64_t id = 0;
    std::string source;
    AudioFormat format {};
    bool ready = false;
    bool ended = false;
    std::string error;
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
};

// One reading of the server: four queries sent together, answered in any order.
struct Reading {
    devices::ServerState state;
    int pending = 0;
    bool failed = false;
};

}

struct Client::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool timed_out = false;
    // The list keeps the streams' addresses stable for their callbacks.
    std::list<Stream> streams;
    std::uint64_t last_id = 0;

    devices::Wants wants;
    FollowHandlers handlers;
    // Sources whose stream failed while the source stayed; see `devices::choose`.
    std::set<std::string> refused;
    std::string mic_error;
    std::string output_error;

    pa_time_event* reading_timer = nullptr;
    bool reading_running = false;
    bool read_again = false;
    Reading reading;

    bool first_recorded = false;
    std::string first_error;
    Recorded last_recorded;
    bool connection_lost = false;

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

    std::string failure_text() const
    {
        if (timed_out)
            return "the sound server did not answer within 5 s";
        return context_error();
    }

    void schedule_reading(std::chrono::milliseconds delay);
    void start_reading();
    void finish_reading();
    // One query of a reading is over (its last row, its answer or its failure).
    void answered(bool ok)
    {
        if (!ok)
            reading.failed = true;
        if (--reading.pending == 0)
            finish_reading();
    }
    void apply(const devices::ServerState& server);
    void open(Kind kind, const devices::Recording& recording);
    void close(std::list<Stream>::iterator stream);
    void report_if_settled();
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

// One answer of a lookup by name: the device, fit to record from or not, or the end of the answers.
void note_device(void* userdata, bool listed, bool fit, int eol)
{
    auto* out = static_cast<DeviceInfo*>(userdata);
    if (listed) {
        out->found = out->found || fit;
        return;
    }
    if (eol != 0) {
        out->done = true;
        if (out->loop)
            pa_threaded_mainloop_signal(out->loop, 0);
    }
}

void on_source_found(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    // A sink's monitor is what the computer plays, not a microphone, though a server without an input
    // device offers it as the default source.
    note_device(userdata, info != nullptr, info && info->monitor_of_sink == PA_INVALID_INDEX, eol);
}

// A sink counts as an output to record only with a monitor to record it from.
void on_output_found(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    note_device(userdata, info != nullptr, info && info->monitor_source_name && *info->monitor_source_name, eol);
}

void on_stream_read(pa_stream* s, std::size_t, void* userdata)
{
    auto* stream = static_cast<Stream*>(userdata);
    const FollowHandlers& handlers = stream->owner->handlers;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (no data, some length) is audio the server lost; there is nothing to convert.
        if (data) {
            const std::span<const float> samples(static_cast<const float*>(data), bytes / sizeof(float));
            if (stream->kind == Kind::Mic)
                handlers.on_mic_buffer(samples, stream->format);
            else
                handlers.on_output_buffer(stream->id, samples, stream->format);
        }
        pa_stream_drop(s);
    }
}

void on_stream_state(pa_stream* s, void* userdata)
{
    auto* stream = static_cast<Stream*>(userdata);
    Client::State* owner = stream->owner;
    switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
        if (!stream->ready && !stream->ended) {
            stream->ready = true;
            owner->report_if_settled();
        }
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        if (!stream->ended) {
            stream->ended = true;
            stream->error = owner->context_error();
            // A dead connection ends every stream; that is reported once, as the connection's end.
            if (owner->context_alive())
                owner->schedule_reading(std::chrono::milliseconds(0));
        }
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(owner->loop, 0);
}

std::optional<std::uint32_t> module_of(std::uint32_t owner_module)
{
    if (owner_module == PA_INVALID_INDEX)
        return std::nullopt;
    return owner_module;
}

std::string property(pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

}

void Client::State::schedule_reading(std::chrono::milliseconds delay)
{
    if (reading_running) {
        read_again = true;
        return;
    }
    if (reading_timer)
        return;
    reading_timer = pa_context_rttime_new(
        context, pa_rtclock_now() + std::chrono::microseconds(delay).count(),
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            api->time_free(event);
            self->reading_timer = nullptr;
            self->start_reading();
        },
        this);
    if (!reading_timer)
        start_reading();
}

void Client::State::start_reading()
{
    reading_running = true;
    read_again = false;
    reading = {};
    reading.pending = 4;

    // Every answer, the last row of a list or a failure, counts down the queries still out.
    auto sent = [this](pa_operation* op) {
        if (op) {
            pa_operation_unref(op);
            return;
        }
        answered(false);
    };

    sent(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            if (info) {
                self->reading.state.default_sink = info->default_sink_name ? info->default_sink_name : "";
                self->reading.state.default_source = info->default_source_name ? info->default_source_name : "";
            }
            self->answered(info != nullptr);
        },
        this));
    sent(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            if (info) {
                self->reading.state.sinks.push_back(devices::Sink { info->index, info->name ? info->name : "",
                    info->monitor_source_name ? info->monitor_source_name : "",
                    AudioFormat { info->sample_spec.rate, info->sample_spec.channels }, module_of(info->owner_module) });
                return;
            }
            self->answered(eol >= 0);
        },
        this));
    sent(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            if (info) {
                self->reading.state.sources.push_back(devices::Source { info->name ? info->name : "",
                    AudioFormat { info->sample_spec.rate, info->sample_spec.channels }, info->monitor_of_sink != PA_INVALID_INDEX,
                    property(info->proplist, "device.master_device") });
                return;
            }
            self->answered(eol >= 0);
        },
        this));
    sent(pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* self = static_cast<State*>(userdata);
            if (info) {
                self->reading.state.playbacks.push_back(devices::Playback { info->sink, info->corked != 0, module_of(info->owner_module) });
                return;
            }
            self->answered(eol >= 0);
        },
        this));
}

void Client::State::finish_reading()
{
    reading_running = false;
    if (!context_alive())
        return;
    if (reading.failed) {
        if (!first_recorded) {
            first_error = context_error();
            pa_threaded_mainloop_signal(loop, 0);
            return;
        }
        // A later change reads again; what runs now goes on meanwhile.
        if (read_again)
            schedule_reading(settle_delay);
        return;
    }
    apply(reading.state);
    if (read_again)
        schedule_reading(settle_delay);
    else
        report_if_settled();
}

void Client::State::open(Kind kind, const devices::Recording& recording)
{
    Stream& stream = streams.emplace_back();
    stream.owner = this;
    stream.kind = kind;
    stream.id = ++last_id;
    stream.source = recording.source;
    stream.format = recording.format;

    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = stream.format.rate;
    spec.channels = static_cast<std::uint8_t>(stream.format.channels);
    stream.stream = pa_stream_new(context, kind == Kind::Mic ? "Lumenfold microphone" : "Lumenfold system audio", &spec, nullptr);
    if (!stream.stream) {
        stream.ended = true;
        stream.error = context_error();
        return;
    }
    pa_stream_set_state_callback(stream.stream, on_stream_state, &stream);
    pa_stream_set_read_callback(stream.stream, on_stream_read, &stream);

    pa_buffer_attr attr {};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_ms * PA_USEC_PER_MSEC, &spec));
    // Never moved: when its device goes, the server would move the stream to whatever it picks,
    // which for an output's monitor can be a microphone. Following the server is done here instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream.stream, stream.source.c_str(), &attr, flags) != 0) {
        stream.ended = true;
        stream.error = context_error();
    }
}

void Client::State::close(std::list<Stream>::iterator stream)
{
    if (stream->stream) {
        pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
        if (!stream->ended)
            pa_stream_disconnect(stream->stream);
        pa_stream_unref(stream->stream);
    }
    if (stream->kind == Kind::Output && handlers.on_output_closed)
        handlers.on_output_closed(stream->id);
    streams.erase(stream);
}

void Client::State::apply(const devices::ServerState& server)
{
    auto present = [&](const std::string& source) {
        return std::any_of(server.sources.begin(), server.sources.end(), [&](const devices::Source& s) { return s.name == source; });
    };

    // Streams that ended by themselves: a device that went is simply gone; one that stayed refused us.
    for (auto it = streams.begin(); it != streams.end();) {
        auto next = std::next(it);
        if (it->ended) {
            if (present(it->source)) {
                refused.insert(it->source);
                (it->kind == Kind::Mic ? mic_error : output_error) = it->error;
            }
            close(it);
        }
        it = next;
    }
    std::erase_if(refused, [&](const std::string& source) { return !present(source); });

    const devices::Choice choice = devices::choose(server, wants, refused);

    for (auto it = streams.begin(); it != streams.end();) {
        auto next = std::next(it);
        const bool wanted = it->kind == Kind::Mic
            ? choice.mic && choice.mic->source == it->source
            : std::any_of(choice.outputs.begin(), choice.outputs.end(), [&](const devices::Recording& r) { return r.source == it->source; });
        if (!wanted)
            close(it);
        it = next;
    }
    auto open_on = [&](Kind kind, const std::string& source) {
        return std::any_of(streams.begin(), streams.end(), [&](const Stream& s) { return s.kind == kind && s.source == source; });
    };
    if (choice.mic && !open_on(Kind::Mic, choice.mic->source))
        open(Kind::Mic, *choice.mic);
    for (const devices::Recording& output : choice.outputs) {
        if (!open_on(Kind::Output, output.source))
            open(Kind::Output, output);
    }
    if (choice.outputs.empty() && output_error.empty())
        output_error = "no output device to record from";

    // A stream that could not even be set up is handled like one that failed at once.
    if (std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.ended; }))
        read_again = true;
}

void Client::State::report_if_settled()
{
    if (reading_running || reading_timer)
        return;
    if (std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return !s.ready && !s.ended; }))
        return;

    Recorded now;
    for (const Stream& s : streams) {
        if (!s.ready || s.ended)
            continue;
        if (s.kind == Kind::Mic) {
            now.mic = s.id;
            now.mic_format = s.format;
        } else {
            ++now.outputs;
        }
    }
    if (!now.mic)
        now.mic_error = mic_error;
    if (!now.outputs)
        now.output_error = output_error;
    else
        output_error.clear();
    if (now.mic)
        mic_error.clear();

    if (first_recorded && now == last_recorded)
        return;
    last_recorded = now;
    handlers.on_recorded(now);
    if (!first_recorded) {
        first_recorded = true;
        pa_threaded_mainloop_signal(loop, 0);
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
    if (state->reading_timer)
        pa_threaded_mainloop_get_api(state->loop)->time_free(state->reading_timer);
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
            if (!self->context_alive() && self->first_recorded && !std::exchange(self->connection_lost, true))
                self->handlers.on_connection_lost(self->context_error());
            pa_threaded_mainloop_signal(self->loop, 0);
        },
        state.get());

    // The server sends a block in pieces (a null source's 43 ms block and its few samples of timer
    // lateness, a sink monitor's render chunks), and a thread that preempts the server as soon as the
    // first piece is written sleeps again before the next: two wake-ups a block. A batch thread does
    // not preempt what runs when it wakes, so the server finishes the block first and one wake-up reads
    // all of it. It waits for the rest of that turn: a fraction of a millisecond behind the server, a
    // few milliseconds on a busy processor. The sound thread takes the policy from this one, which
    // gets its own back once the thread runs.
    const int policy = sched_getscheduler(0);
    sched_param param {};
    sched_getparam(0, &param);
    const sched_param batch {};
    const bool batched = policy >= 0 && sched_setscheduler(0, SCHED_BATCH, &batch) == 0;
    const int started = pa_threaded_mainloop_start(state->loop);
    if (batched)
        sched_setscheduler(0, policy, &param);
    if (started < 0)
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

namespace {

// Whether the server names a default device (`name` picks which) and `lookup` finds it fit to record.
template<typename Lookup>
bool default_device_found(Client::State& state, std::string ServerInfo::*name, Lookup lookup)
{
    pa_threaded_mainloop_lock(state.loop);
    ServerInfo server { state.loop };
    bool found = false;
    if (pa_operation* op = pa_context_get_server_info(state.context, on_server_info, &server)) {
        state.wait_locked([&] { return server.done; });
        pa_operation_unref(op);
    }
    if (server.ok && !(server.*name).empty()) {
        DeviceInfo device { state.loop };
        if (pa_operation* op = lookup(state.context, (server.*name).c_str(), &device)) {
            state.wait_locked([&] { return device.done; });
            pa_operation_unref(op);
        }
        found = device.found;
    }
    pa_threaded_mainloop_unlock(state.loop);
    return found;
}

}

bool Client::has_default_source()
{
    return default_device_found(*state, &ServerInfo::default_source, [](pa_context* context, const char* name, DeviceInfo* device) {
        return pa_context_get_source_info_by_name(context, name, on_source_found, device);
    });
}

bool Client::has_default_output()
{
    return default_device_found(*state, &ServerInfo::default_sink, [](pa_context* context, const char* name, DeviceInfo* device) {
        return pa_context_get_sink_info_by_name(context, name, on_output_found, device);
    });
}

std::string Client::follow(devices::Wants wants, FollowHandlers handlers)
{
    pa_threaded_mainloop_lock(state->loop);
    state->wants = wants;
    state->handlers = std::move(handlers);

    // The server's own change events drive every reading: nothing is polled.
    pa_context_set_subscribe_callback(
        state->context,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
            static_cast<State*>(userdata)->schedule_reading(settle_delay);
        },
        state.get());
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | (wants.outputs ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
    std::string error;
    if (pa_operation* op = pa_context_subscribe(state->context, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
        state->start_reading();
        if (!state->wait_locked([&] { return state->first_recorded || !state->first_error.empty(); }))
            error = state->failure_text();
        else if (!state->first_recorded)
            error = state->first_error;
    } else {
        error = state->context_error();
    }
    pa_threaded_mainloop_unlock(state->loop);
    return error;
}

}
