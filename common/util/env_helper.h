// The checked install-tree environment of the process: RYX_HOME (resolved),
// RYX_VERSION and RYX_BINARY_TYPE. Checked once per process, by whichever
// library of the system asks first; every library loaded into the process
// shares that one record. Complaints go to standard output (logging is not
// started yet when this runs).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

inline const std::string RYX_HOME_ENV = "RYX_HOME";
inline const std::string RYX_HOME_VER = "RYX_VERSION";
inline const std::string RYX_HOME_BIN_TYPE = "RYX_BINARY_TYPE";

class EnvHelper : public Referable {
public:
    ~EnvHelper() override = default;

    // The process-wide record; empty when the check refused the environment
    // or memory was short. The check runs (and prints) once per process.
    static Ref<EnvHelper> GetInstance();

    // Reads and checks the three variables: 0 accepted, 1 refused (reason
    // printed). Does not end the process.
    int32_t Initialize();

    // text with "${RYX_HOME}"/"$RYX_HOME" (and likewise the other two)
    // replaced; a placeholder whose value is empty stays.
    std::string ReplaceRyx(const std::string &text) const;

    // Creates logDir (one level, 0700) when missing and accepts it only when
    // it is home itself or lies below home. 0 good, 1 refused; a directory
    // that existed before is never removed.
    static int32_t CheckLogDir(const std::string &logDir, const std::string &home);

    static const std::unordered_set<std::string> ryxVersionValues;
    static const std::unordered_set<std::string> ryxBinaryTypeValues;

    std::string mRyxHome;        // real path of RYX_HOME
    std::string mRyxVersion;     // as read, even when refused
    std::string mRyxBinaryType;  // as read, even when refused

private:
    friend struct EnvHelperProcessSlot;
    static Ref<EnvHelper> CreateChecked();
};

// Every occurrence of from replaced by to; inserted text is not searched
// again. An empty from returns text unchanged.
std::string ReplaceStr(const std::string &text, const std::string &from, const std::string &to);

// The instance and its one-time guard are default-visibility statics of an
// inline function, which the toolchain makes process-unique symbols: all
// images of the system in a process share them.
struct __attribute__((visibility("default"))) EnvHelperProcessSlot {
    __attribute__((visibility("default"))) static inline Ref<EnvHelper> &Instance()
    {
        static Ref<EnvHelper> instance = EnvHelper::CreateChecked();
        return instance;
    }
};

}  // namespace ryx::common
