/*
 * Keeps one image's configuration as typed maps of values keyed by name, with mTypeMap saying
 * which map a key belongs to, and fills them from a key=value file parsed by KVParser. FromFile
 * and InitInstance build a registry whose constructor runs LoadDefault, then push each file pair
 * through SetWithTypeAutoConvert, which converts the text to the key's registered type. Getters
 * and setters share mMutex. Validators are filed by group bits and run by Validate over the
 * switched-on groups. Dump, DumpStr and Keys list the current values.
 */
#include "common/util/configuration.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>

#include "common/util/kv_parser.h"
#include "common/util/log_line.h"

namespace ryx::common {
namespace {

// MergeConfig refuses a file with more pairs than this before applying any of them.
constexpr uint32_t MAX_MERGE_PAIRS = 1000000;
// ConvertFloat refuses any result within plus or minus 1e-6 unless the text is exactly "0.0": "0",
// "0.00" and "1e-7" are all refused.
constexpr float FLOAT_ZERO_BAND = 0.000001f;

// The complaint goes to standard output, with expected appended after "it should be ".
void WrongType(const std::string &key, const char *expected)
{
    std::cout << "<" << key << ">, it was empty or in wrong type, it should be " << expected << std::endl;
}

// Null when the parser cannot be allocated (logged here) or the file cannot be parsed (not logged
// here).
std::unique_ptr<KVParser> ReadFile(const std::string &path)
{
    std::unique_ptr<KVParser> parser(new (std::nothrow) KVParser());
    if (parser == nullptr) {
        RYX_LOG_ERROR("Failed to new kv parser as out of memory");
        return nullptr;
    }
    if (!parser->FromFile(path)) {
        return nullptr;
    }
    return parser;
}

// Returns a copy taken under the lock, so the value stays valid after unlocking. A key stored only
// in another type's map gives the default.
template <typename Map, typename T>
T Lookup(std::mutex &lock, const Map &map, const std::string &key, const T &defaultValue)
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = map.find(key);
    return found == map.end() ? defaultValue : found->second;
}

// operator[] inserts the key when it is new; mTypeMap is not touched.
template <typename Map, typename T>
void Store(std::mutex &lock, Map &map, const std::string &key, const T &value)
{
    std::lock_guard<std::mutex> guard(lock);
    map[key] = value;
}

}  // namespace

// Empty until InitInstance gets a registry from FromFile.
Ref<Configuration> Configuration::gInstance;

Configuration::Configuration()
{
    LoadDefault();
}

Ref<Configuration> Configuration::GetInstance()
{
    return gInstance;
}

Ref<Configuration> Configuration::GetInstance(const std::string &path)
{
    InitInstance(path);
    return gInstance;
}

// The check and the assignment run without a lock; a failed FromFile leaves the singleton empty,
// so a later call tries again.
void Configuration::InitInstance(const std::string &path)
{
    if (gInstance == nullptr) {
        gInstance = FromFile(path);
    }
}

Ref<Configuration> Configuration::FromFile(const std::string &path)
{
    Ref<Configuration> conf;
    // nothrow new only covers the allocation; a std::bad_alloc thrown from inside the constructor
    // is caught here instead.
    try {
        conf = Ref<Configuration>(new (std::nothrow) Configuration());
    } catch (const std::bad_alloc &) {
        conf = Ref<Configuration>();
    }
    if (conf == nullptr) {
        RYX_LOG_ERROR("Failed to new configuration as out of memory");
        return Ref<Configuration>();
    }
    std::unique_ptr<KVParser> parser = ReadFile(path);
    if (parser == nullptr) {
        return Ref<Configuration>();
    }
    // The first refused pair discards the whole registry, so a partly applied file is never
    // returned.
    uint32_t size = parser->Size();
    for (uint32_t i = 0; i < size; ++i) {
        std::string key;
        std::string value;
        parser->GetI(i, key, value);
        if (!conf->SetWithTypeAutoConvert(key, value)) {
            return Ref<Configuration>();
        }
    }
    return conf;
}

bool Configuration::MergeConfig(const std::string &path)
{
    // An empty singleton is loaded with FromFile's all-or-nothing rule rather than the
    // pair-skipping merge below.
    if (gInstance == nullptr) {
        InitInstance(path);
        return gInstance != nullptr;
    }
    std::unique_ptr<KVParser> parser = ReadFile(path);
    if (parser == nullptr) {
        return false;
    }
    uint32_t size = parser->Size();
    if (size > MAX_MERGE_PAIRS) {
        RYX_LOG_ERROR("Conf file has too much lines, failed to merge config");
        return false;
    }
    // The local Ref keeps the singleton alive for the whole loop.
    Ref<Configuration> target = gInstance;
    // A refused pair is skipped after its line on standard output, and the other pairs still
    // apply; a key given twice keeps its last value that converted.
    for (uint32_t i = 0; i < size; ++i) {
        std::string key;
        std::string value;
        parser->GetI(i, key, value);
        (void)target->SetWithTypeAutoConvert(key, value);
    }
    return true;
}

int32_t Configuration::GetInt(const std::string &key, int32_t defaultValue)
{
    return Lookup(mMutex, mIntMap, key, defaultValue);
}

float Configuration::GetFloat(const std::string &key, float defaultValue)
{
    return Lookup(mMutex, mFloatMap, key, defaultValue);
}

std::string Configuration::GetString(const std::string &key, const std::string &defaultValue)
{
    return Lookup(mMutex, mStringMap, key, defaultValue);
}

bool Configuration::GetBool(const std::string &key, bool defaultValue)
{
    return Lookup(mMutex, mBoolMap, key, defaultValue);
}

int64_t Configuration::GetLong(const std::string &key, int64_t defaultValue)
{
    return Lookup(mMutex, mLongMap, key, defaultValue);
}

void Configuration::Set(const std::string &key, int32_t value)
{
    Store(mMutex, mIntMap, key, value);
}

void Configuration::Set(const std::string &key, float value)
{
    Store(mMutex, mFloatMap, key, value);
}

void Configuration::Set(const std::string &key, const std::string &value)
{
    Store(mMutex, mStringMap, key, value);
}

// A null pointer is stored as an empty string.
void Configuration::Set(const std::string &key, const char *value)
{
    Set(key, std::string(value == nullptr ? "" : value));
}

void Configuration::Set(const std::string &key, bool value)
{
    Store(mMutex, mBoolMap, key, value);
}

void Configuration::Set(const std::string &key, int64_t value)
{
    Store(mMutex, mLongMap, key, value);
}

// The lock is held across the Convert calls, which write the maps directly; going through Set
// would lock the non-recursive mutex a second time and deadlock.
bool Configuration::SetWithTypeAutoConvert(const std::string &key, const std::string &text)
{
    std::lock_guard<std::mutex> guard(mMutex);
    auto type = mTypeMap.find(key);
    if (type == mTypeMap.end()) {
        std::cout << "<" << key << ">, it was not validate configure type." << std::endl;
        return false;
    }
    switch (type->second) {
        case CONF_INT:
            return ConvertInt(key, text);
        case CONF_FLOAT:
            return ConvertFloat(key, text);
        case CONF_STRING:
            // Strings are stored as given, without trimming.
            mStringMap[key] = text;
            return true;
        case CONF_BOOL:
            return ConvertBool(key, text);
        case CONF_LONG:
            return ConvertLong(key, text);
        default:
            return true;
    }
}

// Example: "3000000000" parses as int64 but is above INT32_MAX (2147483647), so it is refused and
// the old value stays.
bool Configuration::ConvertInt(const std::string &key, const std::string &text)
{
    int64_t value = 0;
    // Out-of-range values are refused: keeping their low 32 bits would turn
    // 2^32 + 3893 into a valid port.
    if (!RyxStol(text, value) || value < INT32_MIN || value > INT32_MAX) {
        WrongType(key, "a int number.");
        return false;
    }
    mIntMap[key] = static_cast<int32_t>(value);
    return true;
}

bool Configuration::ConvertFloat(const std::string &key, const std::string &text)
{
    // strtof sets errno only on failure, so it is cleared first to tell a real ERANGE from a stale
    // one.
    errno = 0;
    char *end = nullptr;
    float value = strtof(text.c_str(), &end);
    bool overflow = std::isinf(value) && errno == ERANGE;
    bool nearZero = value >= -FLOAT_ZERO_BAND && value <= FLOAT_ZERO_BAND && text != "0.0";
    // A null or non-terminal end refuses trailing text ("1.5x"); "1e39" gives infinity with ERANGE
    // and is refused; an empty text converts to 0 and falls in the near-zero band.
    if (end == nullptr || *end != '\0' || overflow || nearZero) {
        WrongType(key, "a float number.");
        return false;
    }
    mFloatMap[key] = value;
    return true;
}

bool Configuration::ConvertBool(const std::string &key, const std::string &text)
{
    // Only the words switch: "True", "1" or "yes" turning off TLS or
    // authentication without a word would fail open.
    size_t start = 0;
    // Leading white space is skipped; start can reach text.size(), where compare still works on an
    // empty tail.
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) {
        ++start;
    }
    // Only the first four characters after the spaces are compared, so text after the word is not
    // checked; an empty text matches neither word.
    if (text.compare(start, 4, "true") == 0) {
        mBoolMap[key] = true;
        return true;
    }
    if (text.compare(start, 5, "false") == 0) {
        mBoolMap[key] = false;
        return true;
    }
    std::cout << "<" << key << ">, it was empty or in wrong type, it should be true or false." << std::endl;
    return false;
}

bool Configuration::ConvertLong(const std::string &key, const std::string &text)
{
    int64_t value = 0;
    if (!RyxStol(text, value)) {
        WrongType(key, "a long number.");
        return false;
    }
    mLongMap[key] = value;
    return true;
}

// Registering a key again overwrites its default and type; the validator is filed by SetValidator.
void Configuration::AddIntConf(const std::pair<std::string, int32_t> &entry, const Ref<Validator> &validator,
                               uint32_t groups)
{
    mIntMap[entry.first] = entry.second;
    mTypeMap[entry.first] = CONF_INT;
    SetValidator(entry.first, validator, groups);
}

void Configuration::AddFltConf(const std::pair<std::string, float> &entry, const Ref<Validator> &validator,
                               uint32_t groups)
{
    mFloatMap[entry.first] = entry.second;
    mTypeMap[entry.first] = CONF_FLOAT;
    SetValidator(entry.first, validator, groups);
}

void Configuration::AddStrConf(const std::pair<std::string, std::string> &entry, const Ref<Validator> &validator,
                               uint32_t groups)
{
    mStringMap[entry.first] = entry.second;
    mTypeMap[entry.first] = CONF_STRING;
    SetValidator(entry.first, validator, groups);
}

// Bool keys get no validator, and ValidateOneType has no bool case either.
void Configuration::AddBoolConf(const std::pair<std::string, bool> &entry)
{
    mBoolMap[entry.first] = entry.second;
    mTypeMap[entry.first] = CONF_BOOL;
}

void Configuration::AddLongConf(const std::pair<std::string, int64_t> &entry, const Ref<Validator> &validator,
                                uint32_t groups)
{
    mLongMap[entry.first] = entry.second;
    mTypeMap[entry.first] = CONF_LONG;
    SetValidator(entry.first, validator, groups);
}

// A null validator is ignored. Each set bit files the same validator in that group's map, so
// CONF_GROUP_SECURED_RPC (1|2|4) puts it into three maps; bits other than the four named ones are
// ignored.
void Configuration::SetValidator(const std::string &key, const Ref<Validator> &validator, uint32_t groups)
{
    if (validator == nullptr) {
        return;
    }
    if (groups == CONF_GROUP_ALWAYS) {
        mValidatorMap[key] = validator;
        return;
    }
    const std::pair<uint32_t, std::map<std::string, Ref<Validator>> *> targets[] = {
        {CONF_GROUP_AUTHENTICATION, &mAuthenticationValidatorMap},
        {CONF_GROUP_TLS, &mTlsValidatorMap},
        {CONF_GROUP_AUTHORIZATION, &mAuthorizationValidatorMap},
        {CONF_GROUP_ZK_SECURITY, &mZkSecurityValidatorMap},
    };
    for (const auto &target : targets) {
        if ((groups & target.first) != 0) {
            (*target.second)[key] = validator;
        }
    }
}

// A key filed under several switched-on groups is checked once per group and can add the same
// error text more than once.
std::vector<std::string> Configuration::Validate(bool authentication, bool tls, bool authorization, bool zkSecurity)
{
    std::vector<std::string> errors;
    if (authentication) {
        ValidateOneValueMap(errors, mAuthenticationValidatorMap);
    }
    if (tls) {
        ValidateOneValueMap(errors, mTlsValidatorMap);
    }
    if (authorization) {
        ValidateOneValueMap(errors, mAuthorizationValidatorMap);
    }
    if (zkSecurity) {
        ValidateOneValueMap(errors, mZkSecurityValidatorMap);
    }
    ValidateOneValueMap(errors, mValidatorMap);
    return errors;
}

// For each key: a null validator, a failed Initialize and a key missing from mTypeMap each add an
// error text and skip the value check.
void Configuration::ValidateOneValueMap(std::vector<std::string> &errors,
                                        const std::map<std::string, Ref<Validator>> &map)
{
    for (const auto &entry : map) {
        const std::string &key = entry.first;
        const Ref<Validator> &validator = entry.second;
        if (validator == nullptr) {
            errors.push_back("The validator of <" + key + "> is null, skip.");
            continue;
        }
        if (!validator->Initialize()) {
            errors.push_back(validator->mMessage);
            continue;
        }
        auto type = mTypeMap.find(key);
        if (type == mTypeMap.end()) {
            errors.push_back("Failed to find <" + key + "> in type map, which should not happen.");
            continue;
        }
        ValidateOneType(key, validator, errors, type->second);
    }
}

namespace {

// Adds validator->mMessage when the stored value fails, or a text of its own when the key has no
// value in map.
template <typename Map>
void CheckIn(const Map &map, const std::string &key, const Ref<Validator> &validator, std::vector<std::string> &errors,
             const char *mapName)
{
    auto found = map.find(key);
    if (found == map.end()) {
        errors.push_back("Failed to find <" + key + "> in " + mapName + " value map, which should not happen.");
        return;
    }
    if (!validator->Validate(found->second)) {
        errors.push_back(validator->mMessage);
    }
}

}  // namespace

void Configuration::ValidateOneType(const std::string &key, const Ref<Validator> &validator,
                                    std::vector<std::string> &errors, ConfValueType type)
{
    // Bool keys have no case here and pass unchecked.
    switch (type) {
        case CONF_INT:
            CheckIn(mIntMap, key, validator, errors, "int");
            break;
        case CONF_FLOAT:
            CheckIn(mFloatMap, key, validator, errors, "float");
            break;
        case CONF_STRING:
            CheckIn(mStringMap, key, validator, errors, "string");
            break;
        case CONF_LONG:
            CheckIn(mLongMap, key, validator, errors, "long");
            break;
        default:
            break;
    }
}

// Floats print with six decimals via %f; stdout is flushed so the listing appears at once.
void Configuration::Dump()
{
    std::lock_guard<std::mutex> guard(mMutex);
    printf("Configuration Dump:\n");
    for (const auto &entry : mIntMap) {
        printf("i] %s = %d\n", entry.first.c_str(), entry.second);
    }
    for (const auto &entry : mFloatMap) {
        printf("f] %s = %f\n", entry.first.c_str(), static_cast<double>(entry.second));
    }
    for (const auto &entry : mStringMap) {
        printf("s] %s = %s\n", entry.first.c_str(), entry.second.c_str());
    }
    for (const auto &entry : mBoolMap) {
        printf("b] %s = %s\n", entry.first.c_str(), entry.second ? "true" : "false");
    }
    for (const auto &entry : mLongMap) {
        printf("l] %s = %" PRId64 "\n", entry.first.c_str(), entry.second);
    }
    fflush(stdout);
}

// Streamed bools print as 1 or 0, unlike Dump.
std::string Configuration::DumpStr()
{
    std::lock_guard<std::mutex> guard(mMutex);
    std::ostringstream out;
    out << "Configuration Dump:\n";
    for (const auto &entry : mIntMap) {
        out << "i] " << entry.first << " = " << entry.second << "\n";
    }
    for (const auto &entry : mFloatMap) {
        out << "f] " << entry.first << " = " << entry.second << "\n";
    }
    for (const auto &entry : mStringMap) {
        out << "s] " << entry.first << " = " << entry.second << "\n";
    }
    for (const auto &entry : mBoolMap) {
        out << "b] " << entry.first << " = " << entry.second << "\n";
    }
    for (const auto &entry : mLongMap) {
        out << "l] " << entry.first << " = " << entry.second << "\n";
    }
    return out.str();
}

std::vector<ConfKey> Configuration::Keys()
{
    std::lock_guard<std::mutex> guard(mMutex);
    std::vector<ConfKey> keys;
    // mTypeMap is a std::map, so keys come out sorted by name.
    for (const auto &entry : mTypeMap) {
        ConfKey key{entry.first, entry.second, "", Ref<Validator>(), CONF_GROUP_ALWAYS};
        std::ostringstream value;
        switch (entry.second) {
            case CONF_INT:
                // operator[] inserts a zero or empty value for a key registered in mTypeMap but
                // missing from its value map; the lock makes that insert safe.
                value << mIntMap[entry.first];
                break;
            case CONF_FLOAT:
                value << mFloatMap[entry.first];
                break;
            case CONF_STRING:
                value << mStringMap[entry.first];
                break;
            case CONF_BOOL:
                value << (mBoolMap[entry.first] ? "true" : "false");
                break;
            case CONF_LONG:
                value << mLongMap[entry.first];
                break;
        }
        key.value = value.str();
        // The always-checked validator is taken first; a group map holding the key then replaces
        // it, the last one found in the order authentication, TLS, authorization, ZooKeeper
        // security, while groups collects every matching bit.
        auto always = mValidatorMap.find(entry.first);
        if (always != mValidatorMap.end()) {
            key.validator = always->second;
        }
        const std::pair<uint32_t, const std::map<std::string, Ref<Validator>> *> groups[] = {
            {CONF_GROUP_AUTHENTICATION, &mAuthenticationValidatorMap},
            {CONF_GROUP_TLS, &mTlsValidatorMap},
            {CONF_GROUP_AUTHORIZATION, &mAuthorizationValidatorMap},
            {CONF_GROUP_ZK_SECURITY, &mZkSecurityValidatorMap},
        };
        for (const auto &group : groups) {
            auto found = group.second->find(entry.first);
            if (found != group.second->end()) {
                key.validator = found->second;
                key.groups |= group.first;
            }
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace ryx::common
