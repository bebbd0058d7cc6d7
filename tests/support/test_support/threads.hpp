// The test process's threads and the system's processes as /proc shows them, for checks that a thread
// an object owns has ended with it. A joined thread's entry may stay listed for a moment after the join
// returns: wait for it to go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The whole text of a /proc file; empty when it cannot be read. Read with read(2): a process or thread
// that ends while it is read fails the read (ESRCH), which a stream would throw.
inline std::string proc_text(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, std::size_t(n));
    ::close(fd);
    return n < 0 ? std::string() : out;
}

// How many threads of this process carry the name (as pthread_setname_np gave it, at most 15 bytes).
inline int threads_named(std::string const& name)
{
    int n = 0;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (proc_text(task.path() / "comm") == name + "\n")
            ++n;
    }
    return n;
}

inline bool thread_named(std::string const& name) { return threads_named(name) > 0; }

// The processes whose parent is this one.
inline std::vector<int> children_of(int parent)
{
    std::vector<int> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = proc_text(it->path() / "stat");
        // "pid (comm) state ppid …": the name may hold spaces and brackets, the last ")" ends it.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

// True while the process runs: it exists and is not a zombie left for its parent (or init) to reap.
inline bool process_running(int pid)
{
    std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
    auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

}
