/*
 * Gives ShuffleBlobCleanTask a Run that only logs the application id and how many bag names and
 * blob ids it holds.
 */
#include "quarn/server/shuffle/background_tasks.h"

#include "common/util/log_line.h"

namespace ryx::quarn {

void ShuffleBlobCleanTask::Run()
{
    RYX_LOG_INFO("Shuffle blob clean task for application " << mAppId << ": " << mBagNames.size() << " bag names, "
                                                            << mBlobIds.size() << " blob ids");
}

}  // namespace ryx::quarn
