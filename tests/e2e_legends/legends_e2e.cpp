// End-to-end check of the legend import on a real X display (a private Xvfb unless DISPLAY is set): the
// pick_legend_source command opens the real GTK file chooser, xdotool types a folder's path into it and
// presses "Use this folder", and the folder the command hands back is imported against the fake relay.
// The import must read the folder's text files and nothing behind its links or in skipped folders.
// The run ends by itself; a hard deadline ends it if anything hangs.
#include "../e2e/harness.hpp"

#include "answer/llm.hpp"
#include "core/journal.hpp"
#include "legends/legend.hpp"
#include "net/http.hpp"
#include "platform/platform.hpp"
#include "relay/fake_relay.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "core/state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr auto k_run_limit = std::chrono::seconds(150);

// Runs a program with an argument vector and returns its standard output (empty on any failure).
std::string output_of(std::vector<std::string> const& argv, std::chrono::milliseconds limit = 10s)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    pollfd p { fds[0], POLLIN, 0 };
    while (child > 0 && std::chrono::steady_clock::now() < end) {
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, std::size_t(n));
        }
    }
    close(fds[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return out;
}

void write_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void drive(shell::Shell& app, state::SharedState state, fake_relay::FakeRelay& relay, fs::path const& temp)
{
    fs::path project = temp / "project";
    write_file(project / "notes.md", "Led the billing migration to Postgres.\n");
    write_file(project / "src" / "main.py", "print('orders')\n");
    write_file(project / "node_modules" / "dep" / "index.js", "dependency text\n");
    write_file(temp / "outside" / "secret.md", "outside the chosen folder\n");
    fs::create_symlink(temp / "outside" / "secret.md", project / "link.md");
    fs::create_directory_symlink(project, project / "src" / "loop");

    auto picked = std::async(std::launch::async, [&app] { return runtime::block_on(legend::cmd_pick_legend_source(app)); });
    std::string dialog;
    bool shown = eventually([&] {
        dialog = output_of({ "xdotool", "search", "--name", "Choose a file or folder" });
        return !dialog.empty();
    }, 60s);
    if (!check(shown, "the file chooser appears for pick_legend_source")) {
        // The pick still waits on a chooser that may come late: close whatever has the keys.
        while (picked.wait_for(1s) != std::future_status::ready)
            run_program({ "xdotool", "key", "Escape" });
        return;
    }
    dialog = dialog.substr(0, dialog.find('\n'));
    run_program({ "xdotool", "windowactivate", "--sync", dialog });
    run_program({ "xdotool", "windowfocus", "--sync", dialog });
    // The location entry takes a typed path; "Use this folder" then takes the folder it names.
    run_program({ "xdotool", "key", "--clearmodifiers", "ctrl+l" });
    run_program({ "xdotool", "type", "--delay", "20", project.string() });
    std::this_thread::sleep_for(300ms); // the entry completes names as it is typed; let it settle
    run_program({ "xdotool", "key", "--clearmodifiers", "alt+f" });
    if (picked.wait_for(10s) != std::future_status::ready) {
        fail("the chooser did not answer to \"Use this folder\"; pressing Escape");
        run_program({ "xdotool", "key", "Escape" });
    }
    if (!check(picked.wait_for(20s) == std::future_status::ready, "pick_legend_source returns once the chooser closes"))
        return;
    auto result = picked.get();
    if (!check(bool(result), "pick_legend_source succeeds"))
        return;
    std::cerr << "legends e2e: picked " << result->dump() << std::endl;
    check((*result)["kind"] == "dir", "the chosen folder is reported as a folder");
    if (!check((*result)["path"] == project.string(), "the chosen path is the folder typed in"))
        return;

    auto imported = runtime::block_on(llm::cmd_import_legend_folder(app, state, project.string()));
    if (!check(bool(imported), "the folder imports: " + (imported ? std::string() : imported.error().message)))
        return;
    check((*imported)["body"].get<std::string>().ends_with("- Led the billing migration"), "the summary is appended to the active legend");
    auto llm = relay.requests("llm");
    check(llm.size() == 1 && llm[0].lane == "import", "one summary request on the import lane");
    if (!llm.empty()) {
        auto const& body = llm[0].body;
        check(body.find("### notes.md") != std::string::npos && body.find("### src/main.py") != std::string::npos, "the folder's text files are sent");
        check(body.find("outside the chosen folder") == std::string::npos, "nothing behind a link is read");
        check(body.find("dependency text") == std::string::npos, "skipped folders are not read");
    }
    check(relay.requests("gate").size() == 1, "one gate request for one batch");
    auto journal = read_journal(state->config.data_dir / "session.jsonl");
    bool recorded = false;
    for (auto const& r : journal)
        recorded = recorded || (r.is_object() && r.value("kind", "") == "legend_import" && r.value("files", 0) == 2);
    check(recorded, "the import is journaled with its two files");
}

}

int main()
{
    start_deadline(k_run_limit, "the legends end-to-end check");
    e2e::Display display;
    TempDir temp;

    auto relay = fake_relay::FakeRelay::create().value();
    relay->script_llm("import", { .text = "- Led the billing migration" });

    shell::ShellConfig config;
    config.web_data_dir = (temp.path() / "webdata").string();
    auto app = shell::make_gtk_shell(config);
    auto state = std::make_shared<state::AppState>();
    state->config.data_dir = temp.path() / "data";
    fs::create_directories(state->config.data_dir);
    state->config.proxy_base = relay->base_url();
    state->config.proxy_token = relay->token();
    state->config.wisp_model = "wisp-model";
    state->http = http::Client::create(http::Client::Options {}).value();
    state->journal = journal::Journal::open(state->config.data_dir / "session.jsonl");
    (void)legend::create(state->config.data_dir, legend::k_default_name);
    app->manage(state);

    app->set_setup([&](shell::Shell& s) {
        platform::install(platform::make_native_services());
        std::thread([&s, state, &relay, root = temp.path()] {
            drive(s, state, *relay, root);
            s.exit(failures() ? 1 : 0);
        }).detach();
    });

    auto status = app->run();
    if (!status) {
        std::cerr << "legends e2e: the shell did not run: " << status.error().message << std::endl;
        return 2;
    }
    if (failures() == 0)
        std::cerr << "legends e2e: all checks passed" << std::endl;
    // Leave without destructors: GTK still holds its X connection (see the overlays check).
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(failures() ? 1 : *status);
}
