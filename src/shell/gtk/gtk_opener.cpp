// The opener: addresses go to the desktop's default handler through GIO, with the address as data; no
// shell and no command line is built.
#include "shell/gtk/gtk_internal.hpp"

#include <gio/gio.h>

namespace shell {

Result<> GtkShell::open_url(std::string const& url)
{
    g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return util::error("cannot open \"" + url + "\": it is not an absolute address (scheme:...)");
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return util::error("cannot open " + url + ": " + (error ? error->message : "no application to open it"));
    return {};
}

}
