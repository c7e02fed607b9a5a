# Small helpers that keep each subsystem's CMakeLists.txt to a few lines.
include_guard(GLOBAL)

set(NV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(NV_WERROR)
  list(APPEND NV_WARNINGS -Werror)
endif()

add_library(nv_options INTERFACE)
target_compile_options(nv_options INTERFACE ${NV_WARNINGS})
target_compile_definitions(nv_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_include_directories(nv_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
if(NV_SANITIZE)
  target_compile_options(nv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(nv_options INTERFACE -fsanitize=address,undefined)
endif()

# Tests run in a PID namespace of their own where the machine allows it: the
# single-instance test matches the process name, so a norvane-service started
# by anyone else on the machine would stop the copies a test starts.
execute_process(COMMAND unshare --pid --fork --kill-child --mount-proc true
  RESULT_VARIABLE NV_UNSHARE_RC OUTPUT_QUIET ERROR_QUIET)
if(NV_UNSHARE_RC EQUAL 0)
  set(NV_TEST_LAUNCHER unshare --pid --fork --kill-child --mount-proc)
else()
  set(NV_TEST_LAUNCHER)
endif()

# nv_library(name SOURCES a.cpp ... DEPS lib ... [PCH])
function(nv_library name)
  cmake_parse_arguments(A "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC nv_options ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/base/pch.hpp)
  endif()
endfunction()

# nv_test(name SOURCES a_test.cpp ... DEPS lib ... [LABELS unit|e2e|browser] [LOCK name] [TIMEOUT s])
function(nv_test name)
  cmake_parse_arguments(A "PCH" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE nv_options ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/base/pch.hpp)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${NV_TEST_LAUNCHER} $<TARGET_FILE:${name}> WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "NV_BINARY=$<TARGET_FILE:norvane-service>;NV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=0")
  if(A_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_LOCK}")
  endif()
endfunction()
