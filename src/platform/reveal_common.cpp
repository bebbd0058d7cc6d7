#include "platform/reveal.hpp"
#include "base/util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

    // The opener normally hands over to the file manager and exits at once; reap it whenever it does.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (std::system_error const&) {
        // No thread for the reaper: the opener stays a zombie until the process ends, which is harmless.
    }
    return {};
}

}
