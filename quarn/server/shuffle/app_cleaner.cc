#include "quarn/server/shuffle/app_cleaner.h"

namespace ryx::quarn {

void ApplicationCleanTask::Run()
{
    if (mRunHook != nullptr) {
        mRunHook(mAppIds);
    }
}

}  // namespace ryx::quarn
