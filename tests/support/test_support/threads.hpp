// The threads of the test process by name, for checks that a thread an object owns has ended with it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// Whether a thread of this process carries the name (as pthread_setname_np gave it, at most 15 bytes).
inline bool thread_named(std::string const& name)
{
    std::error_code ec;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name)
            return true;
    }
    return false;
}

}
