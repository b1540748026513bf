// The daemon's key-value store: byte-string keys and values in bytewise
// order. Users hold a store through Ref<KvStore> filled by Create and never
// see the engine behind it. Operations may be called from several threads at
// once; a batch is applied atomically.
#pragma once

#include <string>
#include <vector>

#include "common/util/ref.h"
#include "common/util/referable.h"
#include "common/util/result.h"

namespace ryx::common {

// A failed store operation.
constexpr RyxResult RYX_ERR_KV_OPERATION = MakeResult(RESULT_FAMILY_SHUFFLE_META, 201);  // 2060403
// A store that cannot be opened.
constexpr RyxResult RYX_ERR_KV_OPEN = MakeResult(RESULT_FAMILY_SHUFFLE_META, 302);  // 2060605

class KvStore : public Referable {
public:
    ~KvStore() override = default;

    virtual RyxResult Put(const std::string &key, const std::string &value) = 0;
    // One atomic batch. Two empty lists: nothing to do (0, WARN line); lists
    // of different sizes: RYX_ERR_KV_OPERATION, nothing written.
    virtual RyxResult PutList(const std::vector<std::string> &keys, const std::vector<std::string> &values) = 0;
    // An absent key is 0 with value untouched, unless reportNotFound.
    virtual RyxResult Get(const std::string &key, std::string &value, bool reportNotFound) = 0;
    // Scans append to their outputs. A scan that fails part-way returns
    // RYX_ERR_KV_OPERATION and leaves the outputs as they were.
    virtual RyxResult GetByPrefix(const std::string &prefix, std::vector<std::string> &keys,
                                  std::vector<std::string> &values) = 0;
    virtual RyxResult GetValuesByPrefix(const std::string &prefix, std::vector<std::string> &values) = 0;
    virtual RyxResult GetKeysByPrefix(const std::string &prefix, std::vector<std::string> &keys) = 0;
    virtual RyxResult Del(const std::string &key) = 0;
    virtual RyxResult DelList(const std::vector<std::string> &keys) = 0;
    // Deletes, in one batch, the matching keys that existed when it began.
    virtual RyxResult DelByPrefix(const std::string &prefix) = 0;

    // Releases what store held, then opens (creating when missing) the store
    // at path. 0 with store set; otherwise store stays empty: RYX_ERR_KV_OPEN,
    // or RYX_ERR_NULLPTR when memory is short.
    static RyxResult Create(Ref<KvStore> &store, const std::string &path);
};

}  // namespace ryx::common
