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

# The version and binary type whose quarn/<version>/<binary type>/ an
# installed tree holds: the RYX_VERSION and RYX_BINARY_TYPE its daemon and
# clients run with.
set(RYX_INSTALL_VERSION "24.0.0" CACHE STRING "RYX_VERSION of the installed tree")
set_property(CACHE RYX_INSTALL_VERSION PROPERTY STRINGS 21.0.0 22.0.0 23.0.0 24.0.0)
if(NOT RYX_INSTALL_VERSION MATCHES "^2[1-4]\\.0\\.0$")
  message(FATAL_ERROR "RYX_INSTALL_VERSION '${RYX_INSTALL_VERSION}' is none of 21.0.0, 22.0.0, 23.0.0, 24.0.0")
endif()
set(RYX_INSTALL_BINARY_TYPE "linux-${CMAKE_SYSTEM_PROCESSOR}" CACHE STRING "RYX_BINARY_TYPE of the installed tree")
if(NOT RYX_INSTALL_BINARY_TYPE MATCHES "^linux-(x86_64|aarch64)$")
  message(FATAL_ERROR "RYX_INSTALL_BINARY_TYPE '${RYX_INSTALL_BINARY_TYPE}' is neither linux-x86_64 nor linux-aarch64")
endif()
set(RYX_INSTALL_QUARN_LIB quarn/${RYX_INSTALL_VERSION}/${RYX_INSTALL_BINARY_TYPE}/lib)

# ryx_install(<PROGRAMS|LIBRARIES|CLIENTS|FABRIC> target...)
# Where `cmake --install` puts each target in a node's tree (RYX_HOME), and
# the RUNPATH it gets there, so nothing needs LD_LIBRARY_PATH to find them:
#   PROGRAMS   bin/; they find the project's libraries in lib/
#   LIBRARIES  the project's shared libraries: lib/ for the programs, and a
#              copy beside the client libraries and one beside the fabric's,
#              which find them there
#   CLIENTS    the client libraries and Java bridges: quarn/<version>/<type>/lib/
#   FABRIC     the fabric's libraries: that lib/mf/
# The files are installed as files, not as targets: CMake pads the build
# tree's RUNPATH of an installed target with empty entries (room for its
# install RUNPATH), and the loader reads an empty entry as the current
# directory. The install step rewrites a RUNPATH it finds (READ_ELF leaves
# the variable alone when there is none) to the tree's own, which is never
# longer than the build's. The target ryx_installed builds
# everything installed (cmake/RyxInstallTree.cmake).
function(ryx_install_files runpath destination)
  foreach(target IN LISTS ARGN)
    if(runpath STREQUAL "$ORIGIN/../lib")
      install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION ${destination})
    else()
      install(FILES "$<TARGET_FILE:${target}>" DESTINATION ${destination})
    endif()
    install(CODE "
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
      unset(old)
      file(READ_ELF \"\${file}\" RUNPATH old)
      if(old AND NOT old STREQUAL \"${runpath}\")
        file(RPATH_SET FILE \"\${file}\" NEW_RPATH \"${runpath}\")
      endif()")
  endforeach()
endfunction()

function(ryx_install kind)
  if(kind STREQUAL "PROGRAMS")
    ryx_install_files("$ORIGIN/../lib" bin ${ARGN})
  elseif(kind STREQUAL "LIBRARIES")
    ryx_install_files("$ORIGIN" lib ${ARGN})
    ryx_install_files("$ORIGIN" ${RYX_INSTALL_QUARN_LIB} ${ARGN})
    ryx_install_files("$ORIGIN" ${RYX_INSTALL_QUARN_LIB}/mf ${ARGN})
  elseif(kind STREQUAL "CLIENTS")
    ryx_install_files("$ORIGIN" ${RYX_INSTALL_QUARN_LIB} ${ARGN})
  elseif(kind STREQUAL "FABRIC")
    ryx_install_files("$ORIGIN" ${RYX_INSTALL_QUARN_LIB}/mf ${ARGN})
  else()
    message(FATAL_ERROR "ryx_install: unknown kind '${kind}' (PROGRAMS, LIBRARIES, CLIENTS or FABRIC)")
  endif()
  set_property(GLOBAL APPEND PROPERTY RYX_INSTALLED_TARGETS ${ARGN})
endfunction()
