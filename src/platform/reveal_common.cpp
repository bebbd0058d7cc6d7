#include "platform/reveal.hpp"
#include "platform/launch.hpp"

#include <sys/wait.h>

namespace platform {

Result<> SpawnReveal::reveal(std::filesystem::path const& path)
{
    // The opener normally hands over to the file manager and exits at once; one that exits failing
    // found nothing to show the folder with. One still running after the wait is reaped whenever it ends.
    auto launched = launch({ m_program.string(), path.string() }, m_patience);
    if (!launched)
        return launched.error();
    if (!launched->wait_status)
        return {};
    int st = *launched->wait_status;
    std::string name = m_program.filename().string();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return {};
    std::string how = WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st)) : "was killed by signal " + std::to_string(WTERMSIG(st));
    return util::error("no file manager opened it (" + name + " " + how + "); install a file manager or open the folder yourself");
}

}
