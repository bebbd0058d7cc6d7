// What tests ask of the task runtime: whether everything a test started has ended before the next begins.
#pragma once

#include <cstddef>

namespace runtime::testing {

// Tasks started by runtime::spawn that have not ended yet (their frames are gone once they are counted out).
std::size_t live_tasks();

}
