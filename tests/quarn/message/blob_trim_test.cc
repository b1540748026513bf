// Built with malloc_trim wrapped at link time: the daemon trims its heap when
// its last shuffle blob goes away; a client library never does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "quarn/message/shuffle/shuffle_blob.h"

namespace {
std::atomic<int> gTrims{0};
}

extern "C" int __wrap_malloc_trim(size_t pad)
{
    (void)pad;
    gTrims.fetch_add(1);
    return 0;
}

namespace ryx::quarn {
namespace {

TEST(ShuffleBlobTrimTest, OnlyTheDaemonTrimsAtTheLastBlob)
{
    ASSERT_EQ(ShuffleBlob::GLOBAL_COUNT.load(), 0u);
    for (bool sdk : {true, false}) {
        SCOPED_TRACE(sdk);
        ShuffleBlob::mIsSdk = sdk;
        gTrims = 0;
        auto first = common::MakeRef<ShuffleBlob>();
        auto second = common::MakeRef<ShuffleBlob>();
        first.Release();
        EXPECT_EQ(gTrims.load(), 0);
        second.Release();
        EXPECT_EQ(gTrims.load(), sdk ? 0 : 1);
    }
    ShuffleBlob::mIsSdk = true;
}

}  // namespace
}  // namespace ryx::quarn
