// The stand-in application ids for well-known programs that give none, by their WM_CLASS.
#include "platform/app_id.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(AppId, WellKnownProgramsAreNamedByTheirWindowClassInAnyCase)
{
    struct Case {
        char const* instance;
        char const* klass;
        char const* id;
    };
    Case const cases[] = {
        { "code", "Code", "com.microsoft.VSCode" },
        { "", "FIREFOX-ESR", "org.mozilla.firefox" },               // the class when the instance is empty
        { "Navigator", "firefox", "org.mozilla.firefox" },          // an unknown instance falls through to the class
        { "jetbrains-idea", "jetbrains-idea", "com.jetbrains.idea" }, // the product after the prefix
        { "JetBrains-PyCharm", "", "com.jetbrains.pycharm" },
        { "xterm", "XTerm", "" },
        { "", "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(platform::app_id_from_wm_class(c.instance, c.klass), c.id) << c.instance << " / " << c.klass;
}

TEST(AppId, AProcessKeyNamesOneStartOfTheProcess)
{
    auto key = platform::process_key(::getpid());
    EXPECT_EQ(key.rfind(std::to_string(::getpid()) + ":", 0), 0u) << key;
    EXPECT_GT(key.size(), std::to_string(::getpid()).size() + 1) << key;
    EXPECT_EQ(platform::process_key(::getpid()), key);
    EXPECT_FALSE(platform::process_name(::getpid()).empty());
}
