// The fake relay: a scriptable stand-in for the model and speech relay and for the scoring service, served
// on 127.0.0.1 over plain HTTP and plain WebSocket. Tests start it in-process, script its replies, faults
// and transcripts, and inspect every request and WebSocket frame it received; the lumenfold-fake-relay
// executable wraps the same server for end-to-end runs and for running the app without any account.
// The server runs on its own io_context thread; every public method is thread-safe and may be called
// from any thread while it runs. It is a test peer: no TLS, loopback only, nothing persisted.
#pragma once

#include <nlohmann/json.hpp>

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_relay {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------------
// Scripts. Every reply struct has a `match` member: a reply with a non-empty match is used for a request
// whose body contains that text (first match wins); replies without a match are used in arrival order,
// the last one repeating. With nothing scripted the built-in default reply (a default-constructed struct)
// is used. Designated initializers must follow the member order below.
// ---------------------------------------------------------------------------------------------------

// How the stream of a streamed chat completion ends early. Counts are delta chunks (reasoning and
// content) already sent.
enum class StreamFault {
    None,
    Hang, // stop sending after `fault_after` chunks and keep the connection open until the client leaves
    Drop, // close the connection after `fault_after` chunks without ending the chunked body
};

// One scripted reply of POST /api/llm, chosen by the request's "lane" (see FakeRelay::script_llm).
struct LlmReply {
    std::string match;
    // The answer text. It is cut after every space into tokens; `tokens_per_chunk` tokens make one
    // streamed delta.
    std::string text { "This answer comes from the local fake relay; no model is connected." };
    // Optional reasoning text, streamed as delta.reasoning before the content (message.reasoning when
    // not streamed).
    std::string reasoning;
    int tokens_per_chunk { 2 };
    int headers_delay_ms { 0 };     // before the status line and headers
    int first_chunk_delay_ms { 0 }; // after the headers, before the first chunk
    int chunk_delay_ms { 15 };      // between chunks
    // The "usage" member; unset means computed (prompt_tokens = body bytes / 4, completion_tokens =
    // token count, cost from both), Json(nullptr) leaves "usage" out, an object is sent verbatim.
    std::optional<Json> usage;
    std::string finish_reason { "stop" };
    // A non-2xx status replies with `body` (default: a JSON object with "message") instead of a
    // completion, streamed or not; a 2xx reply that is not streamed is `body` when it is set.
    int status { 200 };
    std::optional<std::string> body;
    // A streamed reply sends {"error": error} after `error_after` delta chunks and ends the body
    // without usage or [DONE].
    std::optional<Json> error;
    int error_after { 0 };
    StreamFault fault { StreamFault::None };
    int fault_after { 0 };
    bool send_done { true }; // the closing "data: [DONE]"
    // Raw text written before the first chunk (comments such as ": keep-alive\n\n", "event:" lines).
    std::vector<std::string> preamble;
    // When not empty, the whole streamed body: these pieces are written verbatim, one per chunk, with
    // the chunk delay between them; text, usage and [DONE] are then not sent.
    std::vector<std::string> raw;
    // A non-streamed reply closes the connection without any reply.
    bool drop { false };
};

// POST /api/gate. Reply {"score": score} or, with answers_form, {"answers": {"keep": {"noul": score}}};
// a null score leaves the member out. `body` replaces the whole reply.
struct GateReply {
    std::string match;
    Json score = 0.9;
    bool answers_form { false };
    int status { 200 };
    std::optional<std::string> body;
    int delay_ms { 0 };
    bool drop { false };
};

// POST /api/diag. Reply {"id": id}; an empty id becomes "report-<n>".
struct DiagReply {
    std::string match;
    std::string id;
    int status { 200 };
    std::optional<std::string> body;
    int delay_ms { 0 };
    bool drop { false };
    // Send the status, the headers and the first half of the body, then nothing more until the client
    // leaves.
    bool stall_body { false };
};

// POST <scoring base>/v1/systemone. Reply {"answers": {gate: {"noul": score}}, "model": ...} for every
// gate the request asked about. `scores` maps gate names to the value sent as "noul" (any JSON, so
// strings and out-of-range numbers can be tested; null leaves the gate out); gates not named get a
// fixed default.
struct ScoringReply {
    std::string match;
    Json scores = Json::object();
    int status { 200 };
    std::optional<std::string> body;
    int delay_ms { 0 };
    bool drop { false };
};

// One scripted message of the speech stream. Audio-timed items fire once the connection has received
// more than `at` seconds of audio (bytes / 32000); items with `after_ms` fire that long after the
// connection opened instead, whatever the audio.
struct SttItem {
    enum class Type {
        Results,
        UtteranceEnd,
        Metadata,
        Error,
        Close, // a close frame with `code` and `reason`
        Drop,  // the TCP connection is closed without a close frame
        Raw,   // `raw` sent verbatim as a text message (or binary with `binary`)
    };
    double at { 0.0 };
    Type type { Type::Results };
    std::string text;
    bool is_final { false };
    bool speech_final { false };
    std::optional<double> start;    // default: the end of the previous final result
    std::optional<double> duration; // default: at - start
    double confidence { 0.98 };
    std::string description; // Error
    int code { 1000 };       // Close
    std::string reason;      // Close
    std::string raw;         // Raw
    bool binary { false };   // Raw
    std::optional<int> after_ms;
    // Close: when set, the close frame goes out once the relay has read the client's next frame, and the
    // relay then reads nothing for this long before it finishes the close handshake, so the client's
    // side of the close waits meanwhile (a relay slow to let a connection go).
    int hold_ms { 0 };
};

// What the relay does with "Finalize": deliver the utterance in progress (the next final result when
// the last one sent was interim, else an empty final result), every remaining item, or nothing.
enum class FinalizePolicy { Pending, All, Ignore };
// What the relay does with "CloseStream": Metadata then a normal close, a close alone, nothing, or a
// dropped connection.
enum class CloseStreamPolicy { Metadata, Close, Ignore, Drop };

// A sustained flood of recognition results on one speech connection, as a misbehaving service sends
// them: `per_second` results, interim but for every `final_every`-th (0: none final), from `after_ms`
// after the connection opened for `for_ms` (0: until it ends). Each result's transcript is `text` and
// a running number, so no two are alike. A client that reads slower than the rate gets them as fast as
// it reads: the relay queues only a few, and it counts them (SttConnection::flood_sent) instead of
// recording each, so a flood of hours costs it no memory.
struct SttFlood {
    double per_second { 0 };
    int after_ms { 0 };
    int for_ms { 0 };
    std::string text { "and then we moved the billing service" };
    int final_every { 0 };
};

// Options of one speech connection (FakeRelay::script_stt_options_sequence: one per connection, the last
// one repeating).
struct SttOptions {
    int handshake_delay_ms { 0 };
    // A non-zero status refuses the upgrade with this HTTP status and body.
    int reject_status { 0 };
    std::string reject_body;
    // Open but never sends anything (no results, no Metadata, no close); drop_after_bytes still applies.
    bool silent { false };
    // Closes the TCP connection without a close frame once this much audio has arrived.
    std::optional<std::size_t> drop_after_bytes;
    // Reads nothing after the handshake: the client's audio and its close frame stay in the socket, so
    // a client that closes waits out its own limit, as with a relay that is slow to close. Scripted
    // `after_ms` items still go out; the connection ends when the relay cuts it (a scripted Drop,
    // set_down) or stops.
    bool deaf { false };
    FinalizePolicy finalize { FinalizePolicy::Pending };
    // The relay answers "Finalize" this long after it read it, and reads nothing meanwhile: what the
    // client sends after it (CloseStream, its close) waits in the socket (a relay slow to finalize).
    int finalize_delay_ms { 0 };
    CloseStreamPolicy close_stream { CloseStreamPolicy::Metadata };
    // When set, these items replace the script's "stt" list for this connection.
    std::optional<std::vector<SttItem>> items;
    std::optional<SttFlood> flood;
};

// A whole script, as read from a script file (see Script::parse).
struct Script {
    std::vector<SttItem> stt;
    std::vector<SttOptions> stt_options;
    std::map<std::string, std::vector<LlmReply>> llm; // by lane; "*" for any lane
    std::vector<GateReply> gate;
    std::vector<DiagReply> diag;
    std::vector<ScoringReply> scoring;

    // Reads the JSON script format; unknown keys are ignored, a mistyped value fails with its path.
    static boost::system::result<Script, std::string> parse(Json const& script);
    static boost::system::result<Script, std::string> load(std::string const& path);
};

// ---------------------------------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------------------------------

struct RecordedRequest {
    std::uint64_t seq { 0 };  // 1-based, over all requests and upgrades
    std::string endpoint;     // "llm", "gate", "diag", "scoring", "stt" or "other"
    std::string method;
    std::string target;       // as sent, with the query
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;
    Clock::time_point at;     // arrival of the whole request
    std::int64_t at_ms { 0 }; // milliseconds since the relay started
    std::string lane;         // "lane" of an llm body
    bool stream { false };    // "stream" of an llm body
    int status { 0 };         // reply status once the headers are sent (0 before, or dropped)
    // Streamed llm replies: when each delta chunk (reasoning or content) was handed to the socket, in
    // order. Timing only, in-process only.
    std::vector<Clock::time_point> deltas_at;

    std::optional<std::string> header(std::string_view name) const; // case-insensitive
    Json json() const;                                               // the body, null when not JSON
    std::string query() const;                                       // after "?", or empty
};

struct WsFrame {
    enum class Kind { Binary, Text, Close };
    Kind kind { Kind::Binary };
    std::string data; // bytes, text, or the close reason (binary data empty past the audio record limit)
    std::size_t size { 0 }; // bytes of the frame as received or sent
    int close_code { 0 };
    // Received frames: the connection's audio total after this frame. Sent frames: the audio received
    // when the relay decided to send it (so a test can check what audio time a result fired at).
    std::size_t audio_bytes { 0 };
    Clock::time_point at;
    std::int64_t at_ms { 0 };
};

struct SttConnection {
    std::uint64_t index { 0 }; // 0-based over all upgrade requests, refused ones included
    RecordedRequest upgrade;
    bool accepted { false };
    std::vector<WsFrame> received; // what the client sent, in order
    std::vector<WsFrame> sent;     // what the relay sent, in order
    std::size_t audio_bytes { 0 };
    std::uint64_t flood_sent { 0 }; // results of the flood written to the socket (not in `sent`)
    bool ended { false };

    std::string audio() const;       // all binary frames joined
    std::vector<std::string> text_types() const; // "type" of every text frame received
};

// ---------------------------------------------------------------------------------------------------
// The server.
// ---------------------------------------------------------------------------------------------------

// A loopback port where nothing listens: a socket bound but never listening, so connecting is refused
// for as long as this object lives (no other process can take the port meanwhile).
class RefusingPort {
public:
    static boost::system::result<RefusingPort> create();
    RefusingPort(RefusingPort&&) noexcept;
    RefusingPort& operator=(RefusingPort&&) noexcept;
    ~RefusingPort();
    std::uint16_t port() const { return m_port; }
    std::string base_url() const;

private:
    RefusingPort(int fd, std::uint16_t port)
        : m_fd(fd)
        , m_port(port)
    {
    }
    int m_fd { -1 };
    std::uint16_t m_port { 0 };
};

class FakeRelay {
public:
    struct Options {
        std::uint16_t port { 0 };                // 0: an ephemeral port
        std::string token { "test-token" };     // relay bearer token; empty accepts any bearer token
        std::string scoring_key { "scoring-key" }; // scoring service bearer key; empty accepts any
        std::function<void(std::string const&)> log; // one line per request, never with headers
        // Audio data kept in the records, over all connections; later binary frames are recorded with
        // their size but empty data. Bounds the memory of long demo runs.
        std::size_t audio_record_limit { static_cast<std::size_t>(-1) };
    };

    // Binds 127.0.0.1 and starts serving on a thread of its own.
    static boost::system::result<std::unique_ptr<FakeRelay>> create(Options options);
    static boost::system::result<std::unique_ptr<FakeRelay>> create() { return create(Options {}); }
    ~FakeRelay();
    FakeRelay(FakeRelay const&) = delete;
    FakeRelay& operator=(FakeRelay const&) = delete;

    // Stops serving: open connections are cut, pending delays abandoned. Called by the destructor.
    void stop();

    // An outage and its end, on the same port. While down the port refuses connections (it stays bound
    // to the relay, but nothing listens), and going down cuts every open speech connection without a
    // close frame; coming back up listens again. Returns once the change is made; false when the port
    // could not be taken back.
    bool set_down(bool down);
    // Cuts speech connection `index` (as counted in stt_connections) without a close frame, if it is
    // still open; returns once done.
    void cut_stt(std::size_t index);

    std::uint16_t port() const;
    std::string base_url() const;   // "http://127.0.0.1:<port>": the relay base and the scoring base
    std::string token() const;
    std::string scoring_key() const;

    // Scripting; each call replaces the earlier script of that section and takes effect from the next
    // request (or connection) on.
    void load_script(Script script);
    // `lane` is the body's "lane", or "*" for any lane without a script of its own.
    void script_llm(std::string const& lane, LlmReply reply) { script_llm_sequence(lane, { std::move(reply) }); }
    void script_llm_sequence(std::string const& lane, std::vector<LlmReply> replies);
    void script_gate(std::vector<GateReply> replies);
    void script_diag(std::vector<DiagReply> replies);
    void script_scoring(std::vector<ScoringReply> replies);
    void script_stt(std::vector<SttItem> items);
    void script_stt_options(SttOptions options) { script_stt_options_sequence({ std::move(options) }); }
    void script_stt_options_sequence(std::vector<SttOptions> per_connection);

    // Inspection: copies taken under the lock. The same records are served as JSON to other processes
    // at GET /_fake/records, and connection N's audio at GET /_fake/stt/N/audio (both need the relay
    // token); neither request is recorded.
    Json records_json() const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view endpoint) const;
    std::vector<SttConnection> stt_connections() const;
    std::size_t audio_bytes() const; // over all speech connections
    // TCP connections accepted since the relay started (not reset by clear_records), so a test can tell
    // a reused keep-alive connection from a new one.
    std::uint64_t connections_accepted() const;
    void clear_records();

    // Waits with a deadline; each returns false when the deadline passed first.
    bool wait_until(std::function<bool(FakeRelay const&)> const& done, std::chrono::milliseconds limit) const;
    bool wait_requests(std::size_t count, std::string_view endpoint, std::chrono::milliseconds limit) const;
    bool wait_stt_connections(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_audio_bytes(std::size_t count, std::chrono::milliseconds limit) const;
    // A text frame whose JSON "type" is `type` (e.g. "Finalize") on any speech connection.
    bool wait_text_frame(std::string_view type, std::chrono::milliseconds limit) const;
    // Connection `index` has ended (closed by either side or dropped).
    bool wait_stt_ended(std::size_t index, std::chrono::milliseconds limit) const;
    // The relay has sent at least `count` messages on connection `index`.
    bool wait_stt_sent(std::size_t index, std::size_t count, std::chrono::milliseconds limit) const;
    // The flood has written at least `count` results on connection `index`.
    bool wait_flood_sent(std::size_t index, std::uint64_t count, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    explicit FakeRelay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}
