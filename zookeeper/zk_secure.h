// The secured branch of RyxZookeeperInit, kept apart from the plain session
// code.
#pragma once

#include "security/kerberos/kerberos_context.h"
#include "zookeeper/zkglue.h"

namespace ryx::zk {

// Runs the secured set-up of one RyxZookeeperInit call after the client has
// been bound in its secure form: login (always), then, unless a fully set-up
// session exists, SASL, the TLS record, the session and its TLS material.
// 0 leaves a connected-or-connecting session whose set-up completed in
// SessionState, or no session at all when the client gave no handle without
// TLS material pending (the caller reports that); anything else fails the
// call (already logged) and leaves no session behind.
int SecureSessionSetUp(const char *hosts, int recvTimeout, AuthParamsStuc *authParams, RyxZkConfParams *confParams,
                       zoo_sasl_params_t *saslParams, ryx::security::KerberosContext &context);

// The TLS set-up in two halves, so that the material is ready before the
// session exists. PrepareZcert gives a filled record (null for "false");
// AttachZcert hands it to the session's socket record or wipes and frees it.
bool PrepareZcert(const char *cert, RyxZkConfParams *confParams, zcert_t **record);
bool AttachZcert(zhandle_t *zh, zcert_t *record);
// Wipes and frees a record that no session took.
void DiscardZcert(zcert_t *record);

}  // namespace ryx::zk
