// The opener: addresses go to the desktop's default handler and files are shown in the file manager,
// all through GIO and D-Bus calls with their arguments as data; no shell and no command line is built.
#include "shell/gtk/gtk_internal.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace shell {

namespace {

constexpr int k_file_manager_timeout_ms = 3000;

// Connecting to a session bus that is not there would make GIO try to start one; only use a bus the
// session already has.
bool session_bus_available()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    g_autofree char* socket = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    return g_file_test(socket, G_FILE_TEST_EXISTS);
}

Result<> launch_default(std::string const& uri)
{
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return util::error(error ? error->message : "no application to open it");
    return {};
}

}

Result<> GtkShell::open_url(std::string const& url)
{
    g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return util::error("cannot open \"" + url + "\": it is not an absolute address (scheme:...)");
    if (auto r = launch_default(url); !r)
        return util::error("cannot open " + url + ": " + r.error().message);
    return {};
}

Result<> GtkShell::reveal(std::string const& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (path.empty() || ec || !fs::exists(absolute, ec))
        return util::error("cannot reveal \"" + path + "\": there is no such file or folder");
    absolute = absolute.lexically_normal();
    g_autoptr(GError) error = nullptr;
    g_autofree char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri)
        return util::error("cannot reveal \"" + path + "\": " + (error ? error->message : "not a valid file name"));

    std::string why = "no session bus";
    if (session_bus_available()) {
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus) {
            char const* uris[] = { uri, nullptr };
            g_autoptr(GVariant) answer = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, k_file_manager_timeout_ms, nullptr, &error);
            if (answer)
                return {};
        }
        why = error ? error->message : "the file manager did not answer";
    }
    // No file manager service: open the folder that holds the item instead.
    g_autofree char* parent = g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr);
    if (parent) {
        if (auto r = launch_default(parent); r)
            return {};
        else
            why += "; " + r.error().message;
    }
    return util::error("cannot reveal " + absolute.string() + ": " + why);
}

}
