// A swap handler over the shared fake fabric, registered as the shuffle
// server registers it, with a stub metadata leader when a test needs one.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/meta_node_info.h"
#include "comm/fabrpc_lib/netstack/ucx/oob_tcp.h"
#include "common/rpc/opcodes.h"
#include "common/util/configuration.h"
#include "engine_test_env.h"
#include "quarn/server/big_memory/bm_server_api.h"
#include "quarn/server/shuffle/blob_swap_handler.h"
#include "shared_fake_bm.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "swap_test_support.h"

namespace ryx::test {

// Runs each swap handler test against the shared fake fabric with a 64 MiB pool (67108864 = 64 ×
// 1024 × 1024). SetUp resets the fake, turns off retry pauses and security, sets the watermarks
// and swap path, and points the leader record at 127.0.0.1. It then initialises the blob manager
// and clears the process-wide metadata engine. A test calls StartLeader if it needs the stub
// leader, then StartHandler to build the handler over whatever engine is current. It seeds state
// with AddApp and AddSwapped, and reads back what the leader and fabric saw with NextCas and
// CallsOf. TearDown drains the fake and clears the engine and retry hooks, so the next test starts
// from the same global state.
inline constexpr uint64_t POOL_SIZE = 67108864;

class SwapHandlerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the reset fails, ASSERT_NO_FATAL_FAILURE ends SetUp here, so mFake can still be null
        // when TearDown runs; that is why TearDown checks it.
        ASSERT_NO_FATAL_FAILURE(ResetSharedFakeBm(mFake));
        mFake->poolSize = POOL_SIZE;
        // Retry pauses become 1 ms for the fabric binding and no-ops for the metadata engine and
        // the out-of-band TCP connect, so retries in failure paths do not slow the tests.
        quarn::BmServerSetRetryPauseMs(1);
        quarn::ShuffleMetaRPCEngine::mRetrySleep = [](uint32_t) {};
        rpc::OobSetRetrySleep([](uint32_t) {});
        auto conf = common::Configuration::GetInstance();
        ASSERT_TRUE(conf);
        conf->Set("ryx.quarn.rpc.enableTLS", false);
        conf->Set("ryx.quarn.rpc.enableAuthentication", false);
        // Every test starts with high 60, low 20 and free 80; a test may call SetMarks again to
        // use other values.
        SetMarks(60, 20, 80);
        conf->Set("ryx.quarn.server.swap.path", mSwapDir.Path());
        {
            // The leader record is written under its exclusive lock, as ConfigureStubLeaderClient
            // does, so the leader address read later is 127.0.0.1.
            auto record = common::MetaNodeInfo::GetInstance();
            std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
            record->mLeaderIp = "127.0.0.1";
        }
        // The manager is initialised before any handler is built over it; a nonzero result stops
        // the test.
        ASSERT_EQ(mManager->Initialize(), 0u);
        // The global is cleared, so a test that never calls StartLeader gets a null metadata
        // engine in StartHandler.
        quarn::ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = nullptr;
    }
    void TearDown() override
    {
        // Every request the fabric still holds completes, so no context is left behind.
        if (mFake != nullptr) {
            mFake->CompleteSwapOuts(SIZE_MAX, -1, ~0ULL);
            mFake->Reset();
        }
        // Dropping the global reference releases the engine StartLeader created; the retry hooks
        // are unset as well.
        quarn::ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = nullptr;
        quarn::ShuffleMetaRPCEngine::mRetrySleep = nullptr;
        rpc::OobSetRetrySleep(nullptr);
    }

    // Writes the higher, lower and free watermark keys from high, low and free, in that order; the
    // third key is spelled exactly as written here.
    static void SetMarks(int32_t high, int32_t low, int32_t free)
    {
        auto conf = common::Configuration::GetInstance();
        conf->Set("ryx.quarn.server.swap.threshold.higher_watermark", high);
        conf->Set("ryx.quarn.server.swap.threshold.lower_watermark", low);
        conf->Set("ryx.quarn.server.swap.threshold.free_water_mater", free);
    }

    // A handler initialised as the shuffle server does; the fake now calls it.
    common::Ref<quarn::BlobSwapHandle> StartHandler()
    {
        // The handler takes the metadata engine that is global at this moment, so StartLeader must
        // come first when the leader is needed. EXPECT rather than ASSERT means the handle is
        // returned even if Initialize fails.
        auto handle =
            common::MakeRef<quarn::BlobSwapHandle>(quarn::ShuffleMetaRPCEngine::gShuffleMetaRPCEngine, mManager);
        EXPECT_EQ(handle->Initialize(), 0u);
        return handle;
    }

    // A stub leader answering BLOB_BATCH_MARK_AND_FETCH with script, and the
    // process-wide metadata engine connected to it.
    void StartLeader(const std::string &script)
    {
        // Each call takes a fresh free port and writes it to the configuration before the stub
        // starts and before the engine below is created.
        uint16_t port = FreePort();
        common::Configuration::GetInstance()->Set("ryx.quarn.rpc.shuffle_meta.port", static_cast<int32_t>(port));
        ASSERT_TRUE(mLeader.Start(port, {script}));
        auto engine =
            quarn::ShuffleMetaRPCEngine::CreateInstance(5000, false, common::Ref<quarn::ShuffleServerRPCEngine>());
        ASSERT_TRUE(engine);
        // The pool size of 1 is set before Initialize, the same as StartStubLeader sets it.
        engine->mPoolSize = 1;
        ASSERT_EQ(engine->Initialize(), common::RYX_OK);
        quarn::ShuffleMetaRPCEngine::gShuffleMetaRPCEngine = engine;
    }

    // The next compare-and-set request the stub leader received.
    bool NextCas(quarn::ShuffleBlobStateIndexCASList &asked, int limitMs = 15000)
    {
        StubRequest request;
        // No request within limitMs, or a request with any other opcode, gives false without
        // deserialising anything.
        if (!mLeader.NextRequest(request, limitMs) || request.id != common::BLOB_BATCH_MARK_AND_FETCH) {
            return false;
        }
        // bytes is a local copy that stays alive until Deserialize has read from it.
        std::string bytes = request.bytes;
        asked.SetInputRawData(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        return asked.Deserialize() == common::RYX_OK;
    }

    // A blob registered as swapped out: MEM_AND_FILE, in the swapped queue
    // and in its application's table.
    common::Ref<quarn::ShuffleBlob> AddSwapped(quarn::BlobSwapHandle &handle, BlobSpec spec)
    {
        // Only the bits under STATE_MASK are replaced, with MEM_AND_FILE; every other flag bit of
        // the spec is kept.
        spec.flags =
            static_cast<uint8_t>((spec.flags & ~quarn::ShuffleBlob::STATE_MASK) | quarn::ShuffleBlob::MEM_AND_FILE);
        auto blob = MakeBlob(spec);
        {
            std::unique_lock<std::shared_mutex> guard(blob->mLock);
            // The bucket id is 1000 plus the spec id; for example, id 3 gives bucket 1003.
            blob->mBucketId = static_cast<int64_t>(1000 + spec.id);
        }
        {
            // The push happens under the handler's swapped mutex, the same mutex SwappedIds locks
            // when it reads the queue.
            std::lock_guard<std::mutex> guard(handle.mSwappedMutex);
            handle.mSwappedBlobs.push_back(blob);
        }
        // If AddApp has not been called for spec.app, the blob is only queued and appears in no
        // application table.
        auto app = mManager->GetApplication(spec.app);
        if (app) {
            std::unique_lock<std::shared_mutex> guard(app->mBlobLock);
            app->mShuffleBlobs[spec.id] = blob;
        }
        return blob;
    }

    void AddApp(const std::string &name)
    {
        mManager->AddApplication(name, common::MakeRef<quarn::ApplicationInfo>(name, false));
    }

    // Fabric calls of one function, in order.
    std::vector<FakeBmCall> CallsOf(const std::string &name)
    {
        // The calls are copied into the result, so fabric calls made later do not change what the
        // test inspects.
        std::vector<FakeBmCall> calls;
        for (auto &call : mFake->Calls()) {
            if (call.name == name) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    // ResetSharedFakeBm sets this in SetUp; it stays null if that reset failed.
    FakeBm *mFake = nullptr;
    LogCapture mLog;
    TempDir mSwapDir;
    EngineStub mLeader;
    // Each test object gets a fresh manager, built with 5 and initialised in SetUp.
    common::Ref<quarn::BlobManager> mManager = common::MakeRef<quarn::BlobManager>(5);
};

}  // namespace ryx::test
