#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace test_support {

// A small file system of its own at a folder (tmpfs, which needs the right to mount), full to its last
// byte before anything runs on it; unmounted when the object goes.
class FullDisk {
public:
    // `size` is tmpfs's: "1m", "64m".
    explicit FullDisk(std::filesystem::path where, std::string const& size = "1m")
        : m_where(std::move(where))
    {
        std::filesystem::create_directories(m_where);
        std::string const options = "size=" + size + ",mode=0700";
        if (::mount("lumenfold-test", m_where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            m_error = std::strerror(errno);
            return;
        }
        m_mounted = true;
        int fd = ::open((m_where / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string block(4096, '\0');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) { }
        // What is left is less than a block: one byte at a time.
        while (fd >= 0 && ::write(fd, block.data(), 1) > 0) { }
        if (fd >= 0)
            ::close(fd);
    }
    ~FullDisk()
    {
        if (m_mounted)
            ::umount2(m_where.c_str(), MNT_DETACH);
    }
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;
    bool mounted() const { return m_mounted; }
    std::string const& error() const { return m_error; }
    // Takes the filler away: the disk has room again.
    void make_room() { std::filesystem::remove(m_where / "filler"); }

private:
    std::filesystem::path m_where;
    bool m_mounted { false };
    std::string m_error;
};

}
