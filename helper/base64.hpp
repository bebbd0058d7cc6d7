// Base64 text of binary data: the standard alphabet with "=" padding and no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace helper {

std::string base64_encode(std::string_view bytes);

}
