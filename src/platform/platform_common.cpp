#include "platform/platform.hpp"

#include <mutex>

namespace platform {

namespace {

std::mutex g_mutex;
std::optional<Services> g_services;

}

void install(Services services)
{
    std::lock_guard lock(g_mutex);
    g_services = std::move(services);
}

Services services()
{
    std::lock_guard lock(g_mutex);
    if (!g_services)
        g_services = make_fake_services();
    return *g_services;
}

}
