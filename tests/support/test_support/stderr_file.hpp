// Sends this process's standard error to a file that the test may read at any moment, and restores it
// when the object goes. Tests that check the program's one-line messages on standard error use it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace test_support {

class StderrFile {
public:
    explicit StderrFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    StderrFile(StderrFile const&) = delete;
    StderrFile& operator=(StderrFile const&) = delete;
    ~StderrFile()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

    std::string text() const
    {
        std::fflush(stderr);
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::filesystem::path m_path;
    int m_saved { -1 };
};

}
