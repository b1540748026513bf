// The tokens of the memory-fabric namespaces this daemon created with
// isolation on: one process-wide map from namespace name to the token the
// application presented. Memory only; empty after a restart.
//
// Threads: any operation from any thread; Get and CheckToken share a read
// lock, the writers take it exclusively.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/reverse_string_comparator.h"

namespace ryx::common {

class NsTokenMap;
using NsTokenMapPtr = Ref<NsTokenMap>;

class NsTokenMap : public Referable {
public:
    NsTokenMap();
    ~NsTokenMap() override;

    // The process-wide map, made on first use; empty when it could not be made.
    static NsTokenMapPtr GetInstance();

    // Keeps a token already recorded for the name (WARN line). Returns 0.
    uint32_t Put(const std::string &nsName, const std::string &token);
    // False, and token untouched, when the name is absent.
    bool Get(const std::string &nsName, std::string &token);
    void Erase(const std::string &nsName);
    void Clear();
    // 0 when token equals the recorded one (an absent name counts as having
    // the empty token); otherwise an ERROR line and 1.
    uint32_t CheckToken(const std::string &nsName, const std::string &token);

private:
    std::unordered_map<std::string, std::string, std::hash<std::string>, ReverseStringComparator> mTokenMap;
    pthread_rwlock_t mLock;
};

}  // namespace ryx::common
