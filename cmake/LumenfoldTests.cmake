# How test executables are built and registered with ctest.

set(_lumenfold_list_suites "${CMAKE_CURRENT_LIST_DIR}/list_gtest_suites.cmake")

# A test executable is linked at a fixed address: a sanitized binary of several hundred megabytes then
# starts without applying its relocations, which is most of the start-up cost of a short test.
function(lumenfold_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# Registers a GoogleTest executable as one ctest entry per test suite, named <PREFIX><Suite> and running
# that suite alone: a few dozen processes instead of one per test, while a failure still names its suite
# and the output shows each test's result. After every build the executable lists its tests, and ctest
# reads the suites from that list. PROPERTIES are set on every entry (TIMEOUT counts for the whole suite).
# POSITION_INDEPENDENT keeps the default linking, for a program that does not run right at a fixed address.
#
#   lumenfold_gtest_suites(<target> PREFIX <prefix> [POSITION_INDEPENDENT] [PROPERTIES <name> <value>...])
function(lumenfold_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "POSITION_INDEPENDENT" "PREFIX" "PROPERTIES")
  if(NOT arg_POSITION_INDEPENDENT)
    lumenfold_test_executable(${target})
  endif()

  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DEXE=$<TARGET_FILE:${target}>" "-DOUT=${list_file}" "-DVAR=${target}_suites"
            -P "${_lumenfold_list_suites}"
    BYPRODUCTS "${list_file}"
    VERBATIM)

  set(properties "")
  foreach(item IN LISTS arg_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(exe "$<TARGET_FILE:${target}>")
  string(CONFIGURE [==[
if(EXISTS "@list_file@")
  include("@list_file@")
  foreach(suite IN LISTS @target@_suites)
    add_test("@arg_PREFIX@${suite}" "@exe@" "--gtest_filter=${suite}.*")
    set_tests_properties("@arg_PREFIX@${suite}" PROPERTIES@properties@)
  endforeach()
else()
  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)
endif()
]==] content @ONLY)
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
