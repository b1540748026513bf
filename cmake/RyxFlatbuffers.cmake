# ryx_flatbuffers_generate(<target> <schema.fbs>...)
# Compiles each schema with the installed flatc at build time into
# ${PROJECT_BINARY_DIR}/generated/<dir of the schema below the source root>/,
# so "#include "quarn/message/x_generated.h"" works next to the unit's own
# header. The generated headers pin the flatc version; they are never
# committed. <target> (and every target that links it) waits for them.
# The flatc of the installed FlatBuffers (its imported target is only visible
# in the directory that found the package).
find_program(RYX_FLATC flatc REQUIRED)

function(ryx_flatbuffers_generate target)
  set(outputs "")
  foreach(schema IN LISTS ARGN)
    get_filename_component(abs ${schema} ABSOLUTE)
    get_filename_component(name ${abs} NAME_WE)
    get_filename_component(dir ${abs} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    set(out_dir ${PROJECT_BINARY_DIR}/generated/${rel})
    set(out ${out_dir}/${name}_generated.h)
    add_custom_command(OUTPUT ${out}
      COMMAND ${RYX_FLATC} --cpp --scoped-enums --no-warnings -o ${out_dir} ${abs}
      DEPENDS ${abs}
      COMMENT "flatc ${rel}/${name}.fbs"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}_fbs_${CMAKE_CURRENT_SOURCE_DIR}" gen_target)
  string(MD5 gen_hash "${gen_target}")
  string(SUBSTRING "${gen_hash}" 0 8 gen_hash)
  add_custom_target(${target}_fbs_${gen_hash} DEPENDS ${outputs})
  add_dependencies(${target} ${target}_fbs_${gen_hash})
endfunction()
