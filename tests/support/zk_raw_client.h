// A ZooKeeper session of the test's own, through the same bound client as
// the code under test: to write fixtures and look at what that code did.
#pragma once

#include "zookeeper/zkglue.h"

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/zk_test_env.h"

namespace ryx::test {

#ifdef RYX_ZK_FIXTURE_DIR
// Defined only when the build sets RYX_ZK_FIXTURE_DIR; it is the directory handed to
// ZkMtDlInitialize by default.
constexpr const char *kZkLibDir = RYX_ZK_FIXTURE_DIR;
#endif
// ZooKeeper's result code for a node that does not exist, to compare with the ints that Create,
// Set and Delete return.
constexpr int kZNoNode = -101;

// A session of the test's own, through the same bound client as the adapter.
class ZkRawClient {
public:
    explicit ZkRawClient(const std::string &hosts, const std::string &libDir = RYX_ZK_FIXTURE_DIR)
    {
        // When the bound client cannot be initialised, mZh stays null and Ok() reports false.
        if (ZkMtDlInitialize(false, libDir.c_str()) != 0) {
            return;
        }
        // The watcher context is &mConnected, so Watch sets it on the connected session event;
        // 10000 is the session time-out in milliseconds.
        mZh = DoDlZookeeperInit(hosts.c_str(), &ZkRawClient::Watch, 10000, nullptr, &mConnected, 0, nullptr);
        if (mZh != nullptr) {
            // This waits up to WaitFor's default of 10 s. A server that never answers leaves
            // mConnected false, which Ok() reports; the constructor itself does not fail.
            WaitFor([this] { return mConnected.load(); });
        }
    }
    ~ZkRawClient()
    {
        if (mZh != nullptr) {
            DoDlZookeeperClose(mZh);
        }
    }
    ZkRawClient(const ZkRawClient &) = delete;
    ZkRawClient &operator=(const ZkRawClient &) = delete;

    bool Ok() const { return mZh != nullptr && mConnected.load(); }
    zhandle_t *Handle() const { return mZh; }
    int Create(const std::string &path, const std::optional<std::string> &data = std::nullopt, int flags = 0)
    {
        // Without data, a null buffer with length -1 is passed, which ZooKeeper stores as a node
        // without data. The ACL is open to all, and no created path is returned.
        return DoDlZooCreate(mZh, path.c_str(), data ? data->data() : nullptr,
                             data ? static_cast<int>(data->size()) : -1, &ZOO_OPEN_ACL_UNSAFE, flags, nullptr, 0);
    }
    // Creates every missing parent, then the node.
    int CreateAll(const std::string &path, const std::optional<std::string> &data = std::nullopt)
    {
        // Starting at 1 skips the leading slash, so "/a/b/c" creates "/a", then "/a/b". Each
        // result is ignored, so parents that already exist do not stop the walk; only the last
        // Create's code is returned.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            Create(path.substr(0, slash));
        }
        return Create(path, data);
    }
    int Set(const std::string &path, const std::string &data)
    {
        // Version -1 writes whatever the node's current version is; Delete below does the same.
        return DoDlZooSet(mZh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
    }
    int Delete(const std::string &path) { return DoDlZooDelete(mZh, path.c_str(), -1); }
    // Data of path, or nullopt when it cannot be read; stat when asked.
    std::optional<std::string> Get(const std::string &path, Stat *stat = nullptr)
    {
        // At most 1024 bytes are read. The length comes back -1 for a node without data, which
        // becomes an empty string rather than nullopt.
        std::vector<char> buffer(1024);
        int length = static_cast<int>(buffer.size());
        if (DoDlZooGet(mZh, path.c_str(), 0, buffer.data(), &length, stat) != 0) {
            return std::nullopt;
        }
        return std::string(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
    }
    // Zero is ZooKeeper's success code, so any error, not only a missing node, reads as absent.
    bool Exists(const std::string &path) { return DoDlZooExists(mZh, path.c_str(), 0, nullptr) == 0; }
    std::set<std::string> Children(const std::string &path)
    {
        std::set<std::string> names;
        // Starting empty lets the deallocation below run whether or not the call succeeded; a
        // failed call yields an empty set.
        String_vector children{0, nullptr};
        if (DoDlZooGetChildren(mZh, path.c_str(), 0, &children) == 0) {
            for (int32_t i = 0; i < children.count; ++i) {
                names.insert(children.data[i]);
            }
        }
        DoDlDeallocateStringVector(&children);
        return names;
    }

private:
    static void Watch(zhandle_t *, int type, int state, const char *, void *context)
    {
        // Only the connected session event counts; a later disconnect or expiry never resets the
        // flag.
        if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE && context != nullptr) {
            static_cast<std::atomic<bool> *>(context)->store(true);
        }
    }
    zhandle_t *mZh = nullptr;
    std::atomic<bool> mConnected{false};
};

}  // namespace ryx::test
