// Helpers for the tests of start-up, configuration, journal and settings: a private temporary folder
// per test, environment variables set for one scope, and whole-file reads and writes.
#pragma once

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable and restores it at the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value)
        : m_name(std::move(name))
    {
        if (char const* old = std::getenv(m_name.c_str()))
            m_old = old;
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline void write_text(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> read_lines(fs::path const& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The records of one kind in a journal file (one JSON object per line), in file order.
inline std::vector<nlohmann::json> journal_records(fs::path const& path, std::string const& kind)
{
    std::vector<nlohmann::json> out;
    for (auto const& line : read_lines(path)) {
        auto r = nlohmann::json::parse(line, nullptr, false);
        if (r.is_object() && r.value("kind", "") == kind)
            out.push_back(std::move(r));
    }
    return out;
}

// A 16 kHz mono 16-bit PCM WAV file holding the samples (the RIFF size field is left unset, as the
// decoder ignores it).
inline std::string pcm16_wav(std::vector<std::int16_t> const& samples)
{
    std::string wav = "RIFF....WAVEfmt ";
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            wav += char((v >> (8 * i)) & 0xff);
    };
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(16000, 4);
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    wav += "data";
    put(std::uint32_t(samples.size() * 2), 4);
    for (auto s : samples)
        put(std::uint16_t(s), 2);
    return wav;
}

}
