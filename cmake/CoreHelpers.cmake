# Shared target settings: warnings, the precompiled header, include roots.
set(CORE_PCH ${CMAKE_SOURCE_DIR}/cmake/pch.h)
set(CORE_TEST_PCH ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)

# The project's libraries are static, so the core binary is one file; in the sanitizer builds they are shared: each of
# the ~150 test programs would otherwise carry its own instrumented copy of everything it links (80-720 MB apiece,
# about 50 GB for the tree, and as many large links), where shared they take a few MB each. Every library that a
# shared one links is shared too, so no object (a json instantiation, a registered protobuf descriptor) exists twice
# in one process.
if(CORE_SANITIZE)
  set(core_shared_default ON)
else()
  set(core_shared_default OFF)
endif()
option(CORE_SHARED_LIBS "build the project's libraries as shared libraries" ${core_shared_default})
if(CORE_SHARED_LIBS)
  set(CORE_LIBRARY_TYPE SHARED)
else()
  set(CORE_LIBRARY_TYPE STATIC)
endif()

# The libraries and the test programs compile as unity builds: a target's files are joined eight at a time into one
# unit, which pays the headers and the template instantiations they share once (a library's units take about a third
# of the CPU time they take one by one). A file's local names must therefore be unique within its target. Editing
# one file recompiles its group of eight; CORE_UNITY_BUILD=OFF compiles file by file.
option(CORE_UNITY_BUILD "compile the project's libraries and test programs as unity builds" ON)
function(core_unity target)
  if(CORE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # Joined, a file is no longer the unit's main file, and GCC takes a class it defines that holds a file-local type
    # for one defined in a header (-Wsubobject-linkage); within one unit that is no fault.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# The flags of every target of the project, without the precompiled header.
function(core_target_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(CORE_WERROR)
    # A precompiled header that does not fit a unit only costs time: it stays a warning. GCC 12's flow analysis
    # of "maybe uninitialized" misreads std::optional and std::expected members once the sanitizers instrument
    # them (its known false positives); it stays a warning too.
    target_compile_options(${target} PRIVATE -Werror -Wno-error=invalid-pch -Wno-error=maybe-uninitialized)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # A shared library would define <target>_EXPORTS in its units, and a precompiled header built with another
  # target's definitions is refused; no code of ours reads it.
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
endfunction()

# One precompiled header for all libraries and one for all tests: built once each, reused by every target
# (a header per target cost a sixth of a cold build). The library's own unit is SOURCE when given (core_pch_lib:
# the json instantiations every target links, see json_instances.h).
function(core_pch_target name header)
  cmake_parse_arguments(ARG "" "SOURCE;TYPE" "" ${ARGN})
  set(src ${ARG_SOURCE})
  if(NOT src)
    set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// the precompiled header's own unit\n")
    endif()
  endif()
  if(NOT ARG_TYPE)
    set(ARG_TYPE ${CORE_LIBRARY_TYPE})
  endif()
  add_library(${name} ${ARG_TYPE} ${src})
  core_target_flags(${name})
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json fmt::fmt ${ARG_UNPARSED_ARGUMENTS})
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()

# Optimisation and debug flags of the test programs alone (and of their precompiled header), after the build type's;
# the code under test keeps its own flags. Optimised builds compile the tests at -Og: a third less time than -O2 for
# the large test units (a 700-line record test: 71 -> 47 CPU s), and they debug better. The sanitizer lane compiles
# them at -O0, which takes about 40% less time than -O1 under the sanitizers. Empty: the build type's flags.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(core_test_opt_default "-Og")
else()
  set(core_test_opt_default "")
endif()
set(CORE_TEST_OPT "${core_test_opt_default}" CACHE STRING
    "compile flags of the test programs that replace the build type's -O/-g")
function(core_test_opt target)
  if(CORE_TEST_OPT)
    separate_arguments(opt UNIX_COMMAND "${CORE_TEST_OPT}")
    target_compile_options(${target} PRIVATE ${opt})
  endif()
endfunction()

function(core_target_defaults target)
  core_target_flags(${target})
  # The header was built with the definitions these bring (FMT_SHARED...); a unit without them could not use it.
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt core_pch_lib)
  target_precompile_headers(${target} REUSE_FROM core_pch_lib)
endfunction()

# core_server_allocator(<target>): a program that serves load (the core binary, the benchmark servers) allocates
# with jemalloc where the build has it (CORE_JEMALLOC).
# src/allocator_conf.cpp holds its settings (bounded arenas, pages purged by a background thread).
function(core_server_allocator target)
  if(TARGET PkgConfig::JEMALLOC)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/allocator_conf.cpp)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()

# CORE_WERROR covers the libraries, the core binary and the test support libraries; test programs keep their
# warnings as warnings unless CORE_WERROR_TESTS is on (several still warn, mostly a gtest assertion as the body of a
# plain `if`, which GCC reads as a dangling else).
option(CORE_WERROR_TESTS "with CORE_WERROR, treat warnings in the test programs as errors too" OFF)
function(core_test_defaults target)
  core_target_flags(${target})
  if(CORE_WERROR AND NOT CORE_WERROR_TESTS)
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
  core_test_opt(${target})
  target_link_libraries(${target} PRIVATE core_pch_lib)
  target_precompile_headers(${target} REUSE_FROM core_pch_test)
endfunction()

# core_library(<name> [SOURCES files...] [DEPS targets...]): a static library from the folder's *.cpp files
# (or the SOURCES given). DEPS are linked PUBLIC.
function(core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose sources are still to come: an empty library keeps the tree configurable.
    set(ARG_SOURCES ${CMAKE_BINARY_DIR}/core_empty.cpp)
    if(NOT EXISTS ${ARG_SOURCES})
      file(WRITE ${ARG_SOURCES} "// intentionally empty\n")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY CORE_LIBRARIES ${name})
  core_library_cycle(${name} cycle)
  if(CORE_SHARED_LIBS AND cycle)
    list(GET cycle 0 first)
    set(shared core_cycle_${first})
    if(NOT TARGET ${shared})
      add_library(${shared} SHARED)
      core_target_defaults(${shared})
      core_unity(${shared})
      target_link_libraries(${shared} PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
    endif()
    target_sources(${shared} PRIVATE ${ARG_SOURCES})
    set(deps ${ARG_DEPS})
    list(REMOVE_ITEM deps ${cycle})
    target_link_libraries(${shared} PUBLIC ${deps})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${shared})
    # What the library declared, for the layer check (its own links are those of the shared one).
    set_property(TARGET ${name} PROPERTY CORE_DEPS ${ARG_DEPS})
    return()
  endif()
  add_library(${name} ${CORE_LIBRARY_TYPE} ${ARG_SOURCES})
  core_target_defaults(${name})
  core_unity(${name})
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
endfunction()

# core_test(<name> [SOURCES files...] [DEPS targets...] [LABELS labels...] [UNIT filter] [LOCK] [LOCK_CASES filter]
# [NEEDS_CORE]): a GoogleTest program from the folder's *.cpp files; each test case is registered with CTest.
# UNIT names, as a GoogleTest filter ("*" for all, or "SuiteA.*:SuiteB.*"), the cases that need no server at all: they
# carry the label `unit` (scripts/test.sh --unit runs them with no service started); every other case carries
# `integration` (or the one label given in LABELS). LOCK serialises it with every other test that restarts or stops
# shared services and labels it `restart`; LOCK_CASES does so for the cases of the filter alone, the others keep the
# program's lane. LABELS private: the cases stop, stall or restart servers of their own only (ports reserved among
# test processes, data in temporary folders), so they run side by side, after the parallel lane.
# NEEDS_CORE builds the core binary first (tests that start the process).
include(GoogleTest)
function(core_test name)
  cmake_parse_arguments(ARG "LOCK;NEEDS_CORE" "UNIT;LOCK_CASES" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  core_test_defaults(${name})
  core_unity(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The test support (ports reserved among test processes, temporary folders, the core process) serves every test.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support nlohmann_json::nlohmann_json fmt::fmt GTest::gtest
                                        GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CORE_BINARY_PATH="$<TARGET_FILE:core>"
                                             CORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_NEEDS_CORE)
    add_dependencies(${name} core)
  endif()
  # Each case carries one label, its lane: `unit`, `restart` (LOCK), the one given in LABELS, or `integration`.
  # (A list of labels does not survive the discovery step's property passing.)
  # GoogleTest reports the cases of a suite whose SetUpTestSuite failed as skipped, which ctest would count as no
  # failure; no case of ours skips, so a skip marker matches nothing here and such a program fails as it exits.
  set(props SKIP_REGULAR_EXPRESSION "^core: no case skips$")
  set(lane integration)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 lane)
  endif()
  if(ARG_LOCK)
    # scripts/test.sh runs these after every other test, one at a time: they stop or restart shared servers.
    list(APPEND props RESOURCE_LOCK services)
    set(lane restart)
  endif()
  if(ARG_LOCK_CASES)
    # Only these cases touch the shared services; the others run in the program's lane.
    gtest_discover_tests(${name} TEST_FILTER "${ARG_LOCK_CASES}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ${props} RESOURCE_LOCK services LABELS restart)
    gtest_discover_tests(${name} TEST_FILTER "-${ARG_LOCK_CASES}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ${props} LABELS ${lane})
  elseif(ARG_UNIT AND NOT ARG_LOCK)
    gtest_discover_tests(${name} TEST_FILTER "${ARG_UNIT}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600 ${props} LABELS unit)
    if(NOT ARG_UNIT STREQUAL "*")
      gtest_discover_tests(${name} TEST_FILTER "-${ARG_UNIT}" DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 600 ${props} LABELS ${lane})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${props} LABELS ${lane})
  endif()
endfunction()
