cmake_minimum_required(VERSION 3.20)
# Fails when a source of LAYER includes a header of a folder it may not use:
# the folders form one stack, and a folder sees only those below it.
# Run at build time for every layer, so that an upward include fails the
# build whichever file it is added to.
#   cmake -DLAYER=capture -DALLOWED="logs;platform;common" -DSTAMP=... -P check_layer.cmake FILES...
set(bad "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${last})
  if(NOT "${CMAKE_ARGV${i}}" MATCHES "\\.(h|cpp)$")
    continue()
  endif()
  set(file "${CMAKE_ARGV${i}}")
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z0-9_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z0-9_]+)/.*" "\\1" folder "${line}")
    if(NOT folder STREQUAL LAYER AND NOT folder IN_LIST ALLOWED)
      string(APPEND bad "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${LAYER}/ may include only ${LAYER}/ and ${ALLOWED}; upward includes:${bad}")
endif()
file(TOUCH "${STAMP}")
