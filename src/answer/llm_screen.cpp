// The screen: the problem pin, screen help and the deeper answer, and the two slots through which the
// answer engine reaches the wisp's notices and the capture helper's screenshots. The readings run as
// tasks on the shared runtime; shrinking a screenshot is blocking work for the blocking pool. The last
// successful problem reading is cached by the hash of its screenshot text for the life of the process.
#include "answer/llm.hpp"

#include "core/diag.hpp"
#include "core/journal.hpp"
#include "shell/shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace llm {

namespace {

std::mutex g_slots_mutex;
Notice g_notice;
Screenshot g_screenshot;

state::Locked<ScreenTiming> g_screen_timing;

// The last successful problem reading: the hash of its screenshot text and what was read from it.
state::Locked<std::optional<std::pair<std::uint64_t, state::ScreenTask>>> LAST;

constexpr auto k_pin_notice_reading = std::chrono::milliseconds(6000);
constexpr auto k_pin_notice = std::chrono::milliseconds(4000);
constexpr auto k_deepen_notice = std::chrono::milliseconds(4000);
constexpr std::size_t k_pin_preview_chars = 120;
constexpr std::uint32_t k_pin_max_tokens = 600;
constexpr std::uint32_t k_help_max_tokens = 1500;

constexpr char k_help_question[] = "Screen help";
constexpr char k_capture_failed[] = "Screen capture failed — grant Screen Recording, then retry.";
constexpr char k_capture_empty[] = "Screen capture returned no image.";

// A "vision" request: the two plain headers, the body with its lane, and a limit on the wait for the
// headers. The body then gets the client's own allowance on top, so a headers limit longer than the
// client's total time-out is not cut short by it.
http::Request vision_request(state::AppState const& state, route::Route const& route, json body, Duration headers_limit)
{
    http::Request request(route.url, http::Verb::post);
    request.headers = route::headers(route, "vision");
    request.body = util::dump(route::Route::decorate("vision", std::move(body)));
    request.headers_timeout = headers_limit;
    request.total_timeout = headers_limit + state.http->options().total_timeout;
    return request;
}

json image_message(std::string const& text, std::string const& base64_png)
{
    return json {
        { "content",
            json::array({
                json { { "text", text }, { "type", "text" } },
                json { { "image_url", json { { "url", "data:image/png;base64," + base64_png } } }, { "type", "image_url" } },
            }) },
        { "role", "user" },
    };
}

// The string member of an object, or nothing.
std::optional<std::string> string_member(json const& object, char const* key)
{
    if (!object.is_object() || !object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return object[key].get<std::string>();
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return std::rotl(x, b); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

template<class T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const { Free(p); }
};
void free_bytes(guchar* p) { g_free(p); }
void free_chars(gchar* p) { g_free(p); }
void unref_pixbuf(GdkPixbuf* p) { g_object_unref(p); }
using Bytes = std::unique_ptr<guchar, GFree<guchar, free_bytes>>;
using Chars = std::unique_ptr<gchar, GFree<gchar, free_chars>>;
using Pixbuf = std::unique_ptr<GdkPixbuf, GFree<GdkPixbuf, unref_pixbuf>>;

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<guchar> pixels; // rows top to bottom, 3 bytes a pixel, no padding
};

// Each pixel of the result is the mean of a 2x2 block (an odd last row or column is dropped).
Rgb halve(Rgb const& in)
{
    Rgb out { in.width / 2, in.height / 2, {} };
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    std::size_t const stride = std::size_t(in.width) * 3;
    guchar* dst = out.pixels.data();
    for (int y = 0; y < out.height; ++y) {
        guchar const* top = in.pixels.data() + std::size_t(2 * y) * stride;
        guchar const* bottom = top + stride;
        for (int x = 0; x < out.width; ++x, top += 6, bottom += 6) {
            for (int c = 0; c < 3; ++c)
                *dst++ = guchar((top[c] + top[c + 3] + bottom[c] + bottom[c + 3] + 2) / 4);
        }
    }
    return out;
}

void append_png(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<guchar>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// The fastest zlib level with the "up" filter: the picture is made for one request, and on screen
// content that is both quicker and shorter than no filter, and close to the slow default in length.
// Empty on failure.
std::vector<guchar> encode_png(guchar const* pixels, int width, int height, int stride)
{
    std::vector<guchar> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        out.clear();
        return out;
    }
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + std::size_t(y) * std::size_t(stride)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// libpng's simplified interface keeps its state in the image record; freeing twice is harmless.
struct PngImage {
    png_image image { .opaque = nullptr, .version = PNG_IMAGE_VERSION };
    PngImage() = default;
    PngImage(PngImage const&) = delete;
    PngImage& operator=(PngImage const&) = delete;
    ~PngImage() { png_image_free(&image); }
};

}

void set_notice(Notice notice)
{
    std::lock_guard lock(g_slots_mutex);
    g_notice = std::move(notice);
}

void show_notice(shell::Shell& app, state::SharedState const& state, std::string text, std::chrono::milliseconds duration)
{
    Notice notice;
    {
        std::lock_guard lock(g_slots_mutex);
        notice = g_notice;
    }
    if (notice)
        notice(app, state, std::move(text), duration);
}

void set_screenshot(Screenshot screenshot)
{
    std::lock_guard lock(g_slots_mutex);
    g_screenshot = std::move(screenshot);
}

std::vector<std::string> own_regions(shell::Shell& app)
{
    std::vector<std::string> out;
    for (auto const& window : app.windows()) {
        if (!window)
            continue;
        std::optional<shell::WindowGeometry> g = window->known_geometry();
        if (!g) {
            auto visible = window->is_visible();
            auto position = window->outer_position();
            auto size = window->inner_size();
            if (!visible || !position || !size)
                continue;
            g = shell::WindowGeometry { *visible, *position, *size, 1.0 };
        }
        if (!g->visible || g->size.width < 1 || g->size.height < 1)
            continue;
        out.push_back(std::to_string(g->position.x) + "," + std::to_string(g->position.y) + "," + std::to_string(g->size.width) + ","
            + std::to_string(g->size.height));
    }
    return out;
}

runtime::Task<std::optional<std::string>> take_screenshot(shell::Shell& app, state::SharedState state, int fit)
{
    Screenshot screenshot;
    {
        std::lock_guard lock(g_slots_mutex);
        screenshot = g_screenshot;
    }
    if (!screenshot)
        co_return std::nullopt;
    // Covered rather than hidden: hiding the card for the grab would make it flicker.
    auto covered = own_regions(app);
    co_return co_await screenshot(std::move(state), std::move(covered), fit);
}

ScreenTiming screen_timing() { return g_screen_timing.get(); }

void set_screen_timing(ScreenTiming t) { g_screen_timing.set(t); }

std::uint64_t sip_hash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes)
{
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (unsigned i = 0; i < c_rounds; ++i)
            sip_round(v0, v1, v2, v3);
        v0 ^= m;
    };
    auto word = [](unsigned char const* p, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            m |= std::uint64_t(p[i]) << (8 * i);
        return m;
    };
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8)
        absorb(word(data + at, 8));
    absorb((std::uint64_t(bytes.size() & 0xff) << 56) | word(data + whole, bytes.size() - whole));
    v2 ^= 0xff;
    for (unsigned i = 0; i < d_rounds; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t screenshot_hash(std::string_view text)
{
    std::string bytes(text);
    bytes.push_back('\xff');
    return sip_hash(1, 3, 0, 0, bytes);
}

std::optional<state::ScreenTask> parse_screen_task(std::string_view reply)
{
    std::string lang;
    std::string task;
    std::string* current = nullptr;
    std::size_t from = 0;
    while (from <= reply.size()) {
        auto end = reply.find('\n', from);
        std::string_view raw = reply.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        from = end == std::string_view::npos ? reply.size() + 1 : end + 1;
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);

        std::string line = util::trim(raw);
        auto bullets = line.find_first_not_of("*-` ");
        line = util::trim(bullets == std::string::npos ? std::string_view() : std::string_view(line).substr(bullets));
        if (line.empty())
            continue;
        auto field = [&](std::string& target) {
            target = util::trim(std::string_view(line).substr(5));
            current = &target;
        };
        if (line.size() >= 5 && (line.starts_with("LANG:") || line.starts_with("Lang:"))) {
            field(lang);
        } else if (line.size() >= 5 && (line.starts_with("TASK:") || line.starts_with("Task:"))) {
            field(task);
        } else if (current) {
            if (!current->empty())
                *current += ' ';
            *current += line;
        }
    }
    task = util::trim(task);
    if (task.empty() || ascii_iequals(task, "NONE"))
        return std::nullopt;
    lang = util::trim(lang);
    while (!lang.empty() && (lang.back() == '.' || lang.back() == ','))
        lang.pop_back();
    return state::ScreenTask { std::move(lang), std::move(task) };
}

std::string downscale(std::string const& base64_png)
{
    // Decoded, scaled and encoded in memory: nothing of the screen is written to disk. A shrink that
    // fails sends the picture as it came, and says why in the diagnostics log.
    auto unshrunk = [&](char const* why) {
        diag::event("screen_shrink_failed", json { { "reason", why } });
        return base64_png;
    };
    gsize size = 0;
    Bytes png(g_base64_decode(base64_png.c_str(), &size));
    if (!png || size == 0)
        return unshrunk("the screenshot is not base64 text");
    PngImage in;
    if (!png_image_begin_read_from_memory(&in.image, png.get(), size))
        return unshrunk(in.image.message[0] ? in.image.message : "the screenshot is not a PNG image");
    Rgb picture { int(in.image.width), int(in.image.height), {} };
    int const longer = std::max(picture.width, picture.height);
    // A picture that already fits is sent as it came.
    if (longer <= k_pin_max_side)
        return base64_png;
    in.image.format = PNG_FORMAT_RGB;
    picture.pixels.resize(PNG_IMAGE_SIZE(in.image));
    if (!png_image_finish_read(&in.image, nullptr, picture.pixels.data(), 0, nullptr))
        return unshrunk(in.image.message[0] ? in.image.message : "the screenshot's pixels could not be read");

    double const scale = double(k_pin_max_side) / double(longer);
    int const w = std::max(1, int(std::lround(picture.width * scale)));
    int const h = std::max(1, int(std::lround(picture.height * scale)));
    // Halving by averaging is cheap and leaves no pixel out; the bilinear step then has little left to do.
    while (picture.width / 2 >= w && picture.height / 2 >= h)
        picture = halve(picture);
    Pixbuf whole(gdk_pixbuf_new_from_data(picture.pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height,
        picture.width * 3, nullptr, nullptr));
    Pixbuf small(whole ? gdk_pixbuf_scale_simple(whole.get(), w, h, GDK_INTERP_BILINEAR) : nullptr);
    if (!small)
        return unshrunk("scaling the screenshot failed");
    auto encoded_png = encode_png(gdk_pixbuf_read_pixels(small.get()), w, h, gdk_pixbuf_get_rowstride(small.get()));
    if (encoded_png.empty())
        return unshrunk("encoding the smaller picture failed");
    Chars encoded(g_base64_encode(encoded_png.data(), encoded_png.size()));
    if (!encoded)
        return unshrunk("encoding the smaller picture as base64 failed");
    std::string result(encoded.get());
    if (result.empty() || result.size() >= base64_png.size())
        return base64_png;
    return result;
}

std::optional<int> png_longer_side(std::string_view base64_png)
{
    // The signature and the IHDR chunk's length and type come first, then width and height: 24 bytes,
    // which are the first 32 characters of the text.
    constexpr std::size_t k_header_chars = 32;
    if (base64_png.size() < k_header_chars)
        return std::nullopt;
    gsize size = 0;
    Bytes header(g_base64_decode(std::string(base64_png.substr(0, k_header_chars)).c_str(), &size));
    static constexpr guchar k_start[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' };
    if (!header || size < 24 || std::memcmp(header.get(), k_start, sizeof k_start) != 0)
        return std::nullopt;
    auto word = [&](std::size_t at) {
        guchar const* p = header.get() + at;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    };
    std::uint32_t const longer = std::max(word(16), word(20));
    if (longer == 0 || longer > std::uint32_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    return int(longer);
}

runtime::Task<std::optional<state::ScreenTask>> screen_task(shell::Shell& app, state::SharedState state)
{
    route::Route route = route::resolve_route(state->config);
    // Taken at the size it is sent at: nothing is encoded only to be decoded and scaled again.
    auto shot = co_await take_screenshot(app, state, k_pin_max_side);
    if (!shot || shot->size() < k_min_shot_bytes)
        co_return std::nullopt;

    std::uint64_t const hash = screenshot_hash(*shot);
    auto cached = LAST.with([hash](auto const& last) -> std::optional<state::ScreenTask> {
        if (last && last->first == hash)
            return last->second;
        return std::nullopt;
    });
    if (cached)
        co_return cached;

    std::string small;
    if (auto side = png_longer_side(*shot); side && *side <= k_pin_max_side) {
        small = std::move(*shot);
    } else {
        // A taker that did not scale (or a text that is not a PNG, which the shrink reports).
        // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
        auto job = [shot = std::move(*shot)]() -> std::string {
            try {
                return downscale(shot);
            } catch (std::exception const& e) {
                diag::event("screen_shrink_failed", json { { "reason", e.what() } });
                return "";
            }
        };
        small = co_await runtime::spawn_blocking(std::move(job));
    }
    if (small.size() < k_min_shot_bytes || !state->http)
        co_return std::nullopt;

    json body {
        { "max_tokens", k_pin_max_tokens },
        { "messages", json::array({ json { { "content", k_pin_prompt }, { "role", "system" } }, image_message("What is on screen?", small) }) },
        { "model", "" },
    };
    auto reply = co_await state->http->send_for_json(vision_request(*state, route, std::move(body), screen_timing().pin_headers));
    if (!reply)
        co_return std::nullopt;
    std::string text = util::trim(reply_text(*reply));
    if (text.empty())
        text = util::trim(reply_text(*reply, "reasoning"));

    auto task = parse_screen_task(text);
    if (task)
        LAST.set(std::pair { hash, *task });
    co_return task;
}

runtime::Task<void> pin_problem(shell::Shell& app, state::SharedState state)
{
    show_notice(app, state, "reading the screen…", k_pin_notice_reading);
    auto task = co_await screen_task(app, state);
    if (!task) {
        // The problem pinned before, if any, stays.
        state->journal->event("problem_pin_failed", json { { "error", k_pin_failed } });
        show_notice(app, state, k_pin_failed, k_pin_notice);
        co_return;
    }
    state::ScreenTask pinned { task->lang, util::first_chars(task->task, k_pinned_chars) };
    state->pinned_problem.set(pinned);
    state->journal->event("problem_pin",
        json {
            { "chars", util::char_count(pinned.task) },
            { "lang", pinned.lang },
            { "preview", util::first_chars(pinned.task, k_pin_preview_chars) },
        },
        true);
    show_notice(app, state, "problem: " + pinned.task, k_pin_notice);
}

runtime::Task<Result<>> ask_screen(shell::Shell& app, state::SharedState state)
{
    route::Route route = route::resolve_route(state->config);
    auto shot = co_await take_screenshot(app, state);
    if (!shot)
        co_return util::error(k_capture_failed);
    if (shot->size() < k_min_shot_bytes)
        co_return util::error(k_capture_empty);

    app.emit("question", json { { "text", k_help_question } });
    app.emit(k_answer_event, answer_start());
    auto began = Clock::now();

    json messages = json::array({ json { { "content", k_help_prompt }, { "role", "system" } } });
    for (auto& m : chat_messages(*state))
        messages.push_back(std::move(m));
    // The picture goes at full size: screen help reads small print a shrunk picture would lose.
    messages.push_back(image_message("Help me.", *shot));
    json body {
        { "max_tokens", k_help_max_tokens },
        { "messages", std::move(messages) },
        { "model", "" },
        { "reasoning", json { { "enabled", false } } },
    };
    shot.reset();

    if (!state->http)
        co_return util::error("Screen help failed: no HTTP client");
    auto sent = co_await state->http->send(vision_request(*state, route, std::move(body), screen_timing().help_headers));
    if (!sent) {
        if (sent.error().timed_out())
            co_return util::error("Screen help timed out.");
        co_return util::error("Screen help failed: " + sent.error().message);
    }
    // The status is not looked at: a relay error reply carries its own message, read below.
    http::Response response = std::move(*sent);
    auto reply = co_await response.json();
    if (!reply)
        co_return util::error("Screen help failed: " + reply.error().message);

    std::string content = util::trim(reply_text(*reply));
    if (content.empty()) {
        std::optional<std::string> relay_message;
        if (reply->is_object() && reply->contains("error"))
            relay_message = string_member((*reply)["error"], "message");
        co_return util::error("Screen help: " + relay_message.value_or("empty response"));
    }

    app.emit(k_answer_event, answer_delta(content));
    app.emit(k_answer_event, answer_done());
    state::chat_push(state->chat, "user", std::string("(screen) ") + k_help_question);
    state::chat_push(state->chat, "assistant", content);
    state->recent_exchanges.with([&](std::vector<state::ChatMsg>& list) {
        list.push_back(state::ChatMsg { "", util::first_chars(content, k_exchange_chars), util::now_ms() });
        if (list.size() > k_exchanges_keep)
            list.erase(list.begin(), list.end() - std::ptrdiff_t(k_exchanges_keep));
    });
    state->journal->event("help_done", json { { "chars", content.size() }, { "latencyMs", util::ms_since(began) }, { "model", "" } }, true);
    co_return Result<> {};
}

runtime::Task<void> screen_help(shell::Shell& app, state::SharedState state)
{
    auto done = co_await ask_screen(app, state);
    if (done)
        co_return;
    std::string const& message = done.error().message;
    state->journal->event("help_failed", json { { "error", message } });
    app.emit(k_answer_event, answer_error(message));
}

runtime::Task<void> ask_deeper(shell::Shell& app, state::SharedState state)
{
    std::optional<std::string> question = state->qa_history.with([](auto const& history) -> std::optional<std::string> {
        if (history.empty())
            return std::nullopt;
        return history.back().first;
    });
    if (!question) {
        question = state->chat.with([](std::vector<state::ChatMsg> const& chat) -> std::optional<std::string> {
            for (auto it = chat.rbegin(); it != chat.rend(); ++it) {
                if (it->role == "user")
                    return it->content;
            }
            return std::nullopt;
        });
    }
    if (!question) {
        if (auto last = state->last_question.get())
            question = last->first;
    }
    if (!question) {
        show_notice(app, state, k_nothing_to_deepen, k_deepen_notice);
        co_return;
    }

    std::uint64_t id = state->answer_gen.fetch_add(1) + 1;
    // The deep answer's budget counts from the press, not from when the question was first heard.
    state->question_at.set(Clock::now());
    state->journal->event("answer_deep", json { { "model", state->config.deep_model }, { "text", *question } }, true);
    Lane lane = deep_lane(*state);
    co_await stream_lane(app, state, std::move(*question), std::move(lane), id, Refine::Yes);
}

}
