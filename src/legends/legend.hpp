// The legend store: the candidate's profile notes, one folder per legend under <data>/legends, each
// holding lumenfold.md, with the active legend's name in legend-active.txt. Nothing is kept in
// memory; every call reads or writes the files, from whichever thread calls it. So far only what
// start-up seeds with: list, create, path_for and the slug rule.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace legend {

inline constexpr char k_default_name[] = "Legend 1";
inline constexpr char k_template[] = "# Legend\n\nOne fact per line. Who this candidate is, what they built, what they claim.\n";

// The folder name of a legend: lower-case ASCII letters, digits, "-" and "_"; every run of other
// characters becomes one "-"; dashes trimmed at both ends; "legend-1" when nothing is left.
std::string slug(std::string const& name);
// <data>/legends/<slug>/lumenfold.md
std::filesystem::path path_for(std::filesystem::path const& data, std::string const& name);
// The legend folders (folders or links to folders, UTF-8 names, not hidden), sorted by bytes.
std::vector<std::string> list(std::filesystem::path const& data);
// Creates the legend's folder and, when its file is missing, writes the template.
util::Result<> create(std::filesystem::path const& data, std::string const& name);

}
