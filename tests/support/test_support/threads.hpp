// The threads of the test process by name, for checks that a thread an object owns has ended with it.
// A joined thread's entry may stay listed for a moment after the join returns: wait for it to go.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// How many threads of this process carry the name (as pthread_setname_np gave it, at most 15 bytes).
inline int threads_named(std::string const& name)
{
    int n = 0;
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name)
            ++n;
    }
    return n;
}

inline bool thread_named(std::string const& name) { return threads_named(name) > 0; }

}
