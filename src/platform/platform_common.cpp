#include "platform/platform.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

// Never destroyed: the accessibility worker and jobs on the blocking pool may still ask for the
// services while the process exits and runs its static destructors.
std::mutex& g_mutex = *new std::mutex;
std::optional<Services>& g_services = *new std::optional<Services>;

}

void install(Services services)
{
    std::lock_guard lock(g_mutex);
    g_services = std::move(services);
}

bool installed()
{
    std::lock_guard lock(g_mutex);
    return g_services.has_value();
}

Services services()
{
    std::lock_guard lock(g_mutex);
    if (!g_services)
        throw std::logic_error("no platform services are installed: the program must install them before it starts the back end");
    return *g_services;
}

}
