// The desktop's accessibility interface, as the caret lookup needs it: the trust check, the
// application the user works in (by the desktop's focus and by its window stack), accessible elements
// of other applications with the few attributes the lookup reads, and the desktop's accessibility
// settings. Element calls reach into other processes and may block: the caret lookup makes them on its
// own worker thread only, one lookup at a time. trusted(), request_trust() and open_settings() are safe
// from any thread.
//
// Where the desktop has no counterpart of a request (text-marker ranges on AT-SPI, for example) the
// implementation answers "not available" (nullopt, an empty list, no element), exactly as for an
// attribute the element does not support, so the lookup falls through to its next route.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A rectangle in global screen points, origin at the top left of the primary monitor, y downwards.
struct AxRect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
};

// A selected range in the element's own offset units (offset_units()).
struct AxRange {
    std::int64_t location { 0 };
    std::int64_t length { 0 };
};

enum class OffsetUnits {
    Utf16, // offsets count UTF-16 code units
    Characters, // offsets count Unicode scalar values
};

// One accessible object of another application. Holding it keeps whatever the implementation needs to
// reach the object; dropping it releases that. Only the implementation that made it may read it.
class AxElement {
public:
    virtual ~AxElement() = default;
};
using AxElementPtr = std::shared_ptr<AxElement>;

// The process id of an application element: the id (0 when unknown) and the error code of the query
// (0 on success).
struct AxPid {
    std::int32_t pid { 0 };
    std::int32_t error { 0 };
};

// An application as the desktop names it: a reverse-DNS identifier (may be empty) and a display name.
struct RunningApp {
    std::string id;
    std::string name;
};

// One on-screen window, front to back; layer 0 holds ordinary application windows.
struct ScreenWindow {
    std::int32_t pid { 0 };
    std::int32_t layer { 0 };
    AxRect bounds;
};

// The three lists of children an element may give; AT-SPI has only the first.
enum class AxChildList { Children, Contents, NavigationOrder };

// The outcome of a bounds request on the element's selected text-marker range.
struct MarkerBounds {
    bool has_range { false }; // the element gave a text-marker range at all
    std::int32_t error { 0 }; // the bounds request's error code; 0 on success
    std::optional<AxRect> rect; // the bounds, when the request gave a readable rectangle
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may read other applications' accessible elements. Never prompts.
    virtual bool trusted() = 0;
    // Asks for that permission where the desktop has a way to: a prompt, or a switch this process may
    // turn on itself. The trust state.
    virtual bool request_trust() = 0;
    // Whether request_trust() turned the desktop's accessibility switch on in this process.
    virtual bool switched_on() { return false; }
    // Opens the desktop's accessibility settings, when a known settings program is installed; does not
    // wait for it and ignores a failure to start it.
    virtual void open_settings() = 0;

    // The application the desktop considers frontmost: its process id, and its identifier ("" unknown).
    virtual std::optional<std::int32_t> frontmost_pid() = 0;
    virtual std::string frontmost_app_id() = 0;
    // The running application with this process id, nullopt when there is none.
    virtual std::optional<RunningApp> running_app(std::int32_t pid) = 0;
    // A second source of an application's names, for when running_app() has no identifier; empty
    // texts when it knows nothing.
    virtual RunningApp app_names_fallback(std::int32_t pid) = 0;
    // The on-screen windows, front to back, at most limit of them; desktop elements left out.
    virtual std::vector<ScreenWindow> on_screen_windows(std::size_t limit) = 0;

    // Elements. Null or nullopt means missing or not available.
    virtual AxElementPtr system_wide() = 0;
    virtual AxElementPtr application(std::int32_t pid) = 0;
    virtual AxElementPtr focused_application(AxElementPtr const& system) = 0;
    virtual AxPid pid_of(AxElementPtr const& app) = 0;
    // Asks the application to come to the front; the outcome is not reported.
    virtual void set_frontmost(AxElementPtr const& app) = 0;
    // Asks the application to expose its full accessibility tree; never undone, outcome not reported.
    virtual void enable_full_tree(AxElementPtr const& app) = 0;
    // The longest a call on this element may block before it counts as failed.
    virtual void set_timeout(AxElementPtr const& element, double seconds) = 0;

    virtual OffsetUnits offset_units() const = 0;
    virtual AxElementPtr focused_element(AxElementPtr const& element) = 0;
    virtual std::optional<AxRange> selected_range(AxElementPtr const& element) = 0;
    virtual std::optional<AxRect> bounds_for_range(AxElementPtr const& element, AxRange range) = 0;
    virtual bool has_marker_range(AxElementPtr const& element) = 0;
    virtual MarkerBounds marker_bounds(AxElementPtr const& element) = 0;
    virtual std::optional<std::string> role(AxElementPtr const& element) = 0;
    // The names of what the element supports, in its own order; empty when it cannot say.
    virtual std::vector<std::string> attribute_names(AxElementPtr const& element) = 0;
    virtual std::optional<std::string> window_title(AxElementPtr const& element) = 0;
    // The size of the element's font at the caret in points; nullopt without a font.
    virtual std::optional<double> font_size(AxElementPtr const& element) = 0;
    // Whether the element holds protected text (a password field): its text is never read.
    virtual bool protected_text(AxElementPtr const& element) = 0;
    // The element's whole text; nullopt when missing, unreadable or protected.
    virtual std::optional<std::string> text(AxElementPtr const& element) = 0;
    virtual AxElementPtr parent(AxElementPtr const& element) = 0;
    virtual std::vector<AxElementPtr> children(AxElementPtr const& element, AxChildList list, std::size_t limit) = 0;
};

}
