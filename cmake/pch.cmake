# Precompiled headers: the standard, Asio and JSON headers nearly every unit parses, plus GoogleTest for the
# tests. Each kind is compiled once, in a holder target of its own, and every other C++ target reuses it;
# a reused header must be built with the same macros, so every user compiles with -pthread
# (which defines _REENTRANT) like the holder, as the GLib users already do.
option(DRELT_PCH "Precompile the heavy standard and third-party headers" ON)
# GCC 12 inlines libstdc++'s strings differently when their header comes precompiled, and its bounds and
# string-copy checks then see a copy past a string's small buffer where none is (the same units compile
# clean without the precompiled header). The address-sanitizer build still catches real overruns.
if(DRELT_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
endif()

set(drelt_pch_headers
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <unordered_map> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
# The tests' own check of the JSON library's preconditions comes first, before the JSON header sees it.
set(drelt_json_check ${PROJECT_SOURCE_DIR}/tests/support/include/drelt/testsupport/json_check.hpp)
set(drelt_pch_test_headers ${drelt_json_check} ${drelt_pch_headers}
  <boost/asio/executor_work_guard.hpp> <boost/asio/use_future.hpp> <gtest/gtest.h>)

function(drelt_pch_holder name)
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiles the precompiled header of ${name}; has no code of its own.\n")
  endif()
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE -pthread)
  target_link_libraries(${name} PRIVATE Boost::headers nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${name} PRIVATE ${drelt_pch_${name}_headers})
endfunction()

# The C++ targets of a folder and the folders below it.
function(drelt_pch_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    drelt_pch_targets(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The test targets (those that link GoogleTest) read JSON with its preconditions checked, whatever NDEBUG
# says: through the test precompiled header, or without one by including the check first.
function(drelt_check_json_in_tests)
  if(NOT DRELT_TESTS OR DRELT_PCH)
    return()
  endif()
  drelt_pch_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND links MATCHES "GTest::")
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${drelt_json_check}>")
    endif()
  endforeach()
endfunction()

# Called once at the end of the top folder, when every target exists.
function(drelt_use_pch)
  drelt_check_json_in_tests()
  if(NOT DRELT_PCH)
    return()
  endif()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json REQUIRED)
  set(drelt_pch_drelt-pch_headers ${drelt_pch_headers})
  drelt_pch_holder(drelt-pch)
  if(DRELT_TESTS)
    set(drelt_pch_drelt-pch-test_headers ${drelt_pch_test_headers})
    drelt_pch_holder(drelt-pch-test GTest::gtest)
  endif()
  drelt_pch_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^drelt-pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(c_sources ${sources})
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    if(NOT sources)
      continue()
    endif()
    # The holders are C++ only.
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(c_sources)
      get_target_property(dir ${target} SOURCE_DIR)
      set_source_files_properties(${c_sources} DIRECTORY ${dir} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(DRELT_TESTS AND links MATCHES "GTest::")
      set(holder drelt-pch-test)
    else()
      set(holder drelt-pch)
    endif()
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endforeach()
endfunction()
