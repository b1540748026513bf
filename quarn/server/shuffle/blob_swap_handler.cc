// Set-up of the swap handler and the dispatch of the fabric's water marks.
#include "quarn/server/shuffle/blob_swap_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "common/util/file_util.h"
#include "common/util/functions.h"
#include "common/util/log_line.h"
#include "quarn/server/big_memory/bm_server_api.h"

namespace ryx::quarn {

namespace {

using common::FileUtil;
using common::Ref;

// The fabric keeps calling a registered handler (every period below the low
// mark, so always on an idle node) and offers no unregistration: it gets a
// count of its own that is never dropped, reachable from here to the end.
struct FabricHold {
    // Guards the list below; KeepForFabric appends under it and the exit destructor walks the list
    // under it.
    std::mutex lock;
    // Each entry is a counted reference, so a registered handler is never destroyed while the
    // fabric may still call it.
    std::vector<Ref<BlobSwapHandle>> handles;
};

FabricHold &Held()
{
    // Allocated once and never deleted, so the lock and the held references stay usable during
    // static destruction, including inside ReleaseEnginesAtExit's destructor.
    static auto *hold = new FabricHold();
    return *hold;
}

// At exit the kept handlers give up the metadata engine, so its connections
// close with the process's own reference. The water-mark pass is closed
// first (mHandling stays set), so no pass takes the engine again; a pass
// still running after two seconds keeps it.
struct ReleaseEnginesAtExit {
    ~ReleaseEnginesAtExit()
    {
        std::lock_guard<std::mutex> guard(Held().lock);
        for (const auto &handle : Held().handles) {
            // Each handle gets its own two-second window, so three busy handles can hold up exit
            // for about six seconds.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            // exchange(true) returns the previous value: false means no pass was running and this
            // call now owns the flag, which it never clears.
            bool closed = !handle->mHandling.exchange(true);
            while (!closed && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                closed = !handle->mHandling.exchange(true);
            }
            if (closed) {
                // Only the engine reference is dropped; the handle itself stays in the list.
                handle->mMetaEngine = nullptr;
            }
        }
    }
};

void KeepForFabric(BlobSwapHandle *handle)
{
    // A function-local static, built on the first registration only, so its destructor runs at
    // exit only in a process that registered a handler.
    static ReleaseEnginesAtExit release;
    std::lock_guard<std::mutex> guard(Held().lock);
    // Builds a counted reference from the raw pointer; this count is never dropped.
    Held().handles.emplace_back(handle);
}

// The swap engine's own folder below an accepted directory, and only that,
// is emptied: a swap path that names a shared or home directory must not
// lose anything else. A folder that is not a plain directory of ours (a
// link, a file, another user's) is left alone.
bool SwapFolderIsOurs(const std::string &folder, bool &exists)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link named like the folder fails the directory
    // test below.
    if (lstat(folder.c_str(), &info) != 0) {
        // Any lstat failure is taken as absence: nothing is deleted and the caller goes on to
        // create the folder.
        exists = false;
        return true;
    }
    exists = true;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

}  // namespace

std::string JoinStrings(const std::vector<std::string> &list, const std::string &delimiter)
{
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
        // Example: {"/a", "/b"} with "," gives "/a,/b"; an empty list gives an empty string.
        if (i != 0) {
            joined += delimiter;
        }
        joined += list[i];
    }
    return joined;
}

common::RyxResult BlobSwapHandle::Initialize()
{
    common::RyxResult result = GetConfig();
    // Results are judged by parity: any odd code, such as 1 or 2000057, counts as failure and is
    // passed on unchanged.
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "GetConfig()");
        return result;
    }
    (void)ResetSwapPaths();
    result = RegisterMfCallback();
    if (result % 2 != 0) {
        RYX_LOG_ERROR("Failed to execute "
                      << "RegisterMfCallback()");
        return result;
    }
    // Integer midpoint of the marks: the defaults 59 and 21 give 40, which SwapOut subtracts from
    // the current mark.
    mMidMark = (mHighMark + mLowMark) / 2;
    mSwapOutCount.store(0);
    return 0;
}

common::RyxResult BlobSwapHandle::GetConfig()
{
    mConf = common::Configuration::GetInstance();
    if (mConf == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "mConf");
        return common::RYX_ERR_NULLPTR;
    }
    mHighMark = mConf->GetInt("ryx.quarn.server.swap.threshold.higher_watermark", 59);
    mLowMark = mConf->GetInt("ryx.quarn.server.swap.threshold.lower_watermark", 21);
    mFreeMark = mConf->GetInt("ryx.quarn.server.swap.threshold.free_water_mater", 80);
    // The only check on the marks is that the high one exceeds the low one.
    if (mHighMark <= mLowMark) {
        RYX_LOG_ERROR("Invalid setting for memory fabric water mark, high water mark "
                      << mHighMark << " must bigger than low mark " << mLowMark << " and range at [0, 100]");
        return 1;
    }
    const std::string paths = mConf->GetString("ryx.quarn.server.swap.path", "");
    if (ParseSwapPaths(paths) % 2 != 0) {
        RYX_LOG_ERROR("Invalid swap path setting: " << paths);
        return 1;
    }
    // mPoolSize later scales the swap-out size test in SwapOut.
    if (BmServerQueryResAttri(1, &mPoolSize) != 0) {
        RYX_LOG_ERROR("Failed to query memory fabric pool size at this node");
        return 1;
    }
    RYX_LOG_INFO("Success to set swap params, water high mark: " << mHighMark << ", low mark " << mLowMark
                                                                 << ", disk size: " << mPoolSize << "Byte.");
    return 0;
}

common::RyxResult BlobSwapHandle::ParseSwapPaths(const std::string &text)
{
    std::set<std::string> pieces;
    // Split into a std::set, so repeated pieces collapse and are tried in sorted order rather than
    // the configured order.
    common::SplitStr(text, ",", pieces);
    for (const auto &piece : pieces) {
        if (piece.size() > MAX_SWAP_PATH_LENGTH) {
            RYX_LOG_WARN("The path for swap out is too long, which should be less than " << MAX_SWAP_PATH_LENGTH);
            continue;
        }
        if (!FileUtil::IsPathExist(piece)) {
            RYX_LOG_WARN("Configured swap path doesn't exist, ignored");
            continue;
        }
        std::string real;
        // Unlike the skipped cases around it, failing to resolve an existing path aborts the whole
        // parse.
        if (FileUtil::RealPath(piece, real) != 0) {
            RYX_LOG_ERROR("Failed to check real path of one of swap path");
            return 1;
        }
        std::set<std::string> names;
        if (FileUtil::ListFiles(real, names) != 0) {
            RYX_LOG_WARN("List files in path: " << real << ", ignored");
            continue;
        }
        if (!FileUtil::IsPathWriteableAndReadable(real)) {
            RYX_LOG_WARN("No read and write permission for directory");
            continue;
        }
        mSwapPaths.push_back(real);
    }
    // Counted after filtering: "/missing1,/missing2" leaves no path and returns 1, as would more
    // than 256 accepted paths.
    if (mSwapPaths.empty() || mSwapPaths.size() > MAX_SWAP_PATH_COUNT) {
        RYX_LOG_ERROR("Invalid number of swap path  <"
                      << mSwapPaths.size() << ">, which should not be zero or more than " << MAX_SWAP_PATH_COUNT);
        return 1;
    }
    return 0;
}

common::RyxResult BlobSwapHandle::ResetSwapPaths()
{
    for (const auto &path : mSwapPaths) {
        // Example: "/data/swap" gives "/data/swap/tierswap"; only that folder is deleted and
        // recreated, never the configured directory.
        const std::string folder = path + "/" + SWAP_FOLDER;
        bool exists = false;
        // The first path that fails stops the loop, leaving the folders of later paths as they
        // were.
        if (!SwapFolderIsOurs(folder, exists) || (exists && FileUtil::RecursiveDeletePath(folder) != 0)) {
            RYX_LOG_ERROR("Failed to remove swap path " << folder);
            return 1;
        }
        // Mode 0700 makes the recreated folder one that SwapFolderIsOurs accepts on the next
        // start.
        if (FileUtil::CreatePath(folder, 0700) != 0) {
            RYX_LOG_ERROR("Failed to create directory for leveldb, path is " << folder);
            return 1;
        }
    }
    return 0;
}

common::RyxResult BlobSwapHandle::RegisterMfCallback()
{
    std::unique_ptr<BmWaterMarks> waterInfo(new (std::nothrow) BmWaterMarks);
    if (waterInfo == nullptr) {
        RYX_LOG_ERROR("Unexpected nullptr value "
                      << "waterInfo");
        return common::RYX_ERR_NULLPTR;
    }
    waterInfo->low = static_cast<uint32_t>(mLowMark);
    waterInfo->high = static_cast<uint32_t>(mHighMark);
    const std::string paths = JoinStrings(mSwapPaths, ",");
    if (BmServerRegisterWaterMarkCallBack(WaterMarkCallback, waterInfo.get(), this, paths.c_str()) != 0) {
        RYX_LOG_ERROR("Invalid water matk setting:" << paths);
        return 1;
    }
    // Held only once the fabric accepted the registration.
    KeepForFabric(this);
    RYX_LOG_INFO("Register for memory fabric water mark cb, high mark " << mHighMark << " and low mark " << mLowMark
                                                                        << " valid path " << paths);
    (void)BmServerRegisterBuckIdConvFunc(BucketIdConvCallback, this);
    return 0;
}

void BlobSwapHandle::HandleWaterMark(int32_t trend, uint64_t percent)
{
    // Checked before the flag is taken, so a bad value leaves mHandling untouched.
    if (percent > 100) {
        RYX_LOG_ERROR("Invalid water mark is " << percent << " must in range of [0, 100]");
        return;
    }
    // One pass at a time; once the exit destructor has set the flag, every later call returns
    // here.
    if (mHandling.exchange(true)) {
        RYX_LOG_DEBUG("Exit memory fabric water mark callback as someone executing, current water mark: "
                      << percent << " trend: " << trend);
        return;
    }
    const auto mark = static_cast<int32_t>(percent);
    if (trend == 1) {
        // With the default free mark 80: a rising 85 releases memory and then swaps out, 70 only
        // swaps out; SwapOut itself returns below the high mark.
        if (mark >= mFreeMark) {
            FreeMemory(mark);
        }
        SwapOut(mark);
    } else if (trend == -1) {
        RYX_LOG_DEBUG("Lower water mark handler not registered, current water mark: " << percent);
    } else {
        RYX_LOG_ERROR("Invalid param for trend " << trend);
    }
    mHandling.store(false);
}

void BlobSwapHandle::ForgetApplicationBlobs(const std::string &appName)
{
    // The queues are visited one after another, each under its own mutex, so two queue mutexes are
    // never held at once.
    for (auto [mutex, queue] : {std::pair{&mCandidateMutex, &mCandidateBlobs},
                                std::pair{&mSwappedMutex, &mSwappedBlobs}, std::pair{&mFreeQueueMutex, &mFreeQueue}}) {
        // Declared before the guard, so the dropped references are released after the mutex is
        // unlocked.
        BlobList dropped;
        std::lock_guard<std::mutex> guard(*mutex);
        for (auto it = queue->begin(); it != queue->end();) {
            auto next = std::next(it);
            // Null entries go as well; the application name must match mNs exactly.
            if (*it == nullptr || (*it)->mNs == appName) {
                // next was saved beforehand, so moving the node out does not break the walk.
                dropped.splice(dropped.end(), *queue, it);
            }
            it = next;
        }
    }
}

void WaterMarkCallback(void *userData, int32_t trend, uint64_t percent)
{
    if (userData != nullptr) {
        static_cast<BlobSwapHandle *>(userData)->HandleWaterMark(trend, percent);
    }
}

int32_t BucketIdConvCallback(void *userData, const char *name, uint64_t *bucketId)
{
    if (userData == nullptr) {
        return -1;
    }
    return static_cast<BlobSwapHandle *>(userData)->ConvertBucketId(name, bucketId);
}

}  // namespace ryx::quarn
