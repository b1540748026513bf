// The secured session set-up (Kerberos login, SASL, TLS) needs the
// key-management cryptor and the Kerberos context, which this build does not
// carry yet. Its single entry point sits here so that it can be filled in
// without touching the plain session code.
#pragma once

#include "zookeeper/zkglue.h"

namespace ryx::zk {

// Runs the secured set-up of one RyxZookeeperInit call after the client has
// been bound in its secure form. 0 leaves a connected-or-connecting session
// whose set-up completed in SessionState; anything else fails the call
// (already logged) and must never leave a session behind that looks complete.
int SecureSessionSetUp(const char *hosts, int recvTimeout, AuthParamsStuc *authParams, RyxZkConfParams *confParams,
                       zoo_sasl_params_t *saslParams);

}  // namespace ryx::zk
