// Option lists for the secured RPC library and the Kerberos principals in them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "chkmem.h"
#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_internal.h"
#include "memfabric/common/mf_log.h"

namespace {

// Size of each thread's host-name buffer: fgets keeps at most 255 characters of the first line
// plus the terminator.
constexpr size_t HOST_NAME_SIZE = 256;
constexpr const char *DEFAULT_HOST_NAME_FILE = "/etc/hostname";

// Null selects DEFAULT_HOST_NAME_FILE. The pointer is atomic so that a path stored by the test
// hook on one thread is seen by the acquire load in MfConfigHostName on another.
std::atomic<const char *> gHostNameFile{nullptr};

// Cached IPC server list. Nothing in this file frees or rebuilds it once it is set. Its pairs
// point at gMfSettings fields, so a later load changes the texts they show but not which keys are
// present or the stored count.
MfOptionPair *gIpcServerPairs = nullptr;
uint64_t gIpcServerCount = 0;
MfOptionPair *gNodeServerPairs = nullptr;
uint64_t gNodeServerCount = 0;

// Appends pairs; no list here reaches the 28-pair limit.
class PairList {
public:
    // Wraps an array from NewPairs with MF_MAX_OPTIONS slots; the count starts at 0.
    explicit PairList(MfOptionPair *pairs) : mPairs(pairs) {}
    // The -1 from MfConfigSetKeyValue is dropped: on a full array the pair is simply not stored
    // and Count stays at 28.
    void Add(const char *key, const char *value)
    {
        (void)MfConfigSetKeyValue(mPairs, MF_MAX_OPTIONS, &mCount, key, value);
    }
    // An empty text leaves the key out entirely, so the library never receives an option with an
    // empty path. The value must not be null.
    void AddIfSet(const char *key, const char *value)
    {
        if (value[0] != '\0') {
            Add(key, value);
        }
    }
    uint32_t Count() const { return mCount; }

private:
    MfOptionPair *mPairs;
    uint32_t mCount = 0;
};

// Copied on every call from the current settings, including calls that reuse a cached server list.
void SetSwitches(MfSecurityOptions *options)
{
    options->tls = gMfSettings.tls;
    options->authentication = gMfSettings.authentication;
    options->authorization = gMfSettings.authorization;
}

// calloc zeroes all 28 slots, so any slot past Count has a null key and value.
MfOptionPair *NewPairs()
{
    return static_cast<MfOptionPair *>(calloc(MF_MAX_OPTIONS, sizeof(MfOptionPair)));
}

// The server pairs shared by both server lists, up to the key stores.
void AddServerPairs(PairList &list)
{
    const MfConfigSettings &s = gMfSettings;
    // With tls on, these four are added even when empty; after a load, MfConfigReviewTls has
    // required all of them. Example: tls with CA and CRL set, authentication, authorization and
    // three key stores give 6+4+3+3 = 16 pairs, plus one worker-group pair = 17.
    if (s.tls == 1) {
        list.Add("tls.cert.path", s.certPath);
        list.Add("tls.key.path", s.keyPath);
        list.Add("tls.key.pass.path", s.keyPassPath);
        list.Add("tls.key.encrypted", s.keyEncrypted);
        // Client certificates presented are checked against the cluster's CA.
        list.AddIfSet("tls.ca.cert.path", s.caCertPath);
        list.AddIfSet("tls.crl.path", s.crlPath);
    }
    if (s.authentication == 1) {
        list.Add("auth.type", s.authType);
        list.Add("auth.kerb.keytab", s.serverKeytab);
        list.Add("auth.kerb.keytab.encrypted", s.keytabEncrypted);
        // This is the principal composed by MfConfigReadAuthUpdatePrinciple, or taken from the
        // file if it was set there directly.
        list.Add("auth.kerb.server.principal", s.serverPrinciple);
    }
    if (s.authorization == 1) {
        list.Add("author.type", s.authorType);
        list.Add("author.file.path", s.authorFilePath);
        list.Add("author.file.encrypted", s.authorFileEncrypted);
    }
    // The key-store paths do not depend on any switch.
    list.AddIfSet("vyq.ksf.primary.path", s.ksfPrimaryPath);
    list.AddIfSet("vyq.ksf.standby.path", s.ksfStandbyPath);
    list.AddIfSet("vyq.ksf.backup.path", s.ksfBackupPath);
}

// Builds a cached server list on first use; a failed allocation leaves it
// empty so the next call tries again.
void CachedServerList(MfSecurityOptions *options, MfOptionPair *&pairs, uint64_t &count, bool nodeServer)
{
    SetSwitches(options);
    if (pairs == nullptr) {
        MfOptionPair *made = NewPairs();
        if (made != nullptr) {
            PairList list(made);
            AddServerPairs(list);
            // The IPC server list takes the SDK thread groups. The node-server list takes the
            // worker groups, and only under tcp; under rc it carries no worker-group key.
            if (!nodeServer) {
                list.AddIfSet("worker.thread.groups", gMfSettings.sdkThreadGroups);
            } else if (gMfSettings.protocol == MF_PROTOCOL_TCP) {
                list.AddIfSet("worker.thread.groups", gMfSettings.workerThreadGroups);
            }
            // The cache is published only after the build is complete, so it never holds a partly
            // filled list.
            pairs = made;
            count = list.Count();
        }
    }
    options->options = pairs;
    // If the allocation failed, the caller gets a null list with count 0, and the next call tries
    // again.
    options->optionCount = pairs != nullptr ? count : 0;
}

int ComposePrinciple(char *out, const char *name, const char *host, const char *message)
{
    int ret =
        snprintf_s(out, MF_TEXT_SIZE, MF_TEXT_SIZE - 1, "%s%s%s%s%s", name, "/", host, "@", gMfSettings.authDomain);
    // A negative result, which covers a text that does not fit, fails the caller; the message
    // argument carries the %d for ret.
    if (ret < 0) {
        MF_LOG_ERR(message, ret);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int MfConfigSetKeyValue(MfOptionPair *pairs, uint32_t maxOptions, uint32_t *index, const char *key,
                                   const char *value)
{
    // At or past the limit, nothing is written and *index is left unchanged.
    if (*index >= maxOptions) {
        MF_LOG_ERR("set key value failed(index:%u, maxOptions:%u)", *index, maxOptions);
        return -1;
    }
    // Only the pointers are stored, so both texts must outlive the array they are stored in.
    pairs[*index].key = key;
    pairs[*index].value = value;
    (*index)++;
    return 0;
}

extern "C" void MfShuffleServerOptionKeyValue(MfSecurityOptions *options)
{
    CachedServerList(options, gIpcServerPairs, gIpcServerCount, false);
}

extern "C" void MfShuffleServerOptionKeyValueEx(MfSecurityOptions *options)
{
    CachedServerList(options, gNodeServerPairs, gNodeServerCount, true);
}

extern "C" int MfShuffleClientOptionKeyValue(MfSecurityOptions *options)
{
    const MfConfigSettings &s = gMfSettings;
    SetSwitches(options);
    // Each call allocates a fresh array that the caller owns; nothing here keeps a reference to
    // it.
    MfOptionPair *pairs = NewPairs();
    if (pairs == nullptr) {
        return -1;
    }
    PairList list(pairs);
    // Always the first pair, even with every switch off. Its text is the decimal written by
    // MfConfigReadClientAuthTimeout.
    list.Add("rpc.client.auth.timeout", s.clientAuthTimeout);
    if (s.tls == 1) {
        // Add rather than AddIfSet: with tls on, this list carries the CA key even when the path
        // is empty.
        list.Add("tls.ca.cert.path", s.caCertPath);
        list.AddIfSet("tls.crl.path", s.crlPath);
    }
    if (s.authentication == 1) {
        list.Add("auth.type", s.authType);
        list.Add("auth.kerb.keytab", s.serverKeytab);
        list.Add("auth.kerb.keytab.encrypted", s.keytabEncrypted);
        // This list takes the server keytab and the server principal, placing the principal under
        // the client-principal key.
        list.Add("auth.kerb.client.principal", s.serverPrinciple);
    }
    list.AddIfSet("vyq.ksf.primary.path", s.ksfPrimaryPath);
    list.AddIfSet("vyq.ksf.standby.path", s.ksfStandbyPath);
    list.AddIfSet("vyq.ksf.backup.path", s.ksfBackupPath);
    options->options = pairs;
    options->optionCount = list.Count();
    return 0;
}

extern "C" int MfSdkClientOptionKeyValue(MfSecurityOptions *options)
{
    const MfConfigSettings &s = gMfSettings;
    SetSwitches(options);
    MfOptionPair *pairs = NewPairs();
    if (pairs == nullptr) {
        return -1;
    }
    PairList list(pairs);
    if (s.tls == 1) {
        // The SDK list takes the sdk CA, CRL and key-store fields, the client keytab, and both
        // principals.
        list.Add("tls.ca.cert.path", s.sdkCaCertPath);
        list.AddIfSet("tls.crl.path", s.sdkCrlPath);
    }
    if (s.authentication == 1) {
        list.Add("auth.type", s.authType);
        list.Add("auth.kerb.keytab", s.clientKeytab);
        list.Add("auth.kerb.keytab.encrypted", s.keytabEncrypted);
        list.Add("auth.kerb.client.principal", s.clientPrinciple);
        list.Add("auth.kerb.server.principal", s.serverPrinciple);
    }
    list.AddIfSet("vyq.ksf.primary.path", s.sdkKsfPrimaryPath);
    list.AddIfSet("vyq.ksf.standby.path", s.sdkKsfStandbyPath);
    list.AddIfSet("vyq.ksf.backup.path", s.sdkKsfBackupPath);
    // The index is added only when SDK thread groups are set, the same condition under which the
    // IPC server list carries them.
    if (s.sdkThreadGroups[0] != '\0') {
        list.Add("peer.worker.group.index", "0");
    }
    options->options = pairs;
    options->optionCount = list.Count();
    return 0;
}

extern "C" int GenRemoteServerPrinciple(const char *hostName, char *buffer, uint32_t bufferSize)
{
    // Returns 0 without writing when there is no domain, no server principal name, or the buffer
    // already holds text. A caller must hand in a zero-started buffer to get a principal.
    if (gMfSettings.authDomain[0] == '\0' || gMfSettings.serverPrincipleName[0] == '\0' || buffer[0] != '\0') {
        return 0;
    }
    // Example: server name "mf" and host "node2" give "mf/node2@<domain>". The count of bufferSize
    // - 1 leaves room for the terminator.
    int ret = snprintf_s(buffer, bufferSize, bufferSize - 1, "%s%s%s%s%s", gMfSettings.serverPrincipleName, "/",
                         hostName, "@", gMfSettings.authDomain);
    if (ret < 0) {
        MF_LOG_ERR("Gen remote server principle, snprintf_s return %d.", ret);
        return -1;
    }
    return 0;
}

extern "C" const char *MfConfigHostName(void)
{
    // thread_local keeps concurrent callers apart. Each call rereads the file and overwrites that
    // thread's previous result.
    thread_local char host[HOST_NAME_SIZE];
    const char *path = gHostNameFile.load(std::memory_order_acquire);
    FILE *file = fopen(path != nullptr ? path : DEFAULT_HOST_NAME_FILE, "r");
    if (file == nullptr) {
        return nullptr;
    }
    // fgets stops at the first newline or after 255 characters, so a longer first line comes back
    // cut.
    char *line = fgets(host, sizeof(host), file);
    (void)fclose(file);
    if (line == nullptr) {
        return nullptr;
    }
    size_t len = strlen(host);
    // Strips trailing spaces, tabs, CRs and LFs: "node1 \r\n" becomes "node1". A blank first line
    // yields an empty text, not null.
    while (len > 0 &&
           (host[len - 1] == ' ' || host[len - 1] == '\t' || host[len - 1] == '\r' || host[len - 1] == '\n')) {
        host[--len] = '\0';
    }
    return host;
}

extern "C" void MfConfigSetHostNameFileForTest(const char *path)
{
    // Only the pointer is kept, so the path text must stay alive until it is reset with null.
    gHostNameFile.store(path, std::memory_order_release);
}

int MfConfigReadAuthUpdatePrinciple()
{
    // The host name is read before the domain is checked, so a missing host-name file fails every
    // authentication text row, even with no domain set.
    const char *host = MfConfigHostName();
    if (host == nullptr) {
        MF_LOG_ERR("host is null.");
        return -1;
    }
    MfConfigSettings &s = gMfSettings;
    if (s.authDomain[0] == '\0') {
        return 0;
    }
    // A principal is composed only when its name is set and the principal itself is still empty.
    // This keeps one set in the file, or composed by an earlier row. Because this runs after every
    // auth text row, composition happens at the first row after which domain and name are both
    // known.
    if (s.clientPrincipleName[0] != '\0' && s.clientPrinciple[0] == '\0' &&
        ComposePrinciple(s.clientPrinciple, s.clientPrincipleName, host,
                         "Read config client_principle, snprintf_s return %d.") != 0) {
        return -1;
    }
    if (s.serverPrincipleName[0] != '\0' && s.serverPrinciple[0] == '\0' &&
        ComposePrinciple(s.serverPrinciple, s.serverPrincipleName, host,
                         "Read config server_principle, snprintf_s return %d.") != 0) {
        return -1;
    }
    return 0;
}
