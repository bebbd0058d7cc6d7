// The process entry: start-up, the GTK shell and its event loop all happen in app::run.
#include "app/app.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>

int main()
{
    // The pages' processes use the C library's allocator: WebKit's own keeps a scavenger thread that
    // wakes several times a second, and on our small pages it cost more CPU. This process has set its
    // allocator up before main, so only the processes started from here take the choice. A value the
    // user set is kept.
    setenv("Malloc", "1", 0);
    int status = app::run([](shell::ShellConfig config) {
        // The X11 and GTK platform services go with the GTK shell; they touch the toolkit only when used.
        platform::install(platform::make_native_services());
        return shell::make_gtk_shell(std::move(config));
    },
        shell::make_gtk_context);
    // The runtime's threads may still be at work; tearing the statics down under them could turn a
    // clean status into a crash, so the process leaves without running the static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
