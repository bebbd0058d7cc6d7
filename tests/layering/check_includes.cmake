# Checks every #include "folder/…" under SRC against the folder rules:
#   base includes nothing of ours; net and shell include base; platform includes base and
#   shell/shell.hpp; core includes base, net and platform; the feature folders come in a fixed order and
#   each may include base, net, shell, platform, core and the features before it; app may include
#   anything, and nothing outside app includes app.
# Run: cmake -DSRC=<src folder> -P check_includes.cmake. Fails with one line per forbidden include.
cmake_minimum_required(VERSION 3.25)
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src folder> -P check_includes.cmake")
endif()

get_filename_component(SRC "${SRC}" ABSOLUTE)

set(features overlays legends answer listening ax wisp sessions shortcuts diagnostics)
set(allowed_base base)
set(allowed_net base net)
set(allowed_shell base shell)
set(allowed_platform base platform)
set(allowed_core base net platform core)
set(below base net shell platform core)
foreach(feature IN LISTS features)
  list(APPEND below ${feature})
  set(allowed_${feature} ${below})
endforeach()
set(known base net shell platform core ${features} app)

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp)
set(faults "")
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(NOT folder IN_LIST known)
    list(APPEND faults "${file}: not in a known folder")
    continue()
  endif()
  file(STRINGS ${SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    if(NOT target MATCHES "/" OR NOT target_folder IN_LIST known)
      continue() # generated or system-style headers
    endif()
    if(folder STREQUAL "app" OR target_folder STREQUAL folder)
      continue()
    endif()
    if(folder STREQUAL "platform" AND target STREQUAL "shell/shell.hpp")
      continue()
    endif()
    if(NOT target_folder IN_LIST allowed_${folder})
      list(APPEND faults "${file}: ${folder}/ may not include \"${target}\"")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes against the folder rules:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files follow the folder rules")
