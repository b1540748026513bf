// Checks of configuration values. A validator is created with its key as
// name, shared by the registry's group maps and run only by the validating
// thread at start-up (not guarded). After a failure mMessage holds the text
// the registry reports; a later success does not clear it.
#pragma once

#include <cstdint>
#include <string>

#include "common/util/ref.h"
#include "common/util/referable.h"

namespace ryx::common {

// Reads a decimal 64-bit integer (leading white space and one sign allowed)
// into out, also when it then returns false. False for trailing characters,
// an empty text, overflow, and a 0 written other than "0" (00, +0, -0).
bool RyxStol(const std::string &text, int64_t &out);

class Validator : public Referable {
public:
    explicit Validator(std::string name) : mName(std::move(name)) {}
    ~Validator() override = default;

    // False when the validator's own parameters are wrong (message set).
    virtual bool Initialize() = 0;
    // Each class checks one value type; the others accept every value.
    virtual bool Validate(const std::string &value);
    virtual bool Validate(int32_t value);
    virtual bool Validate(float value);
    virtual bool Validate(int64_t value);

    const std::string &Message() const { return mMessage; }

    std::string mName;
    std::string mMessage;
};

class VStrNotNull : public Validator {
public:
    using Validator::Validate;
    explicit VStrNotNull(std::string name) : Validator(std::move(name)) {}
    static Ref<Validator> Create(const std::string &name);
    bool Initialize() override;
    bool Validate(const std::string &value) override;
};

class VIntRange : public Validator {
public:
    using Validator::Validate;
    VIntRange(std::string name, int32_t start, int32_t end) : Validator(std::move(name)), mStart(start), mEnd(end) {}
    static Ref<Validator> Create(const std::string &name, const int32_t &start, const int32_t &end);
    bool Initialize() override;  // start < end
    bool Validate(int32_t value) override;

    int32_t mStart;
    int32_t mEnd;
};

class VLongRange : public Validator {
public:
    using Validator::Validate;
    VLongRange(std::string name, int64_t start, int64_t end) : Validator(std::move(name)), mStart(start), mEnd(end) {}
    static Ref<Validator> Create(const std::string &name, const int64_t &start, const int64_t &end);
    bool Initialize() override;  // start <= end
    bool Validate(int64_t value) override;

    int64_t mStart;
    int64_t mEnd;
};

// "a-b" with a >= start and b <= end (their order is not compared).
class VStrRange : public Validator {
public:
    using Validator::Validate;
    VStrRange(std::string name, int32_t start, int32_t end, bool allowEmpty)
        : Validator(std::move(name)), mStart(start), mEnd(end), mAllowEmpty(allowEmpty)
    {}
    static Ref<Validator> Create(const std::string &name, int32_t start, int32_t end, bool allowEmpty);
    bool Initialize() override;  // start < end
    bool Validate(const std::string &value) override;

    int32_t mStart;
    int32_t mEnd;
    bool mAllowEmpty;
};

// One of the words of mEnumStr, which are separated by "||".
class VStrEnum : public Validator {
public:
    using Validator::Validate;
    VStrEnum(std::string name, std::string enumStr) : Validator(std::move(name)), mEnumStr(std::move(enumStr)) {}
    bool Initialize() override;  // at least one word
    bool Validate(const std::string &value) override;

    std::string mEnumStr;
};

// Exactly mCount comma-separated integers, each in [start, end].
class VStrArray : public Validator {
public:
    using Validator::Validate;
    VStrArray(std::string name, int32_t start, int32_t end, uint32_t count, bool allowEmpty)
        : Validator(std::move(name)), mStart(start), mEnd(end), mCount(count), mAllowEmpty(allowEmpty)
    {}
    bool Initialize() override;  // start < end
    bool Validate(const std::string &value) override;

    int32_t mStart;
    int32_t mEnd;
    uint32_t mCount;
    bool mAllowEmpty;
};

}  // namespace ryx::common
