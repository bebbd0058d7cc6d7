// The pointer: where it is, and a global monitor that reports its movement anywhere on the screen,
// whichever application has the focus. location() may be called from any thread; the monitor's
// handler runs on the main thread, like the shell's own callbacks.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

using util::Result;

// Logical points in the shell's global coordinates (origin at the primary monitor's top left).
struct Point {
    double x { 0 };
    double y { 0 };
};

using MonitorId = std::uint64_t;

class Pointer {
public:
    virtual ~Pointer() = default;

    // Where the pointer is now; nullopt when it cannot be read or a coordinate is not finite. May answer
    // from a recent reading while no movement was reported, which is enough to follow the hand.
    virtual std::optional<Point> location() = 0;
    // The same, always read anew: a pointer moved by another program (a warp) reports no movement, and
    // a window placed at the pointer must not go where it was.
    virtual std::optional<Point> fresh_location() = 0;

    // Calls the handler on the main thread for each movement (or drag) of the pointer.
    virtual Result<MonitorId> add_global_monitor(std::function<void()> handler) = 0;
    // Stops a monitor; after it returns the handler is not called again. Any thread.
    virtual void remove_global_monitor(MonitorId id) = 0;
};

}
