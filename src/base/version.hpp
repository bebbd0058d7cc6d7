// The program's version, as the build names it (the project version in the top CMakeLists.txt). Every
// place that reports or sends the version reads it from here.
#pragma once

namespace version {

inline constexpr char k_text[] = LUMENFOLD_VERSION;

}
