// The steps of the secured session set-up, exported with C names: the
// Kerberos login from the client keytab, the SASL library set-up, and the
// TLS material (CA, certificate, key, decrypted key password) handed to the
// session. They run inside RyxZookeeperInit; each reports its own failure
// with one error line (and an audit record where it says so).
//
// Secrets: plain keytab bytes, the decrypted password and every copy of the
// certificate text are wiped before they are released; a certificate record
// attached to a session belongs to that session.
#pragma once

#include <cstdint>
#include <string>

#include "security/encryption/cryptor.h"
#include "security/kerberos/kerberos_context.h"
#include "zookeeper/zkglue.h"

extern "C" {

// Logs `principal` in from the keytab at `keytabPath` into the in-memory
// cache "MEMORY:RYXZkCCName"; the context keeps the entry it added to
// "MEMORY:RYXZkKTName" until the caller releases it.
ZKGLUE_API bool KeyTabInitial(ryx::security::KerberosContext *context, const char *principal, const char *keytabPath,
                              RyxZkConfParams *confParams);
// The keytab's plain bytes (malloc'd, NUL after the last byte); the caller
// wipes and frees them.
ZKGLUE_API bool GetDecyptKerberosKeytab(char **buffer, uint32_t *length, const char *keytabPath,
                                        RyxZkConfParams *confParams);
// The file's bytes as read; *length is the count actually read.
ZKGLUE_API bool GetKeyTabVal(char **buffer, uint32_t *length, const char *keytabPath);
// Replaces the cipher text in *buffer by its plain bytes (domain 3).
ZKGLUE_API bool SolveVyqRet(char **buffer, uint32_t *length, RyxZkConfParams *confParams);
// Loads SASL from the install tree and initialises its client side. 0 or -1.
ZKGLUE_API int SaslClientInit(zoo_sasl_params_t *saslParams);
// Both halves of the TLS set-up against the current session.
ZKGLUE_API bool ZkTlsSet(const char *cert, RyxZkConfParams *confParams);
// "ca,cert,key,<cipher>" becomes "ca,cert,key,<plain password>".
ZKGLUE_API bool DecryptPassWord(std::string &cert, RyxZkConfParams *confParams);
// Plain text of a domain-0 cipher text.
ZKGLUE_API bool DoVyqDecryp(ryx::security::Cryptor *cryptor, const char *cipherText, std::string &plainText,
                            int *length, RyxZkConfParams *confParams);
// Fills the record from a copy of `cert`: certstr, then ca/cert/key/passwd
// pointing into a second copy. On failure the record holds nothing.
ZKGLUE_API bool RyxGetZcert(const char *cert, zcert_t *record);
ZKGLUE_API void RyxGetZcertFailProc(zcert_t *record);
// Zeroes the text, empties it and gives its storage back.
ZKGLUE_API void ClearStr(std::string &text);

}  // extern "C"
