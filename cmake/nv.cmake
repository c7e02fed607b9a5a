# Small helpers that keep each subsystem's CMakeLists.txt to a few lines.
include_guard(GLOBAL)

# A build without a build type would have neither optimisation nor debug
# information: the default is an optimised build.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
endif()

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
# NV_TEST_CODE marks the targets of the tests folder (set there for the whole
# folder). In sanitizer builds the test code itself compiles without
# optimisation and without UBSan (AddressSanitizer stays): what the
# sanitizers watch is the product's code, which keeps its options, while the
# instrumented code generation of gtest, JSON and harness templates at -O1
# made the tests most of the build, three to four times as slow.
define_property(TARGET PROPERTY NV_TEST_CODE INHERITED
  BRIEF_DOCS "test code" FULL_DOCS "Compiled with the options of test code.")
if(NV_SANITIZE)
  set(nv_test_code "$<BOOL:$<TARGET_PROPERTY:NV_TEST_CODE>>")
  target_compile_options(nv_options INTERFACE -fsanitize=address -fno-omit-frame-pointer
    "$<IF:${nv_test_code},-O0,-fsanitize=undefined;-fno-sanitize-recover=undefined>")
  target_link_options(nv_options INTERFACE -fsanitize=address,undefined)
  # The thread-role rules (base/core/thread_role.h) end the process when broken.
  target_compile_definitions(nv_options INTERFACE NV_THREAD_ROLE_CHECKS)
endif()

# A unity build (CMAKE_UNITY_BUILD, as scripts/test configures the tests'
# build) compiles a target's sources a few at a time as one translation unit,
# so the Asio, Beast and JSON templates they share are instantiated and
# generated once per batch instead of once per source. The sources are then
# included files to the compiler, which makes two of its checks misfire: a
# coroutine frame holding a type of the source's unnamed namespace is taken
# for a header's type (subobject-linkage), and the false alarm on inlined
# coroutine frames described at nv_coroutine_frames below reaches every batch
# with a coroutine (a real mismatch is still caught by AddressSanitizer).
if(CMAKE_UNITY_BUILD)
  target_compile_options(nv_options INTERFACE -Wno-subobject-linkage -Wno-mismatched-new-delete)
endif()

# mold, when the machine has it, links several times faster than GNU ld; the
# sanitized tests are large binaries, and linking them was a third of a clean
# build on two cores.
find_program(NV_MOLD mold)
if(NV_MOLD)
  target_link_options(nv_options INTERFACE -fuse-ld=mold)
endif()

# The time limits tests give themselves only end a hung test: ctest allows
# three times as long, for a machine under load (scripts/load-test). This is
# a ceiling, not a time scale: the timings a test gives the product scale
# with NV_TIMING_SCALE from the environment (tests/time_scale.h).
if(NOT DEFINED NV_TEST_TIMEOUT_FACTOR)
  set(NV_TEST_TIMEOUT_FACTOR 3)
endif()

# Tests run in namespaces of their own where the machine allows it: a PID
# namespace, as the single-instance test matches the process name (a
# norvane-service started by anyone else on the machine would stop the
# copies a test starts), and a network namespace with only its own loopback,
# so that fixed ports and ports a test picks are its own. Tests isolated so
# need no lock against each other and run in parallel; elsewhere the tests
# that start the binary take their lock (NV_TESTS_ISOLATED says which).
# Every test also gets a temporary folder of its own (cmake/isolated.sh),
# below one folder per build folder.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(NV_TEST_TMP_ROOT "$ENV{TMPDIR}")
else()
  set(NV_TEST_TMP_ROOT /tmp)
endif()
string(MD5 NV_BUILD_KEY "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${NV_BUILD_KEY}" 0 10 NV_BUILD_KEY)
set(NV_TEST_TMP_ROOT "${NV_TEST_TMP_ROOT}/nv-tests-${NV_BUILD_KEY}")
set(NV_ISOLATE ${CMAKE_SOURCE_DIR}/cmake/isolated.sh)
execute_process(COMMAND unshare --pid --fork --kill-child --mount-proc --net ${NV_ISOLATE} --net true
  RESULT_VARIABLE NV_UNSHARE_NET_RC OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND unshare --pid --fork --kill-child --mount-proc true
  RESULT_VARIABLE NV_UNSHARE_RC OUTPUT_QUIET ERROR_QUIET)
if(NV_UNSHARE_NET_RC EQUAL 0)
  set(NV_TEST_LAUNCHER unshare --pid --fork --kill-child --mount-proc --net ${NV_ISOLATE} --net)
  set(NV_TESTS_ISOLATED ON)
elseif(NV_UNSHARE_RC EQUAL 0)
  set(NV_TEST_LAUNCHER unshare --pid --fork --kill-child --mount-proc ${NV_ISOLATE})
  set(NV_TESTS_ISOLATED OFF)
else()
  set(NV_TEST_LAUNCHER ${NV_ISOLATE})
  set(NV_TESTS_ISOLATED OFF)
endif()
list(APPEND NV_TEST_LAUNCHER --tmp-root ${NV_TEST_TMP_ROOT})

# nv_test_lock(test lock): `test` runs alone among the tests of `lock`
# unless every test runs in namespaces of its own.
function(nv_test_lock test lock)
  if(NOT NV_TESTS_ISOLATED)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${lock}")
  endif()
endfunction()

# One precompiled header for the targets that ask for it (PCH below): nv_pch
# builds it once and they reuse it (REUSE_FROM). Only for targets whose
# sources mostly include Asio and Beast: GCC 12 takes seconds to load the
# header's 290 MB into a translation unit, about as long as parsing it, so a
# source that does not need those headers compiles much slower with it.
# GCC uses it only where the options match, so nv_pch links what pch.hpp's
# headers are configured by; a target with other defines (libvips' -pthread)
# cannot take it.
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
# nv_pch_target(name): a target that builds the header with the options of
# the folder it is called in.
function(nv_pch_target name)
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/nv_pch.cpp)
  target_link_libraries(${name} PRIVATE nv_options fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/base/io/pch.hpp)
endfunction()
nv_pch_target(nv_pch)

# nv_use_pch(target): compiles `target` with the shared precompiled header
# (NV_PCH_TARGET names another one where a folder compiles with other options).
set(NV_PCH_TARGET nv_pch)
function(nv_use_pch target)
  target_precompile_headers(${target} REUSE_FROM ${NV_PCH_TARGET})
endfunction()

# nv_without_ubsan(source ...): the sanitizer build keeps AddressSanitizer
# for these sources but leaves out UndefinedBehaviorSanitizer, whose checks in
# the Asio and Beast templates cost more compile time and memory than all
# the rest. For the heaviest template instantiations only; call it in the
# folder that lists the sources.
function(nv_without_ubsan)
  if(NV_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=undefined)
  endif()
endfunction()

# nv_coroutine_frames(source ...): g++ 12 pairs the sized operator delete of
# a coroutine frame it inlines with the wrong new, and reports Asio's
# awaitable frames in these sources as a mismatched new/delete pair at -O1
# and above (a false alarm; a real mismatch is still caught by
# AddressSanitizer in the test build). Call it in the folder that lists the
# sources.
function(nv_coroutine_frames)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
endfunction()

# nv_library(name SOURCES a.cpp ... DEPS lib ... [PCH])
function(nv_library name)
  cmake_parse_arguments(A "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC nv_options ${A_DEPS})
  if(A_PCH)
    nv_use_pch(${name})
  endif()
endfunction()

# nv_test(name SOURCES a_test.cpp ... DEPS lib ... [PCH] [LABELS unit|e2e|browser] [LOCK name] [TIMEOUT s])
# Timeouts are the limit for a busy 2-core machine; tests poll, never sleep.
function(nv_test name)
  cmake_parse_arguments(A "PCH" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE nv_options ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(A_PCH)
    nv_use_pch(${name})
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${NV_TEST_TIMEOUT_FACTOR}")
  add_test(NAME ${name} COMMAND ${NV_TEST_LAUNCHER} $<TARGET_FILE:${name}> WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "NV_BINARY=$<TARGET_FILE:norvane-service>;NV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=0")
  if(A_LOCK)
    nv_test_lock(${name} "${A_LOCK}")
  endif()
endfunction()

# nv_golden_test(name GOLDEN path RECORDER script [ARGS option ...]): runs the
# answer recorder `script` (of the calling folder) against the program in its
# golden mode and compares its answers with the golden ones at `path` (below
# the calling folder), through tests/golden_check.sh. scripts/update-goldens
# records every golden anew.
function(nv_golden_test name)
  cmake_parse_arguments(A "" "GOLDEN;RECORDER" "ARGS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${NV_TEST_LAUNCHER} bash ${CMAKE_SOURCE_DIR}/tests/golden_check.sh
      ${CMAKE_CURRENT_SOURCE_DIR}/${A_GOLDEN} ${CMAKE_CURRENT_SOURCE_DIR}/${A_RECORDER} ${A_ARGS}
      $<TARGET_FILE:norvane-service>)
  math(EXPR timeout "300 * ${NV_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(${name} PROPERTIES LABELS "e2e;golden" TIMEOUT ${timeout}
    ENVIRONMENT "NV_TESTS_ISOLATED=${NV_TESTS_ISOLATED};TZ=UTC;ASAN_OPTIONS=detect_leaks=0")
  nv_test_lock(${name} norvane_binary)
endfunction()

# nv_soname(VAR library fallback): the name a shared library records for the
# loader (its SONAME), for libraries opened on first use instead of linked;
# `fallback` when it cannot be read.
function(nv_soname var library fallback)
  set(name "${fallback}")
  if(CMAKE_OBJDUMP AND EXISTS "${library}")
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library}" OUTPUT_VARIABLE dump ERROR_QUIET)
    if(dump MATCHES "SONAME +([^\n]+)")
      string(STRIP "${CMAKE_MATCH_1}" name)
    endif()
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()
