/*
 * Builds each diagnostic line whole and hands it to write_all, which loops over partial writes
 * until every byte is out.
 */
#include "log.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace helper {

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void log(std::string_view message)
{
    std::string line;
    // Room for the nine bytes of "[helper] " plus the line feed, so the line is built with one
    // allocation.
    line.reserve(message.size() + 10);
    line.append("[helper] ").append(message).push_back('\n');
    write_all(STDERR_FILENO, line);
}

void write_usage()
{
    write_all(STDERR_FILENO, "usage: lumenfold-audio [mix|mic|system]\n");
}

}
