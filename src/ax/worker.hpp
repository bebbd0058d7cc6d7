// The accessibility worker: one thread, "lumenfold-ax", makes every accessibility call of the caret
// lookup, because those calls reach into other processes and can block for long. Other threads ask it
// for a snapshot with caret_snapshot(), which queues a request and waits at most 350 ms (or the
// caller's own limit) for its own reply; at most two requests wait, a further one is refused at once.
// The thread starts with the first request and then serves requests one at a time, in order, for the
// life of the process.
// caret_snapshot() blocks: call it from the blocking pool or a plain thread, never the main thread.
#pragma once

#include "core/timings.hpp"
#include "platform/ax.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

namespace ax {

inline constexpr std::size_t k_queue_room = 2;
inline constexpr auto k_reply_wait = Timing {}.reply_wait;
inline constexpr std::size_t k_worker_stack = 512 * 1024;

inline constexpr char k_unavailable[] = "AX worker unavailable";
inline constexpr char k_exceeded[] = "AX call exceeded 300 ms";
inline constexpr char k_panic[] = "AX worker panic";

// One worker thread and its request queue. The product has one (ax_sender()); tests make their own
// with a scripted lookup. Destroying one closes its queue and joins the thread after the lookup in hand.
class Worker {
public:
    using Lookup = std::function<CaretSnapshot(bool with_text)>;

    struct Options {
        std::string thread_name = "lumenfold-ax";
        std::size_t stack_bytes = k_worker_stack;
        std::chrono::milliseconds reply_wait = k_reply_wait;
        // Pretend the thread cannot be created (tests of the failed start).
        bool fail_start = false;
    };

    Worker(Lookup lookup, Options options);
    ~Worker();
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

    // Queues one request and waits for its reply, as long as the options say or `wait`; a failure
    // snapshot on refusal or time-out.
    CaretSnapshot request(bool with_text);
    CaretSnapshot request(bool with_text, std::chrono::milliseconds wait);
    bool running() const { return m_started; }

private:
    struct Reply {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<CaretSnapshot> snapshot;
    };
    struct Request {
        std::shared_ptr<Reply> reply;
        bool with_text { false };
    };

    static void* thread_main(void* self);
    void serve();

    Lookup m_lookup;
    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Request> m_queue;
    bool m_closed { false };
    bool m_started { false };
    pthread_t m_thread {};
};

// The process-wide worker, made and started on first use (once, however many threads ask at once).
Worker& ax_sender();

// One caret snapshot from the process-wide worker; blocks at most about `wait`. Never fails.
CaretSnapshot caret_snapshot(bool with_text, std::chrono::milliseconds wait = k_reply_wait);

// Asks for the accessibility permission where the desktop can (a prompt, or the desktop's switch for
// assistive technologies turned on), at most once per process; later calls only check. The trust state.
bool prompt_trust();

// Whether the one request of prompt_trust() turned the desktop's accessibility switch on.
bool switched_on();

// The pointer position in the caret's coordinates; nullopt when unknown or not finite.
std::optional<std::pair<double, double>> pointer_location();

}
