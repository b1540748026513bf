# JVM tests: javac-compiled test classes and gtest binaries that embed a JVM
# or start `java`. Without a JDK, RYX_JVM_FOUND is false and callers build
# no JVM cases. Include this file where those cases are declared.
find_package(Java COMPONENTS Runtime Development)
find_package(JNI COMPONENTS JVM)
if(Java_JAVAC_EXECUTABLE AND Java_JAVA_EXECUTABLE AND JNI_INCLUDE_DIRS AND JAVA_JVM_LIBRARY)
  set(RYX_JVM_FOUND TRUE)
else()
  set(RYX_JVM_FOUND FALSE)
endif()

# Java classes every JVM test may compile in with its own:
# NullChecks.java (compiled code taking implicit null checks).
set(RYX_JVM_SUPPORT_JAVA ${CMAKE_CURRENT_LIST_DIR}/jvm/NullChecks.java)

# ryx_java_classes(<target> <output dir> <source.java> ...): compiles the
# sources into the output dir at build time.
function(ryx_java_classes target outdir)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Java_JAVAC_EXECUTABLE} -Xlint:-removal -Xlint:-deprecation -d ${outdir} ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARGN})
  add_custom_target(${target} DEPENDS ${stamp})
endfunction()

# ryx_jvm_gtest(<name> SOURCES ... LIBS ... [ENV ...]): a gtest binary that
# embeds a JVM (tests/support/embedded_jvm.h). The JVM takes the fault
# signals for itself and its own allocations look like leaks to ASan.
function(ryx_jvm_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  get_filename_component(jvm_dir ${JAVA_JVM_LIBRARY} DIRECTORY)
  ryx_add_gtest(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS} ${JAVA_JVM_LIBRARY}
    ENV ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0 ${T_ENV})
  target_include_directories(${name} PRIVATE ${JNI_INCLUDE_DIRS})
  set_property(TARGET ${name} APPEND PROPERTY BUILD_RPATH ${jvm_dir})
endfunction()
