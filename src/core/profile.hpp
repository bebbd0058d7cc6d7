// The candidate's profile: context.md in the data directory, which the answers read. A first start
// writes a sample there for the user to replace; while the file holds it byte for byte it speaks for
// nobody, so the answers leave it out and the first legend is not seeded from it.
#pragma once

#include <filesystem>
#include <string_view>

namespace profile {

inline constexpr char k_sample[] = "# Candidate context\n\nName: Kestrin\nRole: senior software engineer\n\n## Experience\n"
                                   "- Built and scaled a payments ledger; cut p99 latency 40%.\n- Led a 4-person platform team.\n\n"
                                   "## Notes\n- Prefers Rust, TypeScript, Python.\n";

// Whether this text is the sample byte for byte.
bool is_sample(std::string_view text);
// Whether the file holds the sample byte for byte; a file that cannot be read does not.
bool file_is_sample(std::filesystem::path const& path);

}
