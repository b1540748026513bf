/*
 * Exports the home, version and binary-type environment variables, and finds the home directory
 * from where the library holding this code lies on disk. Loads the configuration from the home's
 * conf file and points OpenSSL's dynamic loading at the configured library paths. Fills option
 * maps with client and server TLS, key-store and authentication settings read from the
 * configuration instance. Options are filled only with emplace, so any entry the caller put in
 * beforehand keeps its value. The security getters return RYX_ERR_NULLPTR when
 * Configuration::GetInstance() gives null.
 */
#include "common/api/base_api_util.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/util/env_helper.h"
#include "common/util/error_info.h"
#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "common/util/result.h"
#include "fabdl.h"

namespace ryx::common {
namespace {

using Options = std::map<std::string, std::string>;

// Records error code 1 with the text and logs it, then returns 1 so callers can return its result
// directly.
uint32_t RecordAndLog(const std::string &text)
{
    RyxSetErrorInfo(1, text);
    RYX_LOG_ERROR(text);
    return 1;
}

std::string Principal(const std::string &name, const std::string &host, const std::string &domain)
{
    return name + "/" + host + "@" + domain;
}

// Copies configuration keys into options, each only when absent there.
void CopyKeys(Configuration &conf, Options &options, const std::pair<const char *, const char *> *rows, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // A key missing from the configuration still adds the option, with an empty string as its
        // value.
        options.emplace(rows[i].first, conf.GetString(rows[i].second, ""));
    }
}

// The image's registry; logs when the process has not loaded it.
Ref<Configuration> LoadedRegistry()
{
    Ref<Configuration> conf = Configuration::GetInstance();
    if (conf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value mConf");
    }
    return conf;
}

}  // namespace

uint32_t BaseApiUtil::SetRyxEnv(const char *home, const char *version, const char *binaryType)
{
    // The pairs bind references to the three environment name strings. A null value counts as a
    // failure with ret -1 and stops the loop, so variables set before it stay set.
    const std::pair<const std::string &, const char *> vars[] = {
        {RYX_HOME_ENV, home},
        {RYX_HOME_VER, version},
        {RYX_HOME_BIN_TYPE, binaryType},
    };
    for (const auto &var : vars) {
        int ret = var.second == nullptr ? -1 : setenv(var.first.c_str(), var.second, 1);
        if (ret != 0) {
            std::cout << "Failed to set " << var.first << " with ret: " << ret << std::endl;
            return 1;
        }
    }
    return 0;
}

// Stores in *dir a strdup'd copy of the directory of the loaded object that contains address,
// which the caller must free. Returns 1 on any failure; *dir is written only after dladdr
// succeeds, and is null when strdup fails.
uint32_t BaseApiUtil::GetModuleFileName(const void *address, char **dir)
{
    if (dir == nullptr) {
        return 1;
    }
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        std::cout << "getcwd error" << std::endl;
        return 1;
    }
    free(cwd);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return 1;
    }
    std::string name = info.dli_fname;
    // Cuts at the last slash, so "/opt/ryx/lib/libx.so" becomes "/opt/ryx/lib"; a name with no
    // slash is kept whole.
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.resize(slash);
    }
    *dir = strdup(name.c_str());
    return *dir == nullptr ? 1 : 0;
}

std::string BaseApiUtil::GetDynamicPath(const std::string &marker)
{
    char *dir = nullptr;
    // The address of EmptyFunc, defined here, identifies the module that holds this code.
    if (GetModuleFileName(reinterpret_cast<const void *>(&BaseApiUtil::EmptyFunc), &dir) != 0) {
        std::cout << "Failed to get module name." << std::endl;
        return std::string();
    }
    std::string path = dir;
    free(dir);
    size_t pos = path.find(marker);
    // An empty marker would be found at position 0 and give an empty home, so it is refused as
    // well.
    if (marker.empty() || pos == std::string::npos) {
        std::cout << "Failed to get new RYX_HOME for app context." << std::endl;
        return std::string();
    }
    // For example directory "/opt/ryx/lib" with marker "/lib" gives home "/opt/ryx"; the result of
    // setenv is ignored and the home is returned regardless.
    std::string home = path.substr(0, pos);
    (void)setenv(RYX_HOME_ENV.c_str(), home.c_str(), 1);
    return home;
}

void BaseApiUtil::EmptyFunc()
{
    // Only its address matters; keep the body from being merged away.
    asm volatile("");
}

// A missing file returns RYX_ERR_CONF_NOT_EXIST and leaves out unchanged; otherwise out takes the
// instance for that path, and a null instance returns 1.
uint32_t BaseApiUtil::ConfigInit(const std::string &home, Ref<Configuration> &out)
{
    const std::string path = home + "/conf/ryx.conf";
    if (!FileUtil::IsPathExist(path)) {
        RyxSetErrorInfo(RYX_ERR_CONF_NOT_EXIST, "Configuration file doesn't exist");
        RYX_LOG_ERROR("Configuration file doesn't exist");
        return RYX_ERR_CONF_NOT_EXIST;
    }
    out = Configuration::GetInstance(path);
    return out == nullptr ? 1 : 0;
}

uint32_t BaseApiUtil::SetOpensslDLPath(const Ref<Configuration> &config)
{
    if (config == nullptr) {
        return RecordAndLog("Param config is nullptr.");
    }
    // An unset key reads as an empty string, and IsPathValid then judges it like any other path.
    const std::string ssl = config->GetString("ryx.quarn.rpc.openssl.path", "");
    const std::string crypto = config->GetString("ryx.quarn.rpc.crypto.path", "");
    if (!FileUtil::IsPathValid(ssl) || !FileUtil::IsPathValid(crypto)) {
        return RecordAndLog("Failed to Get OpenSsl Lib path.");
    }
    int ret = SetOpensslDLopenLibPath(ssl.c_str(), crypto.c_str());
    // SetOpensslDLopenLibPath signals success with 1; any other value is put into the recorded
    // error text.
    if (ret != 1) {
        return RecordAndLog("Failed to set openssl path. return:" + std::to_string(ret));
    }
    return 0;
}

// The sdk keys and the daemon keys give the same five option names, so the fixed count of 5 covers
// whichever table is picked.
void BaseApiUtil::GetVyqTlsConf4Client(const Ref<Configuration> &conf, Options &options, bool sdk)
{
    if (conf == nullptr) {
        return;
    }
    const std::pair<const char *, const char *> sdkRows[] = {
        {"tls.ca.cert.path", "ryx.quarn.rpc.tls.sdk.ca.cert.path"},
        {"tls.crl.path", "ryx.quarn.rpc.tls.sdk.crl.path"},
        {"vyq.ksf.primary.path", "ryx.quarn.sdk.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "ryx.quarn.sdk.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "ryx.quarn.sdk.vyq.ksf.backup.path"},
    };
    const std::pair<const char *, const char *> daemonRows[] = {
        {"tls.ca.cert.path", "ryx.quarn.rpc.tls.ca.cert.path"},
        {"tls.crl.path", "ryx.quarn.rpc.tls.crl.path"},
        {"vyq.ksf.primary.path", "ryx.quarn.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "ryx.quarn.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "ryx.quarn.vyq.ksf.backup.path"},
    };
    CopyKeys(*conf, options, sdk ? sdkRows : daemonRows, 5);
}

void BaseApiUtil::GetVyqTlsConf4Server(const Ref<Configuration> &conf, Options &options)
{
    if (conf == nullptr) {
        return;
    }
    const std::pair<const char *, const char *> rows[] = {
        {"vyq.ksf.primary.path", "ryx.quarn.vyq.ksf.primary.path"},
        {"vyq.ksf.standby.path", "ryx.quarn.vyq.ksf.standby.path"},
        {"vyq.ksf.backup.path", "ryx.quarn.vyq.ksf.backup.path"},
        {"tls.key.encrypted", "ryx.quarn.rpc.tls.key.encrypted"},
        {"tls.cert.path", "ryx.quarn.rpc.tls.cert.path"},
        {"tls.key.path", "ryx.quarn.rpc.tls.key.path"},
        {"tls.key.pass.path", "ryx.quarn.rpc.tls.key.pass.path"},
        // Client certificates presented are checked against the cluster's CA.
        {"tls.ca.cert.path", "ryx.quarn.rpc.tls.ca.cert.path"},
        {"tls.crl.path", "ryx.quarn.rpc.tls.crl.path"},
    };
    CopyKeys(*conf, options, rows, sizeof(rows) / sizeof(rows[0]));
}

// The server principal combines the configured server principal name with serverHost. The client
// principal uses this host's name, with the client principal name for the sdk and the server
// principal name otherwise. The keytab key follows the same choice.
uint32_t BaseApiUtil::GetSecurityConf4Client(Options &options, const std::string &serverHost, bool sdk)
{
    Ref<Configuration> conf = LoadedRegistry();
    if (conf == nullptr) {
        return RYX_ERR_NULLPTR;
    }
    GetVyqTlsConf4Client(conf, options, sdk);
    const std::string domain = conf->GetString("ryx.quarn.rpc.auth.domain", "");
    const std::string serverName = conf->GetString("ryx.quarn.rpc.auth.server.principle.name", "");
    const std::string ownName = sdk ? conf->GetString("ryx.quarn.rpc.auth.client.principle.name", "") : serverName;
    const char *keytabKey = sdk ? "ryx.quarn.rpc.auth.kerb.client.keytab" : "ryx.quarn.rpc.auth.kerb.server.keytab";
    options.emplace("auth.type", conf->GetString("ryx.quarn.rpc.auth.type", ""));
    // The timeout defaults to 60000 when the key is absent, and is stored as decimal text.
    options.emplace("rpc.client.auth.timeout",
                    std::to_string(conf->GetLong("ryx.quarn.rpc.client.auth.timeout", 60000)));
    options.emplace("auth.kerb.server.principal", Principal(serverName, serverHost, domain));
    options.emplace("auth.kerb.keytab", conf->GetString(keytabKey, ""));
    // RyxGetHostname supplies the local host here, while the server principal above uses the
    // caller's serverHost.
    options.emplace("auth.kerb.client.principal", Principal(ownName, RyxGetHostname(), domain));
    options.emplace("author.file.encrypted", conf->GetString("ryx.quarn.rpc.author.file.encrypted", ""));
    options.emplace("auth.kerb.keytab.encrypted", conf->GetString("ryx.quarn.rpc.auth.kerb.keytab.encrypted", ""));
    return 0;
}

// TLS and key-store rows are copied first and the authentication rows after, each only where the
// caller's map lacks the key.
uint32_t BaseApiUtil::GetSecurityConf4Server(Options &options)
{
    Ref<Configuration> conf = LoadedRegistry();
    if (conf == nullptr) {
        return RYX_ERR_NULLPTR;
    }
    GetVyqTlsConf4Server(conf, options);
    const std::string domain = conf->GetString("ryx.quarn.rpc.auth.domain", "");
    const std::string serverName = conf->GetString("ryx.quarn.rpc.auth.server.principle.name", "");
    // The server principal uses this host's own name, so a server on node1 gets
    // serverName/node1@domain.
    options.emplace("auth.kerb.server.principal", Principal(serverName, RyxGetHostname(), domain));
    const std::pair<const char *, const char *> rows[] = {
        {"auth.kerb.keytab", "ryx.quarn.rpc.auth.kerb.server.keytab"},
        {"auth.kerb.keytab.encrypted", "ryx.quarn.rpc.auth.kerb.keytab.encrypted"},
        {"auth.type", "ryx.quarn.rpc.auth.type"},
        {"author.type", "ryx.quarn.rpc.author.type"},
        {"author.file.path", "ryx.quarn.rpc.author.file.path"},
        {"author.file.encrypted", "ryx.quarn.rpc.author.file.encrypted"},
    };
    CopyKeys(*conf, options, rows, sizeof(rows) / sizeof(rows[0]));
    return 0;
}

}  // namespace ryx::common
