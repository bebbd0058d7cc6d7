#include "legends/picker.hpp"

#include "core/diag.hpp"
#include "platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <future>

namespace legend {

std::optional<std::string> run_open_panel()
{
    auto services = platform::services();
    (void)services.activation->activate();
    platform::OpenPanelOptions options;
    options.can_choose_files = true;
    options.can_choose_directories = true;
    options.allows_multiple_selection = false;
    options.can_create_directories = false;
    auto path = services.open_panel->run(options);
    // Back to a background application with the focus where it was, chosen or not.
    (void)services.activation->set_activation_policy(platform::ActivationPolicy::Accessory);
    (void)services.activation->deactivate();
    return path;
}

namespace {

// "Nothing chosen" is all the page can be told; why the chooser gave nothing goes to the diagnostics log.
void panel_failed(diag::Recorder* diag, std::string const& why)
{
    if (diag)
        diag->event("open_panel_failed", nlohmann::json { { "error", why } });
}

}

std::optional<std::string> pick_legend_source(shell::Shell& app, std::shared_ptr<diag::Recorder> diag)
{
    if (app.is_main_thread())
        return run_open_panel();
    // Only the closure holds the promise: when the post fails or the closure is dropped unrun, the
    // promise goes with it and the wait ends with a broken promise, which means "nothing chosen".
    std::future<std::optional<std::string>> answer;
    {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        answer = promise->get_future();
        (void)app.run_on_main([promise = std::move(promise), diag]() mutable {
            std::optional<std::string> path;
            try {
                path = run_open_panel();
            } catch (std::exception const& e) {
                panel_failed(diag.get(), e.what());
            } catch (...) {
                panel_failed(diag.get(), "unknown fault");
            }
            promise->set_value(std::move(path));
        });
    }
    try {
        return answer.get();
    } catch (std::future_error const& e) {
        panel_failed(diag.get(), std::string("the chooser never ran: ") + e.what());
        return std::nullopt;
    }
}

}
