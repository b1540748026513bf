# The build identifier of the version records: the source revision, fixed at
# configure time (40 hexadecimal digits; records that want 7 take the head).
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE RYX_BUILD_ID
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _ryx_git_rc)
if(NOT _ryx_git_rc EQUAL 0 OR NOT RYX_BUILD_ID MATCHES "^[0-9a-f]+$")
  set(RYX_BUILD_ID "0000000000000000000000000000000000000000")
endif()
# The records name the product's platform, whatever machine builds it.
set(RYX_ARCH_SUFFIX "_aarch64")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_id.h.in ${PROJECT_BINARY_DIR}/generated/common/version/build_id.h @ONLY)
