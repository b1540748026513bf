// Result words: unsigned 32-bit, 0 success, every failure odd. A numbered
// failure is ((1000000 + 10000 * family + n) << 1) | 1.
#pragma once

#include <cstdint>

namespace ryx::common {

using RyxResult = uint32_t;

enum ResultFamily : uint32_t {
    RESULT_FAMILY_COMMON = 0,
    RESULT_FAMILY_RPC_ENGINE = 1,
    RESULT_FAMILY_SHUFFLE_SERVER = 2,
    RESULT_FAMILY_SHUFFLE_META = 3,
    RESULT_FAMILY_SHUFFLE_CLIENT = 4,
    RESULT_FAMILY_BIG_MEMORY = 5,
    RESULT_FAMILY_BROADCAST_CLIENT = 6,
    RESULT_FAMILY_TUNING = 7,
    RESULT_FAMILY_TUNING_SERVICE = 8,
};

constexpr RyxResult MakeResult(uint32_t family, uint32_t n)
{
    return ((1000000u + 10000u * family + n) << 1) | 1u;
}

// The number behind a numbered result word (its family and n folded back).
constexpr uint32_t ResultNumber(RyxResult word)
{
    return word >> 1;
}

constexpr RyxResult RYX_OK = 0;
// Unnumbered failure; the record's text says which.
constexpr RyxResult RYX_FAIL = 1;
// An exception of an unknown type caught at a boundary.
constexpr RyxResult RYX_ERR_UNKNOWN_EXCEPTION = MakeResult(RESULT_FAMILY_COMMON, 0);
// A value out of its range (a port outside 1..32767, a refused name).
constexpr RyxResult RYX_ERR_INVALID_ARGUMENT = MakeResult(RESULT_FAMILY_COMMON, 6);
// An address-and-port text without ':' or with an unreadable port.
constexpr RyxResult RYX_ERR_INVALID_ADDRESS = MakeResult(RESULT_FAMILY_COMMON, 19);
// A required pointer is null or an allocation failed.
constexpr RyxResult RYX_ERR_NULLPTR = MakeResult(RESULT_FAMILY_COMMON, 28);
// The configuration file does not exist.
constexpr RyxResult RYX_ERR_CONF_NOT_EXIST = MakeResult(RESULT_FAMILY_COMMON, 29);
// Message bytes missing, empty or failing verification.
constexpr RyxResult RYX_ERR_MESSAGE = MakeResult(RESULT_FAMILY_RPC_ENGINE, 7);
// A call to the metadata leader failed.
constexpr RyxResult RYX_ERR_META_CALL = MakeResult(RESULT_FAMILY_SHUFFLE_META, 4);

// A thrown integer e becomes (e << 1) | 1.
constexpr RyxResult ResultOfThrownInt(int e)
{
    return (static_cast<uint32_t>(e) << 1) | 1u;
}

}  // namespace ryx::common
