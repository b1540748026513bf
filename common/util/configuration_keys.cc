// The keys the system knows, registered by group in a fixed order. Every
// carrier of the common code registers all of them, whatever it reads.
#include <new>

#include "common/util/configuration.h"

namespace ryx::common {
namespace {

// Upper bounds for ranges that limit only from below; they are the largest int32_t and int64_t
// values.
constexpr int32_t INT_MAX_VALUE = 2147483647;
constexpr int64_t LONG_MAX_VALUE = 9223372036854775807LL;
constexpr int64_t MIN_LOCAL_BLOB_CAPACITY = 25769803776LL;  // 24 GiB

// Each helper builds a validator for the same key it is registered under, so every call repeats
// the key.
Ref<Validator> NotEmpty(const std::string &key)
{
    return VStrNotNull::Create(key);
}

Ref<Validator> IntRange(const std::string &key, int32_t start, int32_t end)
{
    return VIntRange::Create(key, start, end);
}

Ref<Validator> LongRange(const std::string &key, int64_t start, int64_t end)
{
    return VLongRange::Create(key, start, end);
}

// Unlike the other helpers this builds its validator with nothrow new; callers pass the allowed
// words as one string joined by "||".
Ref<Validator> Enum(const std::string &key, const std::string &words)
{
    return Ref<Validator>(new (std::nothrow) VStrEnum(key, words));
}

// A default-constructed Ref, passed for keys that are registered with no validator.
const Ref<Validator> NONE;

// The swap water marks (percent) and path; registered a second time, with
// the same values, after the broadcast keys.
void RegisterSwapKeys(Configuration &conf)
{
    // Each row keeps a key with its default, so the loop builds the 0 to 100 range check from the
    // same key it registers.
    const std::pair<const char *, int32_t> marks[] = {
        {"ryx.quarn.server.swap.threshold.higher_watermark", 60},
        {"ryx.quarn.server.swap.threshold.lower_watermark", 20},
        {"ryx.quarn.server.swap.threshold.free_water_mater", 80},
    };
    for (const auto &mark : marks) {
        conf.AddIntConf({mark.first, mark.second}, IntRange(mark.first, 0, 100), CONF_GROUP_ALWAYS);
    }
    // The default is empty while the validator is NotEmpty, so the path has to come from
    // configuration.
    conf.AddStrConf({"ryx.quarn.server.swap.path", ""}, NotEmpty("ryx.quarn.server.swap.path"), CONF_GROUP_ALWAYS);
}

}  // namespace

// Registers the base log, LevelDB, ZooKeeper and UCX keys first, then runs the group loaders in
// the order below.
void Configuration::LoadDefault()
{
    // Defaults holding ${RYX_HOME} are stored with the placeholder as written; nothing here
    // expands it.
    AddStrConf({"ryx.log.dir", "${RYX_HOME}/logs/"}, NONE, CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.workers.dir", "${RYX_HOME}/conf/ryx_node_list"}, NONE, CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.log.level", "INFO"}, NONE, CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.log.fileSize", 20}, NONE, CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.log.rotation.file.num", 10}, NONE, CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.kv.levelDB.path", "${RYX_HOME}/leveldb"}, NotEmpty("ryx.kv.levelDB.path"), CONF_GROUP_ALWAYS);
    // Both LevelDB defaults lie within their ranges; the max_file_size default equals its lower
    // bound.
    AddIntConf({"ryx.kv.levelDB.write_buffer_size", 67108864},
               IntRange("ryx.kv.levelDB.write_buffer_size", 4194304, 1073741824), CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.kv.levelDB.max_file_size", 2097152}, IntRange("ryx.kv.levelDB.max_file_size", 2097152, 134217728),
               CONF_GROUP_ALWAYS);
    // An empty default under NotEmpty: the ZooKeeper address must be set in configuration.
    AddStrConf({"ryx.zookeeper.server.url", ""}, NotEmpty("ryx.zookeeper.server.url"), CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.zookeeper.connect.timeout", 30}, IntRange("ryx.zookeeper.connect.timeout", 0, INT_MAX_VALUE),
               CONF_GROUP_ALWAYS);
    // The default of 30000 sits above the 10000 floor; connect.timeout above accepts anything from
    // 0 up.
    AddIntConf({"ryx.zookeeper.session.timeout", 30000},
               IntRange("ryx.zookeeper.session.timeout", 10000, INT_MAX_VALUE), CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.ucx.tcp.keepintvl", "60s"}, NONE, CONF_GROUP_ALWAYS);

    LoadQuarnConf();
    LoadTimeout();
    LoadSecurityConf();
    LoadBroadcastConf();
    LoadWaterMarkConf();
    LoadOrvalisConf();
}

void Configuration::LoadQuarnConf()
{
    // Bool keys are added with no validator or group argument.
    AddBoolConf({"ryx.quarn.enabled", true});
    // The three RPC ports share the range 3000 to 65535; their defaults differ from each other and
    // from the tuning port 3893 in LoadOrvalisConf.
    AddIntConf({"ryx.quarn.rpc.shuffle_server.port", 3891}, IntRange("ryx.quarn.rpc.shuffle_server.port", 3000, 65535),
               CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.quarn.rpc.shuffle_meta.port", 3892}, IntRange("ryx.quarn.rpc.shuffle_meta.port", 3000, 65535),
               CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.quarn.rpc.manager.port", 3899}, IntRange("ryx.quarn.rpc.manager.port", 3000, 65535),
               CONF_GROUP_ALWAYS);
    // MIN_LOCAL_BLOB_CAPACITY is both default and lower bound, so the default is the smallest
    // value the range accepts.
    AddLongConf({"ryx.quarn.server.max_local_blob_capacity", MIN_LOCAL_BLOB_CAPACITY},
                LongRange("ryx.quarn.server.max_local_blob_capacity", MIN_LOCAL_BLOB_CAPACITY, LONG_MAX_VALUE),
                CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.meta.node_lists", ""}, NotEmpty("ryx.quarn.meta.node_lists"), CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.quarn.server.aggregator.core.thread.num", 4},
               IntRange("ryx.quarn.server.aggregator.core.thread.num", 1, 20), CONF_GROUP_ALWAYS);
    // The first of the two registrations of the swap keys.
    RegisterSwapKeys(*this);
    // The default "rc" is one of the three allowed words.
    AddStrConf({"ryx.quarn.rpc.transport.protocol", "rc"}, Enum("ryx.quarn.rpc.transport.protocol", "rc||rc_v||tcp"),
               CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.rpc.transport.devices", ""}, NONE, CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.rpc.transport.devices.path", "/sys/class/infiniband/"}, NONE, CONF_GROUP_ALWAYS);
    // The default "60000-61000" lies inside the 40000 to 61000 bounds given to the validator.
    AddStrConf({"ryx.quarn.rpc.transport.tcp.port.range", "60000-61000"},
               VStrRange::Create("ryx.quarn.rpc.transport.tcp.port.range", 40000, 61000, false), CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.rpc.transport.ipfilter", ""}, NONE, CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.quarn.shuffle.profile.level", 0}, IntRange("ryx.quarn.shuffle.profile.level", 0, 2),
               CONF_GROUP_ALWAYS);
    // The default holds three comma-separated values; like Enum, the validator is built with
    // nothrow new.
    AddStrConf(
        {"ryx.quarn.rpc.shuffle_meta.worker.thread.group", "1,3,3"},
        Ref<Validator>(new (std::nothrow) VStrArray("ryx.quarn.rpc.shuffle_meta.worker.thread.group", 1, 16, 3, false)),
        CONF_GROUP_ALWAYS);
    // Both cpuset keys default to empty, with bounds 0 to 256 and true as the last argument, where
    // the TCP port range passes false.
    AddStrConf({"ryx.quarn.rpc.shuffle_meta.worker.thread.cpuset", ""},
               VStrRange::Create("ryx.quarn.rpc.shuffle_meta.worker.thread.cpuset", 0, 256, true), CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.rpc.shuffle_meta.eventMgr.thread.cpuset", ""},
               VStrRange::Create("ryx.quarn.rpc.shuffle_meta.eventMgr.thread.cpuset", 0, 256, true), CONF_GROUP_ALWAYS);
}

void Configuration::LoadTimeout()
{
    // Each timeout is a long accepting 0 and up; one range check is built per row from that row's
    // key.
    const std::pair<const char *, int64_t> timeouts[] = {
        {"ryx.quarn.rpc.shuffle_server.timeout", 300000},    {"ryx.quarn.rpc.shuffle_meta.timeout", 240000},
        {"ryx.quarn.rpc.client.auth.timeout", 60000},        {"ryx.quarn.rpc.local_blob.get.timeout", 150000},
        {"ryx.quarn.rpc.local_blob.commit.timeout", 150000},
    };
    for (const auto &timeout : timeouts) {
        AddLongConf({timeout.first, timeout.second}, LongRange(timeout.first, 0, LONG_MAX_VALUE), CONF_GROUP_ALWAYS);
    }
}

// All five switches default to true; the library paths are checked in the secured-RPC group and
// the certificate keys in the ZooKeeper security group.
void Configuration::LoadSecurityTotalConf()
{
    AddBoolConf({"ryx.quarn.rpc.enableAuthentication", true});
    AddBoolConf({"ryx.quarn.rpc.enableAuthorization", true});
    AddBoolConf({"ryx.quarn.rpc.enableTLS", true});
    AddBoolConf({"ryx.zookeeper.security.enable", true});
    AddBoolConf({"ryx.zookeeper.security.isKeytabEncrypt", true});
    AddStrConf({"ryx.quarn.rpc.openssl.path", ""}, NotEmpty("ryx.quarn.rpc.openssl.path"), CONF_GROUP_SECURED_RPC);
    AddStrConf({"ryx.quarn.rpc.crypto.path", ""}, NotEmpty("ryx.quarn.rpc.crypto.path"), CONF_GROUP_SECURED_RPC);
    AddStrConf({"ryx.zookeeper.security.certs", ""}, NotEmpty("ryx.zookeeper.security.certs"), CONF_GROUP_ZK_SECURITY);
    AddStrConf({"ryx.zookeeper.sdk.security.certs", ""}, NotEmpty("ryx.zookeeper.sdk.security.certs"),
               CONF_GROUP_ZK_SECURITY);
}

void Configuration::LoadSecurityConf()
{
    // The switches and library paths are registered before the TLS, certificate-watch, key-store,
    // authentication, authorization and ZooKeeper identity keys.
    LoadSecurityTotalConf();

    // Empty strings that must be set when their group is switched on.
    const std::pair<const char *, uint32_t> required[] = {
        {"ryx.quarn.rpc.tls.key.encrypted", CONF_GROUP_TLS},    {"ryx.quarn.rpc.tls.ca.cert.path", CONF_GROUP_TLS},
        {"ryx.quarn.rpc.tls.sdk.ca.cert.path", CONF_GROUP_TLS}, {"ryx.quarn.rpc.tls.cert.path", CONF_GROUP_TLS},
        {"ryx.quarn.rpc.tls.key.path", CONF_GROUP_TLS},         {"ryx.quarn.rpc.tls.key.pass.path", CONF_GROUP_TLS},
    };
    for (const auto &key : required) {
        AddStrConf({key.first, ""}, NotEmpty(key.first), key.second);
    }
    // The revocation-list paths may stay empty: they have no validator and are in the always
    // group.
    AddStrConf({"ryx.quarn.rpc.tls.crl.path", ""}, NONE, CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.quarn.rpc.tls.sdk.crl.path", ""}, NONE, CONF_GROUP_ALWAYS);
    // The period accepts 0 and up with a default of 86400; the lead's default of 7 is its own
    // lower bound.
    AddIntConf({"ryx.daemon.certWatch.period", 86400}, IntRange("ryx.daemon.certWatch.period", 0, INT_MAX_VALUE),
               CONF_GROUP_SECURED_RPC);
    AddIntConf({"ryx.daemon.certWatch.lead", 7}, IntRange("ryx.daemon.certWatch.lead", 7, 180), CONF_GROUP_SECURED_RPC);

    // The same pattern as the TLS table: each row is an empty string under NotEmpty, in the group
    // named in its row.
    const std::pair<const char *, uint32_t> secured[] = {
        {"ryx.quarn.vyq.ksf.primary.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.vyq.ksf.standby.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.vyq.ksf.backup.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.sdk.vyq.ksf.primary.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.sdk.vyq.ksf.standby.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.sdk.vyq.ksf.backup.path", CONF_GROUP_SECURED_RPC},
        {"ryx.quarn.rpc.auth.type", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.kerb.server.keytab", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.kerb.client.keytab", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.kerb.keytab.encrypted", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.domain", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.server.principle.name", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.client.principle.name", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.auth.meta.principle.mapping", CONF_GROUP_AUTHENTICATION},
        {"ryx.quarn.rpc.author.file.path", CONF_GROUP_AUTHORIZATION},
        {"ryx.quarn.rpc.author.type", CONF_GROUP_AUTHORIZATION},
        {"ryx.quarn.rpc.author.file.encrypted", CONF_GROUP_AUTHORIZATION},
        {"ryx.zookeeper.security.principle.name", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.security.principle.hostname", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.security.strategy", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.sdk.security.client.principle", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.sdk.security.client.keytab", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.security.client.principle", CONF_GROUP_ZK_SECURITY},
        {"ryx.zookeeper.security.client.keytab", CONF_GROUP_ZK_SECURITY},
    };
    for (const auto &key : secured) {
        AddStrConf({key.first, ""}, NotEmpty(key.first), key.second);
    }
    // Registered after the loop, like the other bool keys without a group.
    AddBoolConf({"ryx.quarn.server.data.isolation", true});
}

void Configuration::LoadBroadcastConf()
{
    // Unlike the timeouts in LoadTimeout, both broadcast timeouts also accept -1.
    AddIntConf({"ryx.quarn.broadcast.bt.percent", 10}, IntRange("ryx.quarn.broadcast.bt.percent", 0, 100),
               CONF_GROUP_ALWAYS);
    AddLongConf({"ryx.quarn.broadcast.variable.create.timeout", 600000},
                LongRange("ryx.quarn.broadcast.variable.create.timeout", -1, LONG_MAX_VALUE), CONF_GROUP_ALWAYS);
    AddLongConf({"ryx.quarn.broadcast.variable.fetch.timeout", 600000},
                LongRange("ryx.quarn.broadcast.variable.fetch.timeout", -1, LONG_MAX_VALUE), CONF_GROUP_ALWAYS);
}

void Configuration::LoadWaterMarkConf()
{
    // The second registration, with the same defaults, ranges and group as in LoadQuarnConf.
    RegisterSwapKeys(*this);
}

void Configuration::LoadOrvalisConf()
{
    AddBoolConf({"ryx.tuning.enabled", true});
    // The default "local" is one of the two allowed words.
    AddStrConf({"ryx.tuning.history.persist.type", "local"}, Enum("ryx.tuning.history.persist.type", "kv||local"),
               CONF_GROUP_ALWAYS);
    AddStrConf({"ryx.tuning.history.persist.path", "${RYX_HOME}/history"}, NONE, CONF_GROUP_ALWAYS);
    // Both file counts default to the top of their range: 5 of 1 to 5, and 2 of 1 to 2.
    AddIntConf({"ryx.tuning.history.file.max.number", 5}, IntRange("ryx.tuning.history.file.max.number", 1, 5),
               CONF_GROUP_ALWAYS);
    AddIntConf({"ryx.tuning.history.file.read.number", 2}, IntRange("ryx.tuning.history.file.read.number", 1, 2),
               CONF_GROUP_ALWAYS);
    // The same 3000 to 65535 range as the quarn RPC ports, with a default none of them uses.
    AddIntConf({"ryx.tuning.rpc.server.port", 3893}, IntRange("ryx.tuning.rpc.server.port", 3000, 65535),
               CONF_GROUP_ALWAYS);
    // A long: its readers use GetLong, which would never see an int value.
    AddLongConf({"ryx.tuning.rpc.timeout", 5000}, NONE, CONF_GROUP_ALWAYS);
}

}  // namespace ryx::common
