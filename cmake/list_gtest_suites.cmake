# Run after a GoogleTest executable is built: writes the names of its test suites, in the order the
# executable lists them, as a CMake list in the variable VAR of the file OUT.
#   cmake -DEXE=<executable> -DOUT=<file> -DVAR=<variable> -P list_gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

# Suite lines start in the first column and end with a dot (a typed suite adds "  # TypeParam = ...");
# test lines are indented. Semicolons would split the lines apart, and no suite name holds one.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    # A disabled suite would run nothing and pass: leave it out, as GoogleTest itself does.
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suite:\n${listing}")
endif()

set(content "set(${VAR} [==[${suites}]==])\n")
# Unchanged contents keep the file's time, so ctest sees no change when only the code changed.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
