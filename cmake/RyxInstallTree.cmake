# The parts of an installed node tree (RYX_HOME) that are no target of the
# build; the targets place themselves with ryx_install. Included once every
# area is added.

# Example configuration under names an operator's own files never have, so
# installing again over a running tree changes none of them.
install(FILES
  ${PROJECT_SOURCE_DIR}/conf/ryx.conf.example
  ${PROJECT_SOURCE_DIR}/conf/mf.conf.example
  ${PROJECT_SOURCE_DIR}/conf/ryx_node_list.example
  DESTINATION conf)

# The directories the daemon and vyq_tool write into but do not make.
foreach(dir logs work/pids leveldb history tools/logs)
  install(DIRECTORY DESTINATION ${dir})
endforeach()

# lib/common: the ZooKeeper client and SASL, which libzkglue loads from there
# by these names, and the OpenSSL libraries vyq_tool hands to libfabdl. They
# come from the host's packages: the links name the run-time libraries
# (their sonames), which the packages keep across updates.
function(ryx_find_runtime_library var file)
  find_library(${var} NAMES ${file} NO_CACHE REQUIRED)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
ryx_find_runtime_library(zookeeper_mt libzookeeper_mt.so.2)
ryx_find_runtime_library(sasl2 libsasl2.so.2)
ryx_find_runtime_library(ssl libssl.so.3)
ryx_find_runtime_library(crypto libcrypto.so.3)
set(common_dir "${RYX_INSTALL_QUARN_LIB}/common")
foreach(link IN ITEMS
    "${zookeeper_mt}|libzookeeper_mt.so" "${sasl2}|libsasl2.so"
    "${ssl}|openssl/libssl.so" "${crypto}|openssl/libcrypto.so")
  string(REPLACE "|" ";" link "${link}")
  list(GET link 0 target)
  list(GET link 1 name)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${common_dir}/${name}\")
    get_filename_component(dir \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Linking: \${link} -> ${target}\")
    file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)")
endforeach()

# Builds everything `cmake --install` copies (scripts/cluster.sh builds it
# before it installs the nodes' trees).
get_property(installed GLOBAL PROPERTY RYX_INSTALLED_TARGETS)
add_custom_target(ryx_installed)
add_dependencies(ryx_installed ${installed})
