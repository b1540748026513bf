// The registry of configuration values of one library image. Every key the
// system knows is registered with a type, a default and usually a validator
// (configuration_keys.cc); a key=value file then overrides the defaults.
// The image's registry is a singleton loaded once from RYX_HOME +
// "/conf/ryx.conf"; FromFile builds further registries without touching it.
//
// Threads: the getters, Set, SetWithTypeAutoConvert, Dump and DumpStr take
// the registry's lock. Loading the singleton and Validate take none: they
// run at start-up, from one thread, before other threads read the registry.
// Conversion complaints go to standard output (logging may not be started).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/validators.h"

namespace ryx::common {

enum ConfValueType : int32_t {
    CONF_INT = 0,
    CONF_FLOAT = 1,
    CONF_STRING = 2,
    CONF_BOOL = 3,
    CONF_LONG = 4,
};

// Which validation group a validator joins: 0 always checked, otherwise
// each set bit names a group switched on by the daemon's security switches.
enum ConfGroup : uint32_t {
    CONF_GROUP_ALWAYS = 0,
    CONF_GROUP_AUTHENTICATION = 1,
    CONF_GROUP_TLS = 2,
    CONF_GROUP_AUTHORIZATION = 4,
    CONF_GROUP_ZK_SECURITY = 8,
    CONF_GROUP_SECURED_RPC = CONF_GROUP_AUTHENTICATION | CONF_GROUP_TLS | CONF_GROUP_AUTHORIZATION,
};

// One registered key as the operations reference lists it.
struct ConfKey {
    std::string key;
    ConfValueType type;
    std::string value;         // as a file would write it
    Ref<Validator> validator;  // null: every value of the type is taken
    uint32_t groups;           // CONF_GROUP_ALWAYS, or the groups that check it
};

class Configuration : public Referable {
public:
    // Registers every key with its default. Throws only std::bad_alloc.
    Configuration();
    ~Configuration() override = default;

    // The image's registry; empty until a load succeeded.
    static Ref<Configuration> GetInstance();
    // Loads path into the singleton when it is empty (a failed load leaves it
    // empty for a later try); a loaded registry is returned whatever path.
    static Ref<Configuration> GetInstance(const std::string &path);
    static void InitInstance(const std::string &path);
    // A new registry: defaults overridden by the file, accepted only as a
    // whole (every key registered, every value converted); empty otherwise.
    static Ref<Configuration> FromFile(const std::string &path);
    // Applies a file to the singleton (loading it when empty), skipping the
    // pairs that are refused. False when the file cannot be read or holds
    // more than 1000000 pairs (then nothing is applied).
    bool MergeConfig(const std::string &path);

    // Values of the getter's own type only; default otherwise.
    int32_t GetInt(const std::string &key, int32_t defaultValue);
    float GetFloat(const std::string &key, float defaultValue);
    // A copy: a reference could outlive a temporary default.
    std::string GetString(const std::string &key, const std::string &defaultValue);
    bool GetBool(const std::string &key, bool defaultValue);
    int64_t GetLong(const std::string &key, int64_t defaultValue);

    // Store into the value's own type map; the key is not registered by this.
    void Set(const std::string &key, int32_t value);
    void Set(const std::string &key, float value);
    void Set(const std::string &key, const std::string &value);
    void Set(const std::string &key, const char *value);
    void Set(const std::string &key, bool value);
    void Set(const std::string &key, int64_t value);

    // Converts text to key's registered type and stores it. False, with a
    // line on standard output and the previous value kept, for an
    // unregistered key or a text that does not convert.
    bool SetWithTypeAutoConvert(const std::string &key, const std::string &text);

    // Registration, used while the registry is constructed (no lock).
    void AddIntConf(const std::pair<std::string, int32_t> &entry, const Ref<Validator> &validator, uint32_t groups);
    void AddFltConf(const std::pair<std::string, float> &entry, const Ref<Validator> &validator, uint32_t groups);
    void AddStrConf(const std::pair<std::string, std::string> &entry, const Ref<Validator> &validator, uint32_t groups);
    void AddBoolConf(const std::pair<std::string, bool> &entry);
    void AddLongConf(const std::pair<std::string, int64_t> &entry, const Ref<Validator> &validator, uint32_t groups);
    void SetValidator(const std::string &key, const Ref<Validator> &validator, uint32_t groups);

    // Error texts of the switched-on groups, in the order authentication,
    // TLS, authorization, ZooKeeper security, then the always-checked keys.
    std::vector<std::string> Validate(bool authentication, bool tls, bool authorization, bool zkSecurity);
    void ValidateOneValueMap(std::vector<std::string> &errors, const std::map<std::string, Ref<Validator>> &map);
    void ValidateOneType(const std::string &key, const Ref<Validator> &validator, std::vector<std::string> &errors,
                         ConfValueType type);

    // "Configuration Dump:" and one line per value on standard output
    // (bools as true/false).
    void Dump();
    // The same listing as text (bools as 1/0); the daemon logs it.
    std::string DumpStr();
    // Every registered key with its current value (the default on a registry
    // that read no file), sorted by key.
    std::vector<ConfKey> Keys();

    static Ref<Configuration> gInstance;

private:
    void LoadDefault();
    void LoadQuarnConf();
    void LoadTimeout();
    void LoadSecurityTotalConf();
    void LoadSecurityConf();
    void LoadBroadcastConf();
    void LoadWaterMarkConf();
    void LoadOrvalisConf();

    bool ConvertInt(const std::string &key, const std::string &text);
    bool ConvertFloat(const std::string &key, const std::string &text);
    bool ConvertBool(const std::string &key, const std::string &text);
    bool ConvertLong(const std::string &key, const std::string &text);

    std::map<std::string, int32_t> mIntMap;
    std::map<std::string, float> mFloatMap;
    std::map<std::string, std::string> mStringMap;
    std::map<std::string, bool> mBoolMap;
    std::map<std::string, int64_t> mLongMap;
    std::map<std::string, ConfValueType> mTypeMap;
    std::map<std::string, Ref<Validator>> mValidatorMap;
    std::map<std::string, Ref<Validator>> mAuthenticationValidatorMap;
    std::map<std::string, Ref<Validator>> mTlsValidatorMap;
    std::map<std::string, Ref<Validator>> mAuthorizationValidatorMap;
    std::map<std::string, Ref<Validator>> mZkSecurityValidatorMap;
    std::mutex mMutex;
};

}  // namespace ryx::common
