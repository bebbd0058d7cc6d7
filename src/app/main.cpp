// The process entry: start-up, the GTK shell and its event loop all happen in app::run.
#include "app/app.hpp"
#include "app/stop.hpp"
#include "core/config.hpp"
#include "base/allocator.hpp"
#include "base/child_exit.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The launcher's question, answered from this program's own reading of its configuration: nothing
    // else of a start happens (no data folder, no lock, no window). The first line tells the launcher
    // that this build knows the question: an older one ignores it and prints nothing of the kind.
    if (argc > 1 && std::strcmp(argv[1], "--print-relay") == 0) {
        std::fputs("lumenfold relay report\n", stdout);
        std::fputs(config::relay_report(config::read_env_files()).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    util::tune_allocator();
    // Before anything can start a thread, and kept across the exec below (app::run says why).
    stop::block_stop_signals();
    platform::settle_session_bus();
    // WebKit's own allocator keeps a scavenger thread that wakes several times a second, and on our
    // small pages it cost more CPU than the C library's. WebKit reads the choice while its libraries load,
    // before main, so this process starts itself once more with it set; the pages' processes inherit it.
    // A value the user set is kept, and a failed restart goes on as is.
    if (!std::getenv("Malloc")) {
        setenv("Malloc", "1", 1);
        // By its own path, so that the process keeps its name.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            execv(self, argv);
        }
    }
    int status = app::run([](shell::ShellConfig config) {
        // The X11 and GTK platform services go with the GTK shell; they touch the toolkit only when used.
        platform::install(platform::make_native_services());
        return shell::make_gtk_shell(std::move(config));
    },
        shell::make_gtk_context);
    // The runtime's threads live as long as the process; tearing the statics down under them could turn
    // a clean status into a crash, so the process leaves without running the static destructors. The
    // helpers' groups go first: nothing the program started for itself outlives it.
    runtime::end_helpers();
    std::fflush(nullptr);
    std::_Exit(status);
}
