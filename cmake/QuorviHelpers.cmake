# Shared build helpers: warning flags, the version header and test registration.

# One warning list for every target of the project.
add_library(quorvi_warnings INTERFACE)
add_library(quorvi::warnings ALIAS quorvi_warnings)
target_compile_options(quorvi_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic -Wno-missing-field-initializers)
# QUORVI_WERROR=ON (the ci preset) turns every warning into an error. GCC 12
# reports three diagnostics inside the standard library's own inlined string and
# optional code that depend on how far it inlines (-O2 with the library's
# assertions on makes them appear in test code that copies strings); with it they
# stay warnings, printed but not fatal.
option(QUORVI_WERROR "Treat compiler warnings as errors" OFF)
if(QUORVI_WERROR)
  target_compile_options(quorvi_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(quorvi_warnings INTERFACE
      -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized)
  endif()
endif()

# The one version of the project (project(VERSION) in the top CMakeLists.txt),
# as QUORVI_VERSION in "quorvi/version.h" for every --version and log line.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${PROJECT_BINARY_DIR}/generated/quorvi/version.h @ONLY)
add_library(quorvi_version INTERFACE)
add_library(quorvi::version ALIAS quorvi_version)
target_include_directories(quorvi_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# quorvi_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT s] [RUNS_PROGRAMS]
#                 [PROGRAMS target...] [DEFINITIONS def...])
# Builds one GoogleTest executable and registers its cases with CTest.
# RUNS_PROGRAMS marks a suite that drives the built programs (the tools, the host)
# as child processes by the hundred. A sanitizer build (QUORVI_SANITIZER_BUILD)
# leaves such suites out: under the sanitizers they cost minutes and cover the same
# code as the unit suites, and leaving them out also leaves the programs unbuilt.
# PROGRAMS names the targets the suite runs: they are built before it. DEFINITIONS
# are compile definitions of the suite (such as a program's $<TARGET_FILE:...>).
# Every suite that is built is a dependency of the target `quorvi_test_suites`.
# In a sanitizer build the suites' own files are compiled without optimisation (the
# code under test keeps the build's flags): that halves their compile time, which is
# most of such a build, and costs little when they run.
# The GoogleTest and gmock headers are precompiled once per build, in a small
# executable compiled with the suites' own flags, and every suite reuses that
# header (QUORVI_TEST_PCH=OFF turns this off). A suite whose flags differ still
# builds: the compiler then ignores the precompiled file and reads the headers.
include(GoogleTest)
option(QUORVI_TEST_PCH "Precompile the GoogleTest headers once for every suite" ON)
function(quorvi_test_pch_target out)
  if(NOT TARGET quorvi_test_pch)
    set(main ${PROJECT_BINARY_DIR}/quorvi_test_pch_main.cc)
    if(NOT EXISTS ${main})
      file(WRITE ${main} "int main() { return 0; }\n")
    endif()
    add_executable(quorvi_test_pch EXCLUDE_FROM_ALL ${main})
    target_link_libraries(quorvi_test_pch PRIVATE GTest::gtest GTest::gmock quorvi::warnings)
    target_include_directories(quorvi_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_precompile_headers(quorvi_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    quorvi_test_compile_options(quorvi_test_pch)
  endif()
  set(${out} quorvi_test_pch PARENT_SCOPE)
endfunction()

option(QUORVI_SANITIZER_BUILD "Leave out the suites that run the built programs" OFF)
function(quorvi_test_compile_options target)
  if(QUORVI_SANITIZER_BUILD)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
function(quorvi_add_test)
  cmake_parse_arguments(ARG "RUNS_PROGRAMS" "NAME;TIMEOUT" "SOURCES;LIBS;PROGRAMS;DEFINITIONS" ${ARGN})
  if(ARG_RUNS_PROGRAMS AND QUORVI_SANITIZER_BUILD)
    return()
  endif()
  if(NOT TARGET quorvi_test_suites)
    add_custom_target(quorvi_test_suites)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  add_dependencies(quorvi_test_suites ${ARG_NAME})
  quorvi_test_compile_options(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quorvi::warnings)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_PROGRAMS)
    add_dependencies(${ARG_NAME} ${ARG_PROGRAMS})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${ARG_NAME} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(QUORVI_TEST_PCH)
    quorvi_test_pch_target(pch)
    target_precompile_headers(${ARG_NAME} REUSE_FROM ${pch})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "QUORVI_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
