# Adds each named subdirectory that holds a CMakeLists.txt, so areas can grow
# independently of this file.
function(ryx_add_existing_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds the named area directories in order. Every name must be a directory
# here, so a misspelt area fails the configure step; one that holds only
# sources compiled elsewhere (no CMakeLists.txt) is passed over.
function(ryx_add_areas)
  foreach(dir IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "Area directory '${dir}' does not exist in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate subdirectory that holds a CMakeLists.txt.
function(ryx_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Runs every discovered case of a test binary (and its discovery) under the
# given VAR=VALUE settings. gtest_discover_tests keeps only the first item of
# a list-valued ENVIRONMENT property, so the settings go through `env` as the
# binary's launcher instead.
find_program(RYX_ENV_PROGRAM env REQUIRED)
function(ryx_gtest_environment target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${RYX_ENV_PROGRAM};${ARGN}")
endfunction()

# Code under tests/ (test programs, peers, fakes, their helpers) builds with
# light optimisation: at the build type's -O2 it takes twice as long to
# compile under the sanitizers and checks nothing more. The code under test
# keeps the build type's flags. Called at the top of a directory of tests.
set(RYX_TEST_OPTIMIZE "-Og" CACHE STRING
  "Optimisation of the code under tests/ in optimised build types (empty: the build type's own)")
function(ryx_use_test_code_options)
  if(RYX_TEST_OPTIMIZE)
    add_compile_options("$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${RYX_TEST_OPTIMIZE}>")
  endif()
endfunction()

# ryx_add_gtest(<name> SOURCES ... LIBS ... [ENV VAR=VALUE ...] [PROPERTIES ...])
# One GoogleTest binary, its cases registered with CTest one by one.
function(ryx_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ryx_test_support GTest::gtest GTest::gmock GTest::gtest_main
    Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  set(props "")
  if(T_ENV)
    ryx_gtest_environment(${name} ${T_ENV})
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props} TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# Discovers every case of a UCX test binary twice: suffix .tcp with
# UCX_TLS=tcp, and suffix .default with UCX_TLS unset (UCX picks its own
# transports). Further VAR=VALUE settings apply to both.
function(ryx_discover_ucx_variants target)
  ryx_gtest_environment(${target} ${ARGN})
  gtest_discover_tests(${target}
    TEST_SUFFIX .tcp
    DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 ENVIRONMENT "UCX_TLS=tcp")
  gtest_discover_tests(${target}
    TEST_SUFFIX .default
    DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 ENVIRONMENT_MODIFICATION "UCX_TLS=unset:")
endfunction()
