# The linker. Linking the ~100 sanitized test programs with ld.bfd takes
# a large share of a build on few cores; lld or mold link the same objects
# in a third of the time. RYX_LINKER=auto takes the first of them that the
# compiler can use and otherwise keeps its default; a name forces one;
# "default" keeps the compiler's own.
set(RYX_LINKER "auto" CACHE STRING "Linker passed as -fuse-ld (auto, default, lld, mold, gold, bfd)")

include(CheckLinkerFlag)
function(ryx_choose_linker)
  if(RYX_LINKER STREQUAL "default")
    return()
  endif()
  if(RYX_LINKER STREQUAL "auto")
    set(candidates lld mold)
  else()
    set(candidates ${RYX_LINKER})
  endif()
  foreach(linker IN LISTS candidates)
    string(MAKE_C_IDENTIFIER "RYX_HAVE_LINKER_${linker}" flag_var)
    check_linker_flag(CXX "-fuse-ld=${linker}" ${flag_var})
    if(${flag_var})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linker: ${linker}")
      return()
    endif()
  endforeach()
  if(NOT RYX_LINKER STREQUAL "auto")
    message(FATAL_ERROR "RYX_LINKER=${RYX_LINKER}: the compiler cannot link with -fuse-ld=${RYX_LINKER}")
  endif()
  message(STATUS "Linker: the compiler's default")
endfunction()
ryx_choose_linker()
