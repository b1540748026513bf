// Option lists handed to the secured transport, built from the settings
// record; each combination runs in its own process because the server lists
// are built once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "memfabric/common/mf_config.h"
#include "memfabric/common/mf_config_settings.h"
#include "mf_config_test_util.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using ryx::test::Want;

// One settings combination: the three security switches exactly as stored in the settings record,
// plus whether the optional text fields (revocation lists as well as the key stores and groups)
// get values or are left empty.
struct Combo {
    int tls;
    int auth;
    int author;
    bool optional;  // key stores and worker groups set
};

// Every text setting gets a value of its own, so a pair that reads the wrong
// field shows.
void FillSettings(const Combo &c)
{
    // Writes straight into the settings record, so the option builders read these values without
    // any mf.conf being loaded. The protocol is fixed to TCP because the node server's worker
    // groups depend on it (see NodeServerGroupsOnlyOverTcp).
    MfConfigSettings *s = MfConfigSettingsForTest();
    s->tls = c.tls;
    s->authentication = c.auth;
    s->authorization = c.author;
    s->protocol = MF_PROTOCOL_TCP;
    // Each entry points at a text buffer in the record. Optional entries are cleared to empty when
    // the combination leaves them out, which checks that the builders skip empty optional values.
    struct Field {
        char *field;
        const char *value;
        bool optional;
    };
    const Field fields[] = {
        {s->clientAuthTimeout, "t-timeout", false},
        {s->sdkCaCertPath, "t-sdkca", false},
        {s->sdkCrlPath, "t-sdkcrl", true},
        {s->caCertPath, "t-ca", false},
        {s->crlPath, "t-crl", true},
        {s->certPath, "t-cert", false},
        {s->keyPath, "t-key", false},
        {s->keyPassPath, "t-pass", false},
        {s->keyEncrypted, "t-keyenc", false},
        {s->authType, "t-authtype", false},
        {s->clientKeytab, "t-ckt", false},
        {s->serverKeytab, "t-skt", false},
        {s->keytabEncrypted, "t-ktenc", false},
        {s->authorType, "t-authortype", false},
        {s->authorFilePath, "t-authorfile", false},
        {s->authorFileEncrypted, "t-authorenc", false},
        {s->ksfPrimaryPath, "t-k1", true},
        {s->ksfStandbyPath, "t-k2", true},
        {s->ksfBackupPath, "t-k3", true},
        {s->sdkKsfPrimaryPath, "t-s1", true},
        {s->sdkKsfStandbyPath, "t-s2", true},
        {s->sdkKsfBackupPath, "t-s3", true},
        {s->workerThreadGroups, "t-wgroups", true},
        {s->sdkThreadGroups, "t-sgroups", true},
        {s->clientPrinciple, "t-cprinc", false},
        {s->serverPrinciple, "t-sprinc", false},
    };
    for (const auto &f : fields) {
        // Every test value is short, so strcpy stays inside the record's buffers. An optional
        // field with c.optional false gets "" instead of its value.
        strcpy(f.field, f.optional && !c.optional ? "" : f.value);
    }
}

// The expected lists, written out from the pair table.
Pairs ServerPairs(const Combo &c)
{
    // Shared part of both server lists, in the order the builder must emit it: TLS, then
    // authentication, then authorization, then key stores. Print compares order too, so reordering
    // here fails the test.
    Pairs p;
    if (c.tls) {
        p.insert(p.end(), {{"tls.cert.path", "t-cert"},
                           {"tls.key.path", "t-key"},
                           {"tls.key.pass.path", "t-pass"},
                           {"tls.key.encrypted", "t-keyenc"},
                           {"tls.ca.cert.path", "t-ca"}});
        // The CRL pair appears only with TLS on and optional settings filled; {1,0,0,false}
        // expects just the five TLS pairs.
        if (c.optional) {
            p.push_back({"tls.crl.path", "t-crl"});
        }
    }
    if (c.auth) {
        p.insert(p.end(), {{"auth.type", "t-authtype"},
                           {"auth.kerb.keytab", "t-skt"},
                           {"auth.kerb.keytab.encrypted", "t-ktenc"},
                           {"auth.kerb.server.principal", "t-sprinc"}});
    }
    if (c.author) {
        p.insert(p.end(), {{"author.type", "t-authortype"},
                           {"author.file.path", "t-authorfile"},
                           {"author.file.encrypted", "t-authorenc"}});
    }
    // Key store paths appear whenever they are filled, even with every switch off, so {0,0,0,true}
    // expects exactly these three pairs.
    if (c.optional) {
        p.insert(p.end(),
                 {{"vyq.ksf.primary.path", "t-k1"}, {"vyq.ksf.standby.path", "t-k2"}, {"vyq.ksf.backup.path", "t-k3"}});
    }
    return p;
}

// The IPC server takes its group count from the sdk groups field ("t-sgroups"), and the node
// server below takes the worker field. Distinct fill values make a swap between them show.
Pairs IpcServerPairs(const Combo &c)
{
    Pairs p = ServerPairs(c);
    if (c.optional) {
        p.push_back({"worker.thread.groups", "t-sgroups"});
    }
    return p;
}

Pairs NodeServerPairs(const Combo &c)
{
    Pairs p = ServerPairs(c);
    if (c.optional) {
        p.push_back({"worker.thread.groups", "t-wgroups"});
    }
    return p;
}

Pairs NodeClientPairs(const Combo &c)
{
    // The node client list always starts with the auth timeout, so with every switch off and
    // nothing optional it holds one pair.
    Pairs p = {{"rpc.client.auth.timeout", "t-timeout"}};
    if (c.tls) {
        p.push_back({"tls.ca.cert.path", "t-ca"});
        if (c.optional) {
            p.push_back({"tls.crl.path", "t-crl"});
        }
    }
    // Under the client principal key the node client carries the value filled into serverPrinciple
    // ("t-sprinc"), next to the server keytab.
    if (c.auth) {
        p.insert(p.end(), {{"auth.type", "t-authtype"},
                           {"auth.kerb.keytab", "t-skt"},
                           {"auth.kerb.keytab.encrypted", "t-ktenc"},
                           {"auth.kerb.client.principal", "t-sprinc"}});
    }
    if (c.optional) {
        p.insert(p.end(),
                 {{"vyq.ksf.primary.path", "t-k1"}, {"vyq.ksf.standby.path", "t-k2"}, {"vyq.ksf.backup.path", "t-k3"}});
    }
    return p;
}

// The sdk client reads the sdk-specific CA, CRL and key store fields, the client keytab and both
// principals. Its optional tail ends with a fixed "peer.worker.group.index" of "0" that no setting
// supplies.
Pairs SdkClientPairs(const Combo &c)
{
    Pairs p;
    if (c.tls) {
        p.push_back({"tls.ca.cert.path", "t-sdkca"});
        if (c.optional) {
            p.push_back({"tls.crl.path", "t-sdkcrl"});
        }
    }
    if (c.auth) {
        p.insert(p.end(), {{"auth.type", "t-authtype"},
                           {"auth.kerb.keytab", "t-ckt"},
                           {"auth.kerb.keytab.encrypted", "t-ktenc"},
                           {"auth.kerb.client.principal", "t-cprinc"},
                           {"auth.kerb.server.principal", "t-sprinc"}});
    }
    if (c.optional) {
        p.insert(p.end(), {{"vyq.ksf.primary.path", "t-s1"},
                           {"vyq.ksf.standby.path", "t-s2"},
                           {"vyq.ksf.backup.path", "t-s3"},
                           {"peer.worker.group.index", "0"}});
    }
    return p;
}

// Flattens pairs to "(k=v)(k=v)", so a mismatch prints both whole lists and order differences
// count.
std::string Print(const Pairs &pairs)
{
    std::string out;
    for (const auto &p : pairs) {
        out += "(" + p.first + "=" + p.second + ")";
    }
    return out;
}

// Returns empty on success, else the mismatch text. The switches are compared as three digits,
// e.g. tls 1, auth 0, author 1 gives "101".
std::string CheckList(const char *what, const MfSecurityOptions &o, const Combo &c, const Pairs &want)
{
    std::string why;
    Want(why, std::string(what) + " switches",
         std::to_string(o.tls) + std::to_string(o.authentication) + std::to_string(o.authorization),
         std::to_string(c.tls) + std::to_string(c.auth) + std::to_string(c.author));
    Pairs got;
    for (uint64_t i = 0; i < o.optionCount; ++i) {
        got.push_back({o.options[i].key, o.options[i].value});
    }
    Want(why, what, Print(got), Print(want));
    return why;
}

std::string CheckCombo(const Combo &c)
{
    FillSettings(c);
    std::string why;
    // Each server builder is called twice into separate structs and the option pointers are
    // compared. This checks that repeated calls hand back the same list, built once per process.
    MfSecurityOptions first{};
    MfSecurityOptions second{};
    MfShuffleServerOptionKeyValue(&first);
    MfShuffleServerOptionKeyValue(&second);
    why += CheckList("ipc server", first, c, IpcServerPairs(c));
    Want(why, "ipc server kept", first.options == second.options, true);

    // Reuses first and second for the Ex builder; the pointer check again compares only the two
    // calls with each other.
    MfShuffleServerOptionKeyValueEx(&first);
    MfShuffleServerOptionKeyValueEx(&second);
    why += CheckList("node server", first, c, NodeServerPairs(c));
    Want(why, "node server kept", first.options == second.options, true);
    Want(why, "groups", MfConfigMultiGroupsSwitch(), c.optional ? 1 : 0);

    // Two rounds show that the client builders rebuild on every call. Each round gets fresh arrays
    // that differ from the server list and from each other, and the caller releases them with
    // free.
    for (int round = 0; round < 2; ++round) {
        MfSecurityOptions client{};
        MfSecurityOptions sdk{};
        Want(why, "node client", MfShuffleClientOptionKeyValue(&client), 0);
        Want(why, "sdk client", MfSdkClientOptionKeyValue(&sdk), 0);
        why += CheckList("node client", client, c, NodeClientPairs(c));
        why += CheckList("sdk client", sdk, c, SdkClientPairs(c));
        Want(why, "new arrays", client.options != first.options && sdk.options != client.options, true);
        free(const_cast<MfOptionPair *>(client.options));
        free(const_cast<MfOptionPair *>(sdk.options));
    }
    return why;
}

TEST(MfConfigOptionsTest, ListsFollowTheSwitchesAndOptionalSettings)
{
    // Each switch alone and all three together, once with optional settings empty and once filled:
    // ten runs, each in a fresh process.
    const Combo combos[] = {
        {0, 0, 0, false}, {1, 0, 0, false}, {0, 1, 0, false}, {0, 0, 1, false}, {1, 1, 1, false},
        {0, 0, 0, true},  {1, 0, 0, true},  {0, 1, 0, true},  {0, 0, 1, true},  {1, 1, 1, true},
    };
    for (const auto &combo : combos) {
        RYX_EXPECT_IN_FRESH_PROCESS([&combo] { return CheckCombo(combo); });
    }
}

TEST(MfConfigOptionsTest, NodeServerGroupsOnlyOverTcp)
{
    // Same settings as {0,0,0,true}, but over RC the node server list keeps only the key store
    // paths and the groups switch stays 0.
    RYX_EXPECT_IN_FRESH_PROCESS([] {
        FillSettings({0, 0, 0, true});
        MfConfigSettingsForTest()->protocol = MF_PROTOCOL_RC;
        MfSecurityOptions options{};
        MfShuffleServerOptionKeyValueEx(&options);
        std::string why;
        Pairs got;
        for (uint64_t i = 0; i < options.optionCount; ++i) {
            got.push_back({options.options[i].key, options.options[i].value});
        }
        Want(
            why, "rc pairs", Print(got),
            Print(
                {{"vyq.ksf.primary.path", "t-k1"}, {"vyq.ksf.standby.path", "t-k2"}, {"vyq.ksf.backup.path", "t-k3"}}));
        Want(why, "groups", MfConfigMultiGroupsSwitch(), 0);
        return why;
    });
}

TEST(MfConfigOptionsTest, SetKeyValueStopsAtTheMaximum)
{
    ryx::test::LogCapture log;
    // index starts at 27 and the log reports maxOptions:28. The first call fills the last slot and
    // moves index to 28; the second returns -1 and leaves index at 28.
    MfOptionPair pairs[MF_MAX_OPTIONS] = {};
    uint32_t index = 27;
    EXPECT_EQ(MfConfigSetKeyValue(pairs, MF_MAX_OPTIONS, &index, "k", "v"), 0);
    EXPECT_EQ(index, 28U);
    EXPECT_STREQ(pairs[27].key, "k");
    EXPECT_EQ(MfConfigSetKeyValue(pairs, MF_MAX_OPTIONS, &index, "k", "v"), -1);
    EXPECT_EQ(index, 28U);
    EXPECT_TRUE(log.HasLineEndingWith("set key value failed(index:28, maxOptions:28)"));
}

}  // namespace
