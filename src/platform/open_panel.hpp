// The open panel: a modal chooser for one file or folder. run() must be called on the main thread and
// blocks it (in a nested event loop) until the user closes the panel.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct OpenPanelOptions {
    bool can_choose_files { true };
    bool can_choose_directories { true };
    bool allows_multiple_selection { false };
    bool can_create_directories { false };
};

// The response of the GTK chooser's "Use this folder" button, beside GTK's own accept and cancel.
inline constexpr int k_use_folder_response = 1;

class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // The file-system path of the chosen file or folder; nullopt when cancelled or nothing was chosen.
    virtual std::optional<std::string> run(OpenPanelOptions const& options) = 0;
};

}
