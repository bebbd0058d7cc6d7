// What names an application process, read from /proc: the application id its launcher gave it (in its
// environment or its cgroup), a stand-in id for well-known programs that give none (by their WM_CLASS),
// the process's own name, and a key for one start of a process. Plain file reads: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The reverse-DNS id from FLATPAK_ID, or from the desktop file named in GIO_LAUNCHED_DESKTOP_FILE; empty
// when neither gives one.
std::string app_id_from_environment(std::int32_t pid);
// The id a desktop launcher put into the process's systemd unit ("app-flatpak-<id>-<n>.scope",
// "app-gnome-<id>-<n>.scope", "app-<id>@<n>.service" and the like); empty when none did.
std::string app_id_from_cgroup(std::int32_t pid);
// A stand-in id for well-known editors and browsers by their WM_CLASS instance or class (either case);
// empty for any other program.
std::string app_id_from_wm_class(std::string const& instance, std::string const& klass);
// The process's command name (/proc/<pid>/comm); empty when it cannot be read.
std::string process_name(std::int32_t pid);
// The pid with the process's start time: a process id that comes back for another program gives
// another key.
std::string process_key(std::int32_t pid);

}
