// The main of every GoogleTest binary: the scriptable platform fakes stand in for the desktop before any
// test runs, since the back end refuses to run without installed platform services.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    platform::install(platform::make_fake_services());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
