# Precompiled headers: the heavy third-party headers are compiled once per
# build and reused by every target (REUSE_FROM), which works because all of
# them share the same flags. Two precompiled headers exist:
#   zuv41_pch       ZUV41_PCH_HEADERS, for the libraries and the programs
#   zuv41_test_pch  the same plus ZUV41_TEST_PCH_HEADERS, for the test programs
# To change what is precompiled, edit the two lists below; the targets the
# headers come from go into ZUV41_PCH_USAGE (their definitions and include
# folders reach every target through zuv41_base, so the flags stay the same).
# ZUV41_PCH=OFF builds without them.
option(ZUV41_PCH "Precompile the heavy third-party headers" ON)

set(ZUV41_PCH_HEADERS
  <nlohmann/json.hpp>
  <fmt/format.h>
  <string> <string_view> <vector> <map> <optional> <expected> <memory>
  <functional> <chrono> <mutex> <thread> <filesystem> <algorithm>)
set(ZUV41_PCH_USAGE nlohmann_json::nlohmann_json fmt::fmt)
set(ZUV41_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# The flags of the headers above, for zuv41_base: compile definitions,
# options and include folders only (linking stays with the folders that use
# them).
function(zuv41_pch_usage_requirements target)
  foreach(dep IN LISTS ZUV41_PCH_USAGE)
    target_compile_definitions(${target} INTERFACE $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_OPTIONS>)
    target_include_directories(${target} SYSTEM INTERFACE $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# zuv41_pch_host(<name> <headers> <libraries...>): an object library that
# only compiles the precompiled header.
function(zuv41_pch_host name headers)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "// Hosts the precompiled header ${name}.\n")
  add_library(${name} OBJECT "${source}")
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# zuv41_use_pch(<target> [TEST]): reuse the libraries' precompiled header, or
# with TEST the test programs' one.
function(zuv41_use_pch target)
  if(NOT ZUV41_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM zuv41_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM zuv41_pch)
  endif()
endfunction()
