# Shared target settings: warnings, the precompiled header, include roots.
set(CORE_PCH ${CMAKE_SOURCE_DIR}/cmake/pch.h)

function(core_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE CORE_VERSION="${CORE_VERSION}")
  target_precompile_headers(${target} PRIVATE ${CORE_PCH})
  target_link_libraries(${target} PRIVATE Threads::Threads)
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
  add_library(${name} STATIC ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY CORE_LIBRARIES ${name})
  core_target_defaults(${name})
  target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
endfunction()

# core_test(<name> [SOURCES files...] [DEPS targets...] [LABELS labels...] [LOCK] [NEEDS_CORE]): a GoogleTest program from the
# folder's *.cpp files; each test case is registered with CTest. LOCK serialises it with every other test that restarts
# or stops shared services. NEEDS_CORE builds the core binary first (tests that start the process).
include(GoogleTest)
function(core_test name)
  cmake_parse_arguments(ARG "LOCK;NEEDS_CORE" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  core_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CORE_BINARY_PATH="$<TARGET_FILE:core>"
                                             CORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_NEEDS_CORE)
    add_dependencies(${name} core)
  endif()
  set(props "")
  if(ARG_LOCK)
    # scripts/test.sh runs these after every other test, one at a time: they stop or restart shared servers.
    list(APPEND props RESOURCE_LOCK services)
    list(APPEND ARG_LABELS restart)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${props})
endfunction()
