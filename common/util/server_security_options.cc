/*
 * Copies a daemon server's security settings out of a Configuration into a flat option map. Three
 * on/off switches are returned, each table key takes the string stored under its configuration
 * key, and the Kerberos principal is assembled from a name, the host and a domain.
 */
#include "common/util/server_security_options.h"

#include <utility>

#include "common/util/functions.h"

namespace ryx::common {
namespace {

// Option key and the configuration key it takes its value from; the
// principal is composed apart.
const std::pair<const char *, const char *> KEYED_OPTIONS[] = {
    {"vyq.ksf.primary.path", "ryx.quarn.vyq.ksf.primary.path"},
    {"vyq.ksf.standby.path", "ryx.quarn.vyq.ksf.standby.path"},
    {"vyq.ksf.backup.path", "ryx.quarn.vyq.ksf.backup.path"},
    {"tls.key.encrypted", "ryx.quarn.rpc.tls.key.encrypted"},
    {"tls.cert.path", "ryx.quarn.rpc.tls.cert.path"},
    {"tls.key.path", "ryx.quarn.rpc.tls.key.path"},
    {"tls.key.pass.path", "ryx.quarn.rpc.tls.key.pass.path"},
    // The cluster's CA: client certificates presented are checked against it.
    {"tls.ca.cert.path", "ryx.quarn.rpc.tls.ca.cert.path"},
    {"tls.crl.path", "ryx.quarn.rpc.tls.crl.path"},
    {"auth.kerb.keytab", "ryx.quarn.rpc.auth.kerb.server.keytab"},
    {"auth.kerb.keytab.encrypted", "ryx.quarn.rpc.auth.kerb.keytab.encrypted"},
    {"auth.type", "ryx.quarn.rpc.auth.type"},
    {"author.type", "ryx.quarn.rpc.author.type"},
    {"author.file.path", "ryx.quarn.rpc.author.file.path"},
    {"author.file.encrypted", "ryx.quarn.rpc.author.file.encrypted"},
};

}  // namespace

// conf is dereferenced without a check, so it must be non-empty.
ServerSecuritySwitches ReadServerSecurityOptions(const Ref<Configuration> &conf,
                                                 std::map<std::string, std::string> &options)
{
    ServerSecuritySwitches switches;
    switches.tls = conf->GetBool("ryx.quarn.rpc.enableTLS", true);
    switches.authentication = conf->GetBool("ryx.quarn.rpc.enableAuthentication", true);
    switches.authorization = conf->GetBool("ryx.quarn.rpc.enableAuthorization", true);
    // Each entry overwrites any value options already had under that key; keys outside the table
    // are left as they were.
    for (const auto &option : KEYED_OPTIONS) {
        options[option.first] = conf->GetString(option.second, "");
    }
    // With name "svc", host "h1" and domain "D" the principal is "svc/h1@D"; an empty name and
    // domain give "/h1@".
    options["auth.kerb.server.principal"] = conf->GetString("ryx.quarn.rpc.auth.server.principle.name", "") + "/" +
                                            RyxGetHostname() + "@" + conf->GetString("ryx.quarn.rpc.auth.domain", "");
    return switches;
}

}  // namespace ryx::common
