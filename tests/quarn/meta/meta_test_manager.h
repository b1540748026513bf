// A manager over a real store in a temporary directory, as the factory makes
// it (no slaves), for the tests of one area of the manager.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/util/ref.h"
#include "quarn/meta/shuffle_metadata_manager.h"
#include "support/registry.h"
#include "support/temp_dir.h"

namespace ryx::test {

class MetaManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadDefaultRegistry(mTmp));
        mManager = common::MakeRef<quarn::ShuffleMetadataManager>();
        ASSERT_NE(mManager, nullptr);
        ASSERT_EQ(mManager->Initialize(mTmp / "app1", "127.0.0.1:3892", {}), 0u);
        mManager->mAppId = "app1";
    }

    TempDir mTmp;
    common::Ref<quarn::ShuffleMetadataManager> mManager;
};

}  // namespace ryx::test
