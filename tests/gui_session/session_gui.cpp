// The session dialog and the onboarding tour in the application run inside the test process: the whole back end with the GTK
// shell and the embedded pages, run by app::run in this process so that a driver thread can do what the
// session shortcut does (the prompt_session command) and read the page. Capture runs the fake helper as
// a child process, speech and the debrief go to the fake relay on 127.0.0.1, the folder is revealed
// through a stand-in opener program, and every confirmation is a key pressed with xdotool on the focused
// card. The run starts on a fresh data directory, so the tour shows first, and gives way to the session
// the user starts over it. A hard deadline ends it if anything hangs; the exit status says whether every
// check held.
#include "harness.hpp"
#include "screenshot.hpp"

#include "app/app.hpp"
#include "platform/platform.hpp"
#include "relay/fake_relay.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using shell::Invoke;
using shell::Shell;

constexpr auto k_run_limit = std::chrono::seconds(240);
constexpr auto k_step_limit = 30s;
constexpr char k_heard[] = "Thanks for joining the call today.";
constexpr char k_asked[] = "Can you tell me about a project you led recently?";

std::atomic<Shell*> g_shell { nullptr };
Mailbox g_box;
std::atomic<int> g_asks { 0 };

fs::path run_dir() { return fs::path(SHOT_DIR) / "run"; }
fs::path data_dir() { return run_dir() / "data"; }

// Evaluates a JavaScript expression in the answer page and gives its value, reported back through the
// ordinary bridge with the test command e2e_report.
std::optional<json> ask(std::string const& expression)
{
    Shell* shell = g_shell.load();
    auto window = shell ? shell->window("answer") : nullptr;
    if (!window)
        return std::nullopt;
    std::string name = "ask" + std::to_string(g_asks.fetch_add(1));
    std::string script = "(() => { let v = null; try { v = (" + expression + "); } catch (e) { v = 'threw: ' + e; }"
        " window.webkit.messageHandlers.lumenfold.postMessage(JSON.stringify({ id: 2000000000, cmd: 'e2e_report',"
        " args: { name: " + json(name).dump() + ", value: v === undefined ? null : v } })); })()";
    if (!window->eval(script))
        return std::nullopt;
    return g_box.wait("answer", name, 2s);
}

// Asks until the value satisfies the condition; the last value, or nullopt when it never did.
template<class F>
std::optional<json> ask_until(std::string const& expression, F condition, std::chrono::milliseconds limit = k_step_limit)
{
    std::optional<json> last;
    bool ok = eventually(
        [&] {
            last = ask(expression);
            return last && condition(*last);
        },
        limit);
    return ok ? last : std::nullopt;
}

// Calls a command the way a page does and waits for its reply.
std::optional<shell::Result<json>> command(std::string const& name, json args = json::object())
{
    auto done = std::make_shared<std::promise<shell::Result<json>>>();
    auto reply = done->get_future();
    Shell* shell = g_shell.load();
    if (!shell->run_on_main([shell, name, args, done] {
            shell->handle_invoke(Invoke("answer", name, args, [done](shell::Result<json> r) { done->set_value(std::move(r)); }));
        }))
        return std::nullopt;
    if (reply.wait_for(k_step_limit) != std::future_status::ready)
        return std::nullopt;
    return reply.get();
}

void key(std::string const& keys)
{
    check(run_program({ "xdotool", "key", "--clearmodifiers", keys }) == 0, "xdotool pressed " + keys);
}

void shoot(std::string const& name)
{
    // The card has what the page reported; give WebKit a moment to put it on the screen.
    std::this_thread::sleep_for(1200ms);
    fs::path file = fs::path(SHOT_DIR) / name;
    if (auto failed = save_screen_png(file))
        fail("no picture " + name + ": " + *failed);
    else
        std::cout << "picture: " << file.string() << std::endl;
}

bool journal_has(std::string const& kind)
{
    for (auto const& r : read_journal(data_dir() / "session.jsonl"))
        if (r.is_object() && r.value("kind", "") == kind)
            return true;
    return false;
}

// What the card's focused element says, and whether the document has the keyboard.
constexpr char k_focus[] = "document.hasFocus() ? (document.activeElement?.textContent ?? '') : null";
constexpr char k_dialog[] = "document.querySelector('.session-dialog')?.getAttribute('aria-modal') ?? null";

bool is_text(json const& v, std::string const& text) { return v.is_string() && v.get<std::string>() == text; }

void capture_sides();

void drive(fake_relay::FakeRelay& relay, fs::path const& opened)
{
    // The first start shows the tour's first step over the card.
    auto count = ask_until("(() => { const tip = document.querySelector('.spot-tip');"
                           " return tip && getComputedStyle(tip).visibility === 'visible' ? tip.querySelector('.tip-count').textContent : null; })()",
        [](json const& v) { return v.is_string(); }, 60s);
    if (!check(count.has_value(), "the tour shows on the first start"))
        return;
    check(is_text(*count, "Шаг 1 из 5"), "the tour starts at its first step: " + count->dump());
    check(ask("!!document.querySelector('.spot-scrim')") == json(true), "the first step darkens the whole card");
    shoot("tour_step1.png");

    // The question the session hears would start the wisp too, whose window this run does not look at.
    check(command("set_settings", { { "patch", { { "wispAuto", false } } } }).has_value(), "the wisp's auto mode is off");
    // The user starts a session without ending the tour: the session shortcut's command opens the dialog
    // over the tour with its confirm button focused.
    check(command("set_answer_interactive", { { "active", true } }).has_value(), "the card took the keyboard");
    check(ask_until(k_focus, [](json const& v) { return v.is_string(); }).has_value(), "the card's page has the focus");
    check(command("prompt_session").has_value(), "prompt_session answered");
    auto focus = ask_until(k_focus, [](json const& v) { return is_text(v, "Начать"); });
    if (!check(focus.has_value(), "the start dialog has the keyboard on its confirm button")) {
        std::cout << "focus: " << ask(k_focus).value_or(json("no answer")).dump() << ", dialog: "
                  << ask("document.querySelector('.session-dialog')?.outerHTML ?? null").value_or(json("no answer")).dump() << std::endl;
        return;
    }
    check(is_text(ask(k_dialog).value_or(json()), "true"), "the dialog is modal for assistive technologies");
    check(is_text(ask("document.querySelector('.session-dialog').textContent").value_or(json()), "СессияНачать сессию?НачатьОтмена"),
        "the start dialog's texts");
    shoot("session_dialog.png");

    // Enter confirms: the session starts, capture runs the helper, speech reaches the relay.
    key("Return");
    check(eventually([] { return journal_has("session.start"); }, k_step_limit), "the session started");
    check(ask_until(k_dialog, [](json const& v) { return v.is_null(); }).has_value(), "the dialog closed after the start");
    check(relay.wait_stt_connections(1, k_step_limit), "speech connected to the relay");
    // The tour gives way to the interview: the card shows what is heard and asked, not the demo.
    check(ask_until("!document.querySelector('.spot-layer')", [](json const& v) { return v == json(true); }).has_value(),
        "the session's start ended the tour");
    check(ask_until("document.querySelector('.transcript')?.textContent ?? ''",
              [](json const& v) { return v.is_string() && v.get<std::string>().find(k_heard) != std::string::npos; })
              .has_value(),
        "the card shows what was heard");
    // The two final results make one question; the card shows its end when the whole does not fit.
    std::string const question = std::string(k_heard) + " " + k_asked;
    constexpr char k_question[] = "(() => { const q = document.querySelector('.question-text');"
                                  " return q ? [q.getAttribute('title'), q.textContent] : null; })()";
    check(ask_until(k_question,
              [&](json const& v) {
                  return v.is_array() && is_text(v[0], question) && v[1].is_string() && v[1].get<std::string>().ends_with(k_asked);
              })
              .has_value(),
        "the card shows the question heard, not the tour's: " + ask(k_question).value_or(json()).dump());
    // What the journal records as shown of the answer is on the card.
    check(eventually([] { return journal_has("answer_shown"); }, k_step_limit), "the journal recorded the answer shown");
    constexpr char k_answer[] = "document.querySelector('.answer-text')?.textContent ?? ''";
    check(ask_until(k_answer, [](json const& v) { return v.is_string() && v.get<std::string>().find("fake relay") != std::string::npos; }).has_value(),
        "the card shows the answer streamed: " + ask(k_answer).value_or(json()).dump());
    check(ask("document.querySelector('[data-spot=wisp]') === null") == json(true), "the tour's wisp preview went with it");
    // The tour's end handed the keyboard back to the application beneath.
    check(ask_until(k_focus, [](json const& v) { return v.is_null(); }).has_value(), "the tour's end gave the keyboard back");
    shoot("tour_gave_way.png");

    // The second prompt offers the end; Enter ends the session and the dialog shows the folder.
    command("prompt_session");
    if (!check(ask_until(k_focus, [](json const& v) { return is_text(v, "Завершить"); }).has_value(), "the stop dialog has its confirm button focused"))
        return;
    key("Return");
    auto shown = ask_until("document.querySelector('.session-saved code')?.textContent ?? null", [](json const& v) { return v.is_string(); });
    if (!check(shown.has_value(), "the dialog shows the saved folder"))
        return;
    fs::path folder = shown->get<std::string>();
    check(folder.parent_path() == data_dir() / "sessions", "the folder is in the sessions folder: " + folder.string());
    check(read_text(folder / "transcript.md").find(k_heard) != std::string::npos, "transcript.md holds what was heard");
    check(ask_until("document.querySelector('.session-dialog [role=status]')?.textContent ?? null",
              [](json const& v) { return is_text(v, "Итоги готовы."); })
              .has_value(),
        "the dialog says the summary is ready");
    shoot("session_saved.png");

    // The reveal button has the focus: Enter shows the folder, Escape closes the dialog.
    check(ask_until(k_focus, [](json const& v) { return is_text(v, "Показать в файловом менеджере"); }).has_value(), "the reveal button has the focus");
    key("Return");
    check(eventually([&] { return read_text(opened) == folder.string(); }, k_step_limit), "the opener was asked to show the folder");
    key("Escape");
    check(ask_until(k_dialog, [](json const& v) { return v.is_null(); }).has_value(), "Escape closed the dialog");

    capture_sides();
}

// The helper's settings from now on: the wrapper the application runs reads them at every start.
void helper_settings(std::string const& exports)
{
    std::ofstream(run_dir() / "helper.env") << exports << "\n";
}

// A sound server with an output and no microphone, then a capture that carries on with the microphone
// alone: the card, its start dialog and ⌃⌥Y each say which side of the call is heard and what helps.
void capture_sides()
{
    helper_settings(R"(export FAKE_AUDIO_PERM='{"mic":false,"output":true,"screen":true,"soundServer":true}')");
    Shell* shell = g_shell.load();
    shell->run_on_main([shell] { shell->emit("permissions", json { { "request", true } }); });
    constexpr char k_banner[] = "[...document.querySelectorAll('.banner-warn')].map((b) => b.textContent).join(' | ')";
    auto banner = ask_until(k_banner, [](json const& v) {
        return v.is_string() && v.get<std::string>().find("Нет микрофона: записать можно только звук компьютера") != std::string::npos;
    });
    check(banner.has_value(), "after ⌃⌥Y the card says only the computer's sound can be captured: " + ask(k_banner).value_or(json()).dump());

    check(command("prompt_session").has_value(), "prompt_session answered");
    constexpr char k_capture_note[] = "document.querySelector('.session-dialog [role=alert]')?.textContent ?? null";
    auto note = ask_until(k_capture_note, [](json const& v) { return v.is_string(); });
    check(note && is_text(*note,
                      "Начатая сейчас сессия услышит только звук компьютера, без вашего микрофона. Подключите микрофон, чтобы слышно было и вас."),
        "the start dialog says a session would hear the computer's sound only: " + note.value_or(json()).dump());
    shoot("session_dialog_computer_only.png");
    check(command("cancel_session_prompt").has_value(), "cancel_session_prompt answered");
    check(ask_until(k_dialog, [](json const& v) { return v.is_null(); }).has_value(), "the dialog closed");

    helper_settings("export FAKE_AUDIO_STDERR='continuing with microphone only'");
    check(command("start_listening", { { "mode", "mix" } }).has_value(), "start_listening answered");
    constexpr char k_pill[] = "document.querySelector('.hpill')?.textContent ?? null";
    auto pill = ask_until(k_pill, [](json const& v) { return is_text(v, "Звук: только микрофон"); });
    check(pill.has_value(), "the pill says only the microphone is captured: " + ask(k_pill).value_or(json()).dump());
    auto said = ask(k_banner).value_or(json());
    check(said.is_string() && said.get<std::string>().find("Записывается только микрофон, без звука компьютера") != std::string::npos
            && said.get<std::string>().find("записи экрана") == std::string::npos,
        "the banner says the computer's sound is not captured: " + said.dump());
    shoot("card_mic_only.png");
    check(command("stop_listening").has_value(), "stop_listening answered");
}

}

int main()
{
    start_deadline(k_run_limit, "the session dialog run");
    Display display;

    std::error_code ec;
    fs::remove_all(run_dir(), ec);
    fs::create_directories(data_dir());
    fs::create_directories(run_dir() / "home");

    // The desktop opener, replaced by a program that writes down what it was asked to show.
    fs::path opener = run_dir() / "opener";
    fs::path opened = run_dir() / "opened.txt";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    ::chmod(opener.c_str(), 0755);

    auto relay = fake_relay::FakeRelay::create().value();
    relay->script_stt({ { .at = 0.3, .type = fake_relay::SttItem::Type::Results, .text = k_heard, .is_final = true },
        { .at = 0.8, .type = fake_relay::SttItem::Type::Results, .text = k_asked, .is_final = true, .speech_final = true },
        { .at = 1.0, .type = fake_relay::SttItem::Type::UtteranceEnd } });

    for (auto const* name : { "LUMENFOLD_SELFCHECK", "LUMENFOLD_AUTOFIXTURE", "LUMENFOLD_AUTOLISTEN", "LUMENFOLD_DIAG", "TARVIK_API_KEY" })
        ::unsetenv(name);
    ::setenv("LUMENFOLD_DATA_DIR", data_dir().c_str(), 1);
    ::setenv("HOME", (run_dir() / "home").c_str(), 1);
    ::setenv("LUMENFOLD_ENV", (run_dir() / "none.env").c_str(), 1);
    // The fake helper behind a wrapper that takes the settings a step of the run writes for it.
    fs::path helper = run_dir() / "helper.sh";
    std::ofstream(helper) << "#!/bin/sh\n[ -e '" << (run_dir() / "helper.env").string() << "' ] && . '" << (run_dir() / "helper.env").string()
                          << "'\nexec '" << FAKE_AUDIO_PATH << "' \"$@\"\n";
    ::chmod(helper.c_str(), 0755);
    ::setenv("LUMENFOLD_AUDIO_HELPER", helper.c_str(), 1);
    ::setenv("PROXY_BASE", relay->base_url().c_str(), 1);
    ::setenv("PROXY_TOKEN", relay->token().c_str(), 1);

    std::thread driver([&] {
        if (!eventually([] { return g_shell.load() != nullptr && g_shell.load()->window("answer") != nullptr; }, 60s)) {
            fail("the answer window never came");
        } else {
            // Page reports go to the driver; everything else to the application's own dispatcher.
            Shell* shell = g_shell.load();
            shell->run_on_main([shell] {
                auto application = shell->invoke_handler();
                shell->set_invoke_handler([application](Invoke const& call) {
                    if (call.name() == "e2e_report") {
                        g_box.put(call.window(), shell::arg<std::string>(call, "name"), shell::arg<json>(call, "value"));
                        call.resolve(nullptr);
                        return true;
                    }
                    return application(call);
                });
            });
            drive(*relay, opened);
        }
        int failed = failures();
        std::cout << (failed == 0 ? "session dialog run: ok" : "session dialog run: " + std::to_string(failed) + " failed") << std::endl;
        g_shell.load() ? g_shell.load()->exit(failed == 0 ? 0 : 1) : std::_Exit(1);
    });
    driver.detach();

    // The loop's status is the driver's; a shell that could not run gives one of its own.
    int status = app::run(
        [&](shell::ShellConfig config) {
            auto services = platform::make_native_services();
            services.reveal = std::make_shared<platform::SpawnReveal>(opener);
            platform::install(std::move(services));
            auto made = shell::make_gtk_shell(std::move(config));
            g_shell = made.get();
            return made;
        },
        shell::make_gtk_context);
    if (status != 0)
        std::cerr << "the application ended with status " << status << std::endl;
    // As the program itself leaves: the runtime's threads outlive main.
    std::fflush(nullptr);
    std::_Exit(status);
}
