// Application profiles: which kind of editor the user types in, chosen from the application's
// identifier and name, tells the wisp how to draw code there and which language to assume. Pure
// functions; any thread.
#pragma once

#include "platform/ax.hpp"

#include <string_view>

namespace ax {

// The profile for an application; either text may be empty. Never fails.
Profile profile_for(std::string_view bundle_id, std::string_view name);

// The font size to assume when the element names none: Chrome draws text a point larger.
double default_font_size(Profile const& profile);

}
