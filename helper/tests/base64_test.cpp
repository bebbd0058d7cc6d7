/*
 * Compares two encodings byte for byte: base64 of fixed inputs, and the permission line built from
 * four flags.
 */
#include "base64.hpp"
#include "permissions.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesTheStandardAlphabetWithPadding)
{
    // One to six bytes cover every padding case (two '=' signs, one, none); binary rows hold zero
    // bytes, so they are given an explicit length.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string_view("\xff\x00\xfe", 3), "/wD+" },
        { std::string_view("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo=" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper::base64_encode(c.in), c.out) << "input of " << c.in.size() << " bytes";
}

TEST(PermissionLine, HasExactlyTheExpectedBytes)
{
    // The keys come out in alphabetical order, not in field order, and the line ends with a
    // newline.
    EXPECT_EQ(helper::permission_line({ .mic = true, .screen = true, .output = true, .sound_server = true }),
        "{\"mic\":true,\"output\":true,\"screen\":true,\"soundServer\":true}\n");
    EXPECT_EQ(helper::permission_line({ .mic = true, .screen = false, .output = false, .sound_server = true }),
        "{\"mic\":true,\"output\":false,\"screen\":false,\"soundServer\":true}\n");
    EXPECT_EQ(helper::permission_line({ .mic = false, .screen = true, .output = true, .sound_server = true }),
        "{\"mic\":false,\"output\":true,\"screen\":true,\"soundServer\":true}\n");
    // Default flags all give false.
    EXPECT_EQ(helper::permission_line({}), "{\"mic\":false,\"output\":false,\"screen\":false,\"soundServer\":false}\n");
}

}
