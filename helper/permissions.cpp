/*
 * Gathers the report in check_permissions, whose client lives only inside its block, so its sound
 * server connection is closed before the screen is checked; run_permission_report then prints it
 * as one JSON line.
 */
#include "permissions.hpp"

#include "log.hpp"
#include "pulse.hpp"
#include "screenshot.hpp"

#include <unistd.h>

namespace helper {

Permissions check_permissions()
{
    Permissions result;
    {
        // Only a look: a missing server is not started for it.
        pulse::Client client;
        // connect returns an error text, empty on success, so an empty result means a server
        // answered.
        result.sound_server = client.connect(pulse::Autospawn::No).empty();
        result.mic = result.sound_server && client.has_default_source();
        result.output = result.sound_server && client.has_default_output();
    }
    result.screen = screen_readable();
    return result;
}

std::string permission_line(Permissions permissions)
{
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("{\"mic\":") + flag(permissions.mic) + ",\"output\":" + flag(permissions.output) + ",\"screen\":" + flag(permissions.screen)
        + ",\"soundServer\":" + flag(permissions.sound_server) + "}\n";
}

int run_permission_report()
{
    write_all(STDOUT_FILENO, permission_line(check_permissions()));
    return 0;
}

}
