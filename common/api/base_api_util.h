// First steps of a client library in the engine's process: find the install
// root from the library's own location, publish the install-tree variables,
// load the configuration and hand the OpenSSL paths to the OpenSSL loader.
// Also fills the option maps of the secured RPC library from the
// configuration.
//
// The bootstrap steps call setenv and load the image's registry without a
// lock: callers run them once per process under their own init guard.
// Complaints of the environment steps go to standard output, since logging
// is not started yet.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/util/configuration.h"
#include "common/util/ref.h"

namespace ryx::common {

class BaseApiUtil {
public:
    // Sets RYX_HOME, RYX_VERSION and RYX_BINARY_TYPE (overwriting) in this
    // order. 1 at the first failure, with "Failed to set <name> with ret: <r>"
    // on standard output; a null value fails.
    static uint32_t SetRyxEnv(const char *home, const char *version, const char *binaryType);

    // Stores in *dir a malloc'ed copy (caller frees) of the directory of the
    // object file that holds address. 1 when the working directory cannot be
    // read ("getcwd error") or dladdr fails.
    static uint32_t GetModuleFileName(const void *address, char **dir);

    // The part of this library's directory before the first marker, also
    // set as RYX_HOME. "" with a line on standard output, environment
    // untouched, when the directory is unknown or lacks the marker.
    static std::string GetDynamicPath(const std::string &marker);

    // Its address marks this library image for GetDynamicPath.
    static void EmptyFunc();

    // Loads home + "/conf/ryx.conf" into the image's registry unless one is
    // loaded already (that one is returned whatever home). 0 with out set;
    // 2000059 (last error "Configuration file doesn't exist") when the file
    // is missing; 1 when it does not load.
    static uint32_t ConfigInit(const std::string &home, Ref<Configuration> &out);

    // Hands "ryx.quarn.rpc.openssl.path" and "ryx.quarn.rpc.crypto.path" to
    // the OpenSSL loader. 0 accepted; 1 with the last error set otherwise.
    static uint32_t SetOpensslDLPath(const Ref<Configuration> &config);

    // Option maps of the secured RPC library. Entries are added only when
    // the caller's map lacks the key. sdk: the caller is a client library
    // (its "sdk" keys apply), false when the daemon itself is the client.
    static void GetVyqTlsConf4Client(const Ref<Configuration> &conf, std::map<std::string, std::string> &options,
                                     bool sdk);
    static void GetVyqTlsConf4Server(const Ref<Configuration> &conf, std::map<std::string, std::string> &options);
    // From the image's registry; 2000057 with the map untouched when none is
    // loaded. serverHost: the host name of the peer to be reached.
    static uint32_t GetSecurityConf4Client(std::map<std::string, std::string> &options, const std::string &serverHost,
                                           bool sdk);
    static uint32_t GetSecurityConf4Server(std::map<std::string, std::string> &options);
};

}  // namespace ryx::common
