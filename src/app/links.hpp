// The links: what each feature gives the features below it, in one list (src/app/links.cpp). prepare()
// sets them in the AppState before the state is shared; tests that run the real setup hook start from
// the same list.
#pragma once

#include "core/links.hpp"

namespace app {

// Every link the application sets: the wisp's entry points for the answer engine, question handling,
// the test hooks and the watchdog; the capture helper's screenshots; the diagnostics window and the
// card's permission request for the shortcuts; live capture restarted for the watchdog. The caret
// lookup stays empty: the wisp uses the accessibility worker's.
state::Links links();

}
