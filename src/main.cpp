// A stand-in start-up: the GTK shell with the answer card. The real start-up replaces it.
#include "shell/gtk/gtk_shell.hpp"

#include <iostream>

int main()
{
    auto shell = shell::make_gtk_shell();
    // The setup callback builds the single answer window; if building fails, it prints the error
    // and asks the shell to exit with status 1.
    shell->set_setup([](shell::Shell& s) {
        shell::WindowConfig answer;
        answer.label = "answer";
        answer.page = "index.html";
        answer.title = "Orvenna";
        answer.size = { 440, 432 };
        answer.transparent = true;
        answer.decorations = false;
        answer.always_on_top = true;
        answer.focused = false;
        answer.visible_on_all_workspaces = true;
        answer.visible = true;
        if (auto w = s.build_window(answer); !w) {
            std::cerr << "[lumenfold] fatal: " << w.error().message << std::endl;
            s.exit(1);
        }
    });
    // The status returned by run becomes the process's exit code; a run that itself fails exits
    // with 1.
    auto status = shell->run();
    if (!status) {
        std::cerr << "[lumenfold] fatal: " << status.error().message << std::endl;
        return 1;
    }
    return *status;
}
