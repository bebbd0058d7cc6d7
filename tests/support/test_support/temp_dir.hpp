// The one temporary folder of the tests: a fresh private folder that goes with everything in it when the
// object goes. Needs nothing but the standard library, so every test target (the end-to-end harness and
// the test peers' own tests too) shares it. Include it as "test_support/temp_dir.hpp".
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// <base>/<prefix>-XXXXXX made by mkdtemp (so mode 0700 and never an existing path); base is the system's
// temporary folder unless given. Throws when no folder can be made. The removal first gives the owner
// back every right on the folder, so a test that took them away still leaves nothing behind.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "lumenfold-test",
        std::filesystem::path const& base = std::filesystem::temp_directory_path())
    {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& rest) const { return m_path / rest; }

private:
    std::filesystem::path m_path;
};

}
