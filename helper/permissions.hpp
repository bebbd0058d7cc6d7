// The modes "perm" and "permcheck": one JSON line with the two capture permissions and what capture
// would hear. The Linux desktop asks no consent, so both modes only look: the microphone counts as
// granted when a sound server answers and has a default source, the screen when the X display opens
// and its root window can be read; "output" says whether the server's default output has a monitor to
// record the computer's sound from, "soundServer" whether a server answered at all. Nothing is ever
// requested, so "perm" reports exactly what "permcheck" does.
#pragma once

#include <string>

namespace helper {

struct Permissions {
    bool mic = false;
    bool screen = false;
    bool output = false;
    bool sound_server = false;
};

Permissions check_permissions();

// {"mic":true,"output":true,"screen":false,"soundServer":true} and a line feed, without spaces, keys
// in this order.
std::string permission_line(Permissions permissions);

// Prints the line and returns the exit status (always 0).
int run_permission_report();

}
