/*
 * Implements the shared part of the shell: typed reading of a page call's arguments with errors
 * naming the key and command, parsing of raw bridge text into id, command and args, shortcut text
 * parsing and printing, and the Shell base class. Each emitted payload is serialized once,
 * recorded through emitted_impl, and handed to deliver_impl only for windows whose page subscribed
 * through builtin:listen. Coalesced events are buffered per name and flushed by a closure posted
 * to the main thread, and they wait while any target page is busy. Page calls try the builtin
 * operations first, then the installed handler. Shortcut registration is forwarded to the main
 * thread.
 */
#include "shell/shell.hpp"

#include "base/util.hpp"

#include <cstdint>

namespace shell {

namespace {

// Describes a value for a type error. Scalars show their value: true gives "boolean `true`" and 5
// gives "integer `5`". Strings are dumped with their quotes, and invalid UTF-8 is replaced so the
// dump cannot throw. Arrays and maps are named without their contents.
std::string type_name(json const& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
        return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case json::value_t::array:
        return "a sequence";
    case json::value_t::object:
        return "a map";
    default:
        return "a value";
    }
}

// Every argument failure ends here. handle_builtin and handle_invoke catch the ArgError and reject
// the call with this text.
[[noreturn]] void refuse(Invoke const& call, std::string const& key, std::string const& why)
{
    throw ArgError("invalid args `" + key + "` for command `" + call.name() + "`: " + why);
}

// An explicit null comes back as a pointer, not nullptr, so arg<json> can accept it while the
// typed readers treat it as missing. Args that are not an object count as having no keys.
json const* lookup(Invoke const& call, std::string const& key)
{
    auto const& args = call.args();
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(Invoke const& call, std::string const& key, json const& v, char const* expected)
{
    refuse(call, key, "invalid type: " + type_name(v) + ", expected " + expected);
}

// Checks the JSON type before get<> so that a mismatch becomes an ArgError with a readable message
// rather than a library exception. Any other T is refused at compile time.
template<class T>
T convert(Invoke const& call, std::string const& key, json const& v)
{
    auto wrong = [&](char const* expected) { wrong_type(call, key, v, expected); };
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string())
            wrong("a string");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean())
            wrong("a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (v.is_number_unsigned())
            return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            return std::uint64_t(v.get<std::int64_t>());
        wrong("u64");
        // Never reached, since wrong_type throws; it gives this branch a return value.
        return 0;
    } else if constexpr (std::is_same_v<T, double>) {
        // Any number counts, including integers: 3 gives 3.0.
        if (!v.is_number())
            wrong("f64");
        return v.get<double>();
    } else {
        static_assert(sizeof(T) == 0, "unsupported argument type");
    }
}

}

// A required argument: for typed T, a missing key and a null value both fail with "missing
// required key". For json only absence fails, since null is itself a valid value.
template<class T>
T arg(Invoke const& call, std::string const& key)
{
    json const* v = lookup(call, key);
    if constexpr (std::is_same_v<T, json>) {
        // "any JSON" arguments accept null, but the key must be there.
        if (!v)
            refuse(call, key, "command " + call.name() + " missing required key " + key);
        return *v;
    } else {
        if (!v || v->is_null())
            refuse(call, key, "command " + call.name() + " missing required key " + key);
        return convert<T>(call, key, *v);
    }
}

// An absent key or a null gives nullopt, but a present value of the wrong type still throws.
template<class T>
std::optional<T> opt_arg(Invoke const& call, std::string const& key)
{
    json const* v = lookup(call, key);
    if (!v || v->is_null())
        return std::nullopt;
    return convert<T>(call, key, *v);
}

// Explicit instantiations let other translation units call arg and opt_arg with these types; any
// other type has no definition to link against.
template std::string arg<std::string>(Invoke const&, std::string const&);
template bool arg<bool>(Invoke const&, std::string const&);
template std::uint64_t arg<std::uint64_t>(Invoke const&, std::string const&);
template double arg<double>(Invoke const&, std::string const&);
template json arg<json>(Invoke const&, std::string const&);
template std::optional<std::string> opt_arg<std::string>(Invoke const&, std::string const&);
template std::optional<bool> opt_arg<bool>(Invoke const&, std::string const&);
template std::optional<std::uint64_t> opt_arg<std::uint64_t>(Invoke const&, std::string const&);
template std::optional<double> opt_arg<double>(Invoke const&, std::string const&);
template std::optional<json> opt_arg<json>(Invoke const&, std::string const&);

// The bridge

namespace {

// The id of a message whose body will not be parsed: the digits after a leading {"id": when the text
// starts that way.
std::uint64_t leading_id(std::string_view text)
{
    constexpr std::string_view prefix = "{\"id\":";
    if (!text.starts_with(prefix))
        return 0;
    std::uint64_t id = 0;
    std::size_t i = prefix.size();
    // At most 19 digits are read, so id * 10 cannot overflow uint64. The id counts only when a ','
    // or '}' follows: {"id":42,"cmd" gives 42, while {"id":42x and {"id": 42} (space after the
    // colon) both give 0.
    for (; i < text.size() && i < prefix.size() + 19 && text[i] >= '0' && text[i] <= '9'; ++i)
        id = id * 10 + std::uint64_t(text[i] - '0');
    bool ends = i < text.size() && (text[i] == ',' || text[i] == '}');
    return ends ? id : 0;
}

}

// On a parse failure the id is still recovered from the raw text, so the error reply can name the
// request; 0 means no id. The id is set before the command check, so a "names no command" error
// still carries it. Args keep their default when they are absent or null.
BridgeMessage read_bridge_message(std::string_view text)
{
    BridgeMessage out;
    auto parsed = util::parse_json_bounded(text, { .max_bytes = k_max_bridge_message, .max_depth = 256 });
    if (!parsed) {
        out.id = leading_id(text);
        out.error = "bridge message refused: " + parsed.error().message;
        return out;
    }
    json& message = *parsed;
    if (!message.is_object()) {
        out.error = "bridge message refused: it is not a JSON object";
        return out;
    }
    auto id_it = message.find("id");
    // Non-negative integer literals parse as unsigned, so -3, 1.5, "3" and 0 are all refused here.
    if (id_it == message.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() == 0) {
        out.error = "bridge message refused: it has no positive integer id";
        return out;
    }
    out.id = id_it->get<std::uint64_t>();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
        out.error = "bridge message " + std::to_string(out.id) + " names no command";
        return out;
    }
    out.cmd = cmd->get<std::string>();
    if (auto a = message.find("args"); a != message.end() && !a->is_null())
        out.args = std::move(*a);
    return out;
}

// Shortcuts

namespace {

struct ModifierName {
    char const* name;
    Modifier modifier;
};
// The table order fixes to_string's output: Control, Alt, Shift, Super.
constexpr ModifierName k_modifiers[] = {
    { "Control", Modifier::Control },
    { "Alt", Modifier::Alt },
    { "Shift", Modifier::Shift },
    { "Super", Modifier::Super },
};

}

// Splits the text on '+'. Every part before the last must name a modifier, matched
// case-sensitively, with Ctrl and Option as aliases; the last part becomes the code verbatim.
// "Ctrl+Shift+K" gives Control|Shift with code "K". "Ctrl+" fails with no key, and a repeated
// modifier is simply ORed in again.
Result<Shortcut> Shortcut::parse(std::string const& text)
{
    Shortcut s;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            if (part.empty())
                return util::error("shortcut \"" + text + "\" has no key");
            s.code = part;
            return s;
        }
        bool known = false;
        for (auto const& m : k_modifiers) {
            if (part == m.name || (m.modifier == Modifier::Alt && part == "Option") || (m.modifier == Modifier::Control && part == "Ctrl")) {
                s.modifiers = s.modifiers | m.modifier;
                known = true;
            }
        }
        if (!known)
            return util::error("shortcut \"" + text + "\" has an unknown modifier \"" + part + "\"");
        start = plus + 1;
    }
}

// Writes each modifier under its table name in table order, so "Shift+Ctrl+a" parses and prints
// back as "Control+Shift+a".
std::string Shortcut::to_string() const
{
    std::string out;
    for (auto const& m : k_modifiers) {
        if (has(modifiers, m.modifier))
            out += std::string(m.name) + "+";
    }
    return out + code;
}

// Shell

Shell::Shell(ShellConfig config)
    : m_config(std::move(config))
    , m_main_thread(std::this_thread::get_id())
{
}

// On the main thread fn runs immediately and the result is true. Otherwise the result is
// post_impl's answer; coalesce treats false as the loop being gone.
bool Shell::run_on_main(std::function<void()> fn)
{
    if (is_main_thread()) {
        fn();
        return true;
    }
    return post_impl(std::move(fn));
}

void Shell::run_setup()
{
    if (m_setup)
        m_setup(*this);
}

// The payload is serialized once here, for both recording and delivery. The ordered_json overloads
// keep key insertion order in that text.
void Shell::emit(std::string const& event, json const& payload)
{
    deliver(std::nullopt, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Shell::emit_to(std::string const& label, std::string const& event, json const& payload)
{
    deliver(label, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Shell::emit(std::string const& event, nlohmann::ordered_json const& payload)
{
    deliver(std::nullopt, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Shell::emit_to(std::string const& label, std::string const& event, nlohmann::ordered_json const& payload)
{
    deliver(label, event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Shell::emit_coalesced(std::string const& event, json const& payload, Supersede supersede)
{
    coalesce(event, payload.dump(-1, ' ', false, json::error_handler_t::replace), supersede);
}

void Shell::emit_coalesced(std::string const& event, nlohmann::ordered_json const& payload, Supersede supersede)
{
    coalesce(event, payload.dump(-1, ' ', false, json::error_handler_t::replace), supersede);
}

// The emission is recorded at once, but pages receive it later on the main thread. A pending entry
// marked Supersede::Yes is replaced by the next one: [A(No), B(Yes)] plus C gives [A, C]. Beyond
// k_coalesced_keep entries the oldest is dropped and counted. Only the first emit since the last
// flush posts a flush, because queued stays true until flush_coalesced takes the batch.
void Shell::coalesce(std::string const& event, std::string text, Supersede supersede)
{
    emitted_impl(std::nullopt, event, text);
    bool queue = false;
    {
        std::lock_guard lock(m_coalesced_mutex);
        auto& slot = m_coalesced[event];
        if (!slot.pending.empty() && slot.pending.back().second == Supersede::Yes)
            slot.pending.pop_back();
        slot.pending.emplace_back(std::move(text), supersede);
        if (slot.pending.size() > k_coalesced_keep) {
            slot.pending.pop_front();
            m_coalesced_dropped.fetch_add(1);
        }
        queue = !std::exchange(slot.queued, true);
    }
    if (queue && !post_impl([this, event] { flush_coalesced(event); })) {
        // The event loop is gone: nothing will read the buffer again.
        std::lock_guard lock(m_coalesced_mutex);
        m_coalesced.erase(event);
    }
}

// Targets come from the subscriptions at flush time, not at emit time. If any target is busy, the
// slot is marked held and queued stays true, so later emits keep buffering without posting again
// until page_idle retries. The deliveries run outside the lock, each entry to every target in
// order; with no subscribers the batch is discarded.
void Shell::flush_coalesced(std::string const& event)
{
    auto targets = targets_of(std::nullopt, event);
    bool busy = false;
    for (auto const& label : targets)
        busy = busy || page_busy_impl(label);
    std::deque<std::pair<std::string, Supersede>> batch;
    {
        std::lock_guard lock(m_coalesced_mutex);
        auto& slot = m_coalesced[event];
        if (busy) {
            // A page still working through earlier calls would only collect more: the buffer waits,
            // and its interim lines go on being replaced, until the pages have taken everything.
            slot.held = true;
            return;
        }
        batch.swap(slot.pending);
        slot.queued = false;
        slot.held = false;
    }
    for (auto const& [text, supersede] : batch) {
        for (auto const& label : targets)
            deliver_impl(label, event, text);
    }
}

// Names are collected under the lock and flushed after it is released, because flush_coalesced
// takes the same non-recursive mutex. An event whose pages are still busy is simply held again.
void Shell::page_idle()
{
    std::vector<std::string> held;
    {
        std::lock_guard lock(m_coalesced_mutex);
        for (auto const& [event, slot] : m_coalesced) {
            if (slot.held)
                held.push_back(event);
        }
    }
    for (auto const& event : held)
        flush_coalesced(event);
}

// Every emission is recorded, even one that no page subscribed to.
void Shell::deliver(std::optional<std::string> const& only, std::string const& event, std::string const& payload_json)
{
    emitted_impl(only, event, payload_json);
    deliver_to_pages(only, event, payload_json);
}

// only narrows the result to one label. The result is a copy, so deliver_impl later runs without
// m_subscriptions_mutex held.
std::vector<std::string> Shell::targets_of(std::optional<std::string> const& only, std::string const& event) const
{
    std::vector<std::string> targets;
    std::lock_guard lock(m_subscriptions_mutex);
    for (auto const& [label, events] : m_subscriptions) {
        if ((!only || *only == label) && events.contains(event))
            targets.push_back(label);
    }
    return targets;
}

void Shell::deliver_to_pages(std::optional<std::string> const& only, std::string const& event, std::string const& payload_json)
{
    for (auto const& label : targets_of(only, event))
        deliver_impl(label, event, payload_json);
}

std::map<std::string, Shell::PageFault> Shell::page_faults() const
{
    std::lock_guard lock(m_page_faults_mutex);
    return m_page_faults;
}

// losses counts every loss. page_back only clears down, keeping what and the count; for a label
// never lost it does nothing.
void Shell::page_lost(std::string const& label, std::string const& what)
{
    std::lock_guard lock(m_page_faults_mutex);
    auto& fault = m_page_faults[label];
    fault.what = what;
    fault.down = true;
    fault.losses += 1;
}

void Shell::page_back(std::string const& label)
{
    std::lock_guard lock(m_page_faults_mutex);
    if (auto it = m_page_faults.find(label); it != m_page_faults.end())
        it->second.down = false;
}

// If the page already listens, fn runs now; otherwise it waits until builtin:listen for this label
// and event, and then runs exactly once. It always runs outside the subscription lock, so it may
// emit.
void Shell::when_subscribed(std::string const& label, std::string const& event, std::function<void()> fn)
{
    {
        std::lock_guard lock(m_subscriptions_mutex);
        auto it = m_subscriptions.find(label);
        if (it == m_subscriptions.end() || !it->second.contains(event)) {
            m_waiting[{ label, event }].push_back(std::move(fn));
            return;
        }
    }
    fn();
}

bool Shell::subscribed(std::string const& label, std::string const& event) const
{
    std::lock_guard lock(m_subscriptions_mutex);
    auto it = m_subscriptions.find(label);
    return it != m_subscriptions.end() && it->second.contains(event);
}

void Shell::forget_window(std::string const& label)
{
    std::lock_guard lock(m_subscriptions_mutex);
    m_subscriptions.erase(label);
}

// Claims every name starting with "builtin:", even when rejecting it, so these names never reach
// the app's handler. The window must be listed in builtin_windows.
bool Shell::handle_builtin(Invoke const& call)
{
    static constexpr std::string_view prefix = "builtin:";
    if (call.name().rfind(prefix, 0) != 0)
        return false;
    if (!m_config.builtin_windows.contains(call.window())) {
        call.reject(call.name() + " not allowed on window " + call.window());
        return true;
    }
    try {
        auto op = call.name().substr(prefix.size());
        if (op == "listen" || op == "unlisten") {
            auto event = arg<std::string>(call, "event");
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(m_subscriptions_mutex);
                if (op == "listen") {
                    m_subscriptions[call.window()].insert(event);
                    auto waiting = m_waiting.find({ call.window(), event });
                    if (waiting != m_waiting.end()) {
                        ready = std::move(waiting->second);
                        m_waiting.erase(waiting);
                    }
                } else {
                    m_subscriptions[call.window()].erase(event);
                }
            }
            // The page holds its handler before it asks to listen, so these reach it; running them before
            // the reply lets a caller that waits for the reply see them done.
            for (auto& fn : ready)
                fn();
            // Resolving last means the parked callbacks have already run when the page's listen
            // call completes.
            call.resolve(nullptr);
        } else if (op == "zoom") {
            // Any number is accepted as the factor, and a failure from set_zoom_impl becomes the
            // rejection text.
            auto factor = arg<double>(call, "factor");
            auto r = set_zoom_impl(call.window(), factor);
            if (r)
                call.resolve(nullptr);
            else
                call.reject(r.error().message);
        } else {
            call.reject("command " + call.name() + " not found");
        }
    } catch (ArgError const& e) {
        call.reject(e.what());
    }
    return true;
}

// The handler returns false for names it does not know. An ArgError from its argument reads
// becomes a rejection; other exceptions propagate.
void Shell::handle_invoke(Invoke const& call)
{
    if (handle_builtin(call))
        return;
    bool known = false;
    try {
        known = m_invoke_handler && m_invoke_handler(call);
    } catch (ArgError const& e) {
        call.reject(e.what());
        return;
    }
    if (!known)
        call.reject("command " + call.name() + " not found");
}

// Off the main thread it calls itself again on the main thread and waits, so an exception carried
// by the future becomes an error. grab_impl runs without the lock, and the shortcut is recorded
// only after the grab succeeds, so a failed grab leaves nothing registered.
Result<> Shell::register_shortcut(Shortcut const& shortcut, ShortcutCallback callback)
{
    if (!is_main_thread()) {
        auto answer = call_on_main([this, shortcut, callback = std::move(callback)]() mutable {
            return register_shortcut(shortcut, std::move(callback));
        });
        try {
            return answer.get();
        } catch (std::exception const& e) {
            return util::error(e.what());
        }
    }
    {
        std::lock_guard lock(m_shortcuts_mutex);
        if (m_shortcuts.contains(shortcut))
            return util::error("shortcut " + shortcut.to_string() + " is already registered");
    }
    if (auto r = grab_impl(shortcut); !r)
        return r;
    std::lock_guard lock(m_shortcuts_mutex);
    // Kept behind a shared_ptr so dispatch_shortcut can call it after releasing the lock, even if
    // it is unregistered meanwhile.
    m_shortcuts[shortcut] = std::make_shared<ShortcutCallback>(std::move(callback));
    return {};
}

// The entry is removed before ungrab_impl runs, so when the ungrab fails its error is returned but
// the shortcut is already unregistered.
Result<> Shell::unregister_shortcut(Shortcut const& shortcut)
{
    if (!is_main_thread()) {
        auto answer = call_on_main([this, shortcut] { return unregister_shortcut(shortcut); });
        try {
            return answer.get();
        } catch (std::exception const& e) {
            return util::error(e.what());
        }
    }
    {
        std::lock_guard lock(m_shortcuts_mutex);
        if (m_shortcuts.erase(shortcut) == 0)
            return util::error("shortcut " + shortcut.to_string() + " is not registered");
    }
    return ungrab_impl(shortcut);
}

bool Shell::is_registered(Shortcut const& shortcut) const
{
    std::lock_guard lock(m_shortcuts_mutex);
    return m_shortcuts.contains(shortcut);
}

// An unregistered shortcut is ignored. The callback is copied and then called outside the lock, so
// it may itself register or unregister shortcuts without deadlock.
void Shell::dispatch_shortcut(Shortcut const& shortcut, KeyEdge edge)
{
    std::shared_ptr<ShortcutCallback> callback;
    {
        std::lock_guard lock(m_shortcuts_mutex);
        auto it = m_shortcuts.find(shortcut);
        if (it == m_shortcuts.end())
            return;
        callback = it->second;
    }
    (*callback)(shortcut, edge);
}

}
