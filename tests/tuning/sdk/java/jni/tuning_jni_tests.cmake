# The tuning bridge in a java process against the stub tuning service, with
# the tuning client's fixture trees (tests/tuning/sdk). Included by
# tests/tuning/sdk/CMakeLists.txt; without the bridge or a JDK nothing.
find_package(Java COMPONENTS Runtime Development)
if(TARGET libryx_tuning_jni AND Java_JAVAC_EXECUTABLE AND Java_JAVA_EXECUTABLE)
  set(jni_dir ${CMAKE_CURRENT_LIST_DIR})
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/tuning_jni_classes)
  set(sources ${jni_dir}/java/TuningJniProbe.java ${jni_dir}/java/com/tarvek/ryx/tuning/BaseInfo.java
    ${jni_dir}/java/com/tarvek/ryx/tuning/NativeTuning.java ${jni_dir}/java/ThrowingInfo.java)
  add_custom_command(OUTPUT ${classes}/TuningJniProbe.class
    COMMAND ${Java_JAVAC_EXECUTABLE} -d ${classes} ${sources}
    DEPENDS ${sources})
  add_custom_target(tuning_jni_classes DEPENDS ${classes}/TuningJniProbe.class)
  ryx_add_gtest(tuning_jni_tests
    SOURCES ${jni_dir}/tuning_jni_test.cc
    LIBS ryxengines ryxzkadapter spdlog::spdlog ${CMAKE_DL_LIBS}
    ENV UCX_TLS=tcp UCX_NET_DEVICES=lo UCX_WARN_UNUSED_ENV_VARS=n USER=ryxtest)
  target_include_directories(tuning_jni_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/rpc
    ${PROJECT_SOURCE_DIR}/tests/cluster ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(tuning_jni_tests PRIVATE
    PEER_PROGRAM="$<TARGET_FILE:engine_stub>"
    RYX_CLUSTER_PEER="$<TARGET_FILE:cluster_peer>"
    RYX_TUNING_CLIENT="$<TARGET_FILE:tuning_client>"
    RYX_TUNING_LIB_TREE="${RYX_TUNING_LIB_TREE}"
    RYX_ZK_FIXTURE_DIR="${ZK_FIXTURE_ROOT}/debian"
    RYX_TUNING_JNI_LIBRARY="$<TARGET_FILE:libryx_tuning_jni>"
    RYX_JAVA="${Java_JAVA_EXECUTABLE}"
    RYX_JVM_CLASSES="${classes}")
  add_dependencies(tuning_jni_tests engine_stub cluster_peer libryx_tuning libryx_tuning_jni tuning_jni_classes)
endif()
