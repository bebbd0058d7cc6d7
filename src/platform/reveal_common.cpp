#include "platform/reveal.hpp"
#include "base/util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>


namespace platform {

Result<> SpawnReveal::reveal(std::filesystem::path const& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::string program = m_program.string();
    std::string target = path.string();
    std::vector<char*> argv { program.data(), target.data(), nullptr };

    pid_t pid = -1;
    int rc = util::spawn_program(&pid, program.c_str(), &actions, argv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return util::error(std::strerror(rc));

    // The opener normally hands over to the file manager and exits at once; one that exits failing
    // found nothing to show the folder with. One still running after the wait is reaped whenever it ends.
    auto ended = std::make_shared<std::promise<int>>();
    std::future<int> status = ended->get_future();
    try {
        std::thread([pid, ended] {
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) { }
            ended->set_value(st);
        }).detach();
    } catch (std::system_error const&) {
        // No thread for the reaper: the opener stays a zombie until the process ends, which is harmless.
        return {};
    }
    if (status.wait_for(m_patience) != std::future_status::ready)
        return {};
    int st = status.get();
    std::string name = m_program.filename().string();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return {};
    std::string how = WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st)) : "was killed by signal " + std::to_string(WTERMSIG(st));
    return util::error("no file manager opened it (" + name + " " + how + "); install a file manager or open the folder yourself");
    return {};
}

}
