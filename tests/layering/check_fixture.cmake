# Runs check_includes.cmake on the fixture and requires exactly the faults listed here: each form of
# the upward include is refused, and the system headers are not taken for ours.
# Run: cmake -DCHECK=<check_includes.cmake> -DFIXTURE=<fixture folder> -P check_fixture.cmake
cmake_minimum_required(VERSION 3.25)
set(expected
  "core/leak.cpp: core/ may not include \"answer/run.hpp\""
  "core/leak_angle.cpp: core/ may not include <answer/run.hpp>"
  "core/leak_relative.cpp: core/ may not include \"../answer/run.hpp\" (answer/run.hpp)")

execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE} -P ${CHECK}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(code EQUAL 0)
  message(FATAL_ERROR "the check passed a fixture with forbidden includes:\n${out}${err}")
endif()
string(REGEX MATCHALL "[^\n]*: [^\n]*/ may not include [^\n]*|[^\n]*: not in a known folder" found "${err}")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  list(JOIN expected "\n" want)
  list(JOIN found "\n" got)
  message(NOTICE "expected these faults:\n${want}\nbut the check reported:\n${got}\nits whole output:\n${out}${err}")
  message(FATAL_ERROR "the check's faults on the fixture differ from the expected ones")
endif()
list(LENGTH found count)
message(STATUS "the check refuses the fixture's ${count} forbidden includes and nothing else")
