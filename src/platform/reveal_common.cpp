#include "platform/reveal.hpp"
#include "platform/launch.hpp"

#include <sys/wait.h>

namespace platform {

runtime::Task<Result<>> SpawnReveal::reveal(std::filesystem::path path)
{
    // The opener normally hands over to the file manager and exits; one that exits failing found
    // nothing to show the folder with. Nothing of this object is read after the wait.
    std::string name = m_program.filename().string();
    // A named vector: g++ 12 cannot keep a braced list's array in a coroutine's frame.
    std::vector<std::string> args;
    args.push_back(m_program.string());
    args.push_back(path.string());
    auto launched = co_await launch_and_wait(std::move(args), m_limit);
    if (!launched)
        co_return launched.error();
    if (!launched->wait_status)
        co_return Result<> {};
    int st = *launched->wait_status;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        co_return Result<> {};
    std::string how = WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st)) : "was killed by signal " + std::to_string(WTERMSIG(st));
    co_return util::error("no file manager opened it (" + name + " " + how + "); install a file manager or open the folder yourself");
}

}
