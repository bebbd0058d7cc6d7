// The candidate's profile: context.md in the data directory, which the answers read. A first start
// writes a sample there for the user to replace; while the file holds it it speaks for nobody, so the
// answers leave it out and the first legend is not seeded from it. An editor may save the sample again
// with other line ends, a byte-order mark or blank lines at its end: it is still the sample.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace profile {

inline constexpr char k_sample[] = "# Candidate context\n\nName: Kestrin\nRole: senior software engineer\n\n## Experience\n"
                                   "- Built and scaled a payments ledger; cut p99 latency 40%.\n- Led a 4-person platform team.\n\n"
                                   "## Notes\n- Prefers Rust, TypeScript, Python.\n";

// What the file gives the answers.
enum class Holds {
    own, // the user's profile, which the answers carry
    sample, // the sample a first start wrote
    nothing, // no file, or only white space
    unreadable, // a file (or something else) at the path that cannot be read
};

// "own", "sample", "nothing" or "unreadable", as the settings panel and the import notice receive it.
std::string_view holds_name(Holds holds);

struct Profile {
    Holds holds { Holds::nothing };
    // The user's own text without a byte-order mark; empty unless holds is own.
    std::string text;
};

// Whether this text is the sample, whatever its line ends, byte-order mark and trailing blank lines.
bool is_sample(std::string_view text);
// Reads the file afresh, as the answers and the settings panel use it.
Profile read(std::filesystem::path const& path);

}
