// libmemclient as its callers load it: from lib/mf with immediate binding,
// exporting the family's names and nothing of what it carries inside.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MemclientLibraryTest, ExportsTheFamilyAndHidesItsInsides)
{
    // RTLD_NOW binds every symbol at load, so a dependency the library cannot resolve fails this
    // dlopen instead of a later call. RTLD_LOCAL keeps its names out of the global scope, so dlsym
    // finds only what this handle and its dependencies export.
    void *library = dlopen(MEMCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Every name of the family must resolve, the data object g_showTqvsSwitch as well as the
    // functions.
    for (const char *name : {"BM_Init",
                             "BM_CreateLink",
                             "BM_CreateNSSec",
                             "BM_DestroyNSSec",
                             "BM_AllocSec",
                             "BM_ExpandSec",
                             "BM_FreeSec",
                             "BM_BatchFreeSec",
                             "BM_MapSec",
                             "BM_Unmap",
                             "BM_QueryResAttri",
                             "BM_CopySec",
                             "BM_ReadSec",
                             "BM_WriteSec",
                             "BM_SpecificObjSwapInSec",
                             "BM_GatherSec",
                             "BM_Exit",
                             "BM_QueryNsInner",
                             "BM_FreeInnerWithCallBack",
                             "BM_FreeArrayInnerWithCallBack",
                             "MemClientGlog",
                             "BmGetNanoTime",
                             "BmSetTqvsSwitch",
                             "BmGetTqvsSwitch",
                             "g_showTqvsSwitch",
                             "MemclientVersion"}) {
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    }
    // Internal helpers and globals must not resolve through the handle; one found here would show
    // the library exporting what it carries inside.
    for (const char *name : {"MF_Glog", "MfConfigInit", "IpcClientInit", "BmAllocContext", "ClientProcessIpcMsg",
                             "BM_PasterNsAndSecId", "insertAvlNode", "MfBase64EncodeUuid", "g_contextIpcCount"}) {
        EXPECT_EQ(dlsym(library, name), nullptr) << name;
    }
    auto setSwitch = reinterpret_cast<void (*)(int)>(dlsym(library, "BmSetTqvsSwitch"));
    auto getSwitch = reinterpret_cast<int (*)()>(dlsym(library, "BmGetTqvsSwitch"));
    auto *word = static_cast<int *>(dlsym(library, "g_showTqvsSwitch"));
    ASSERT_TRUE(setSwitch != nullptr && getSwitch != nullptr && word != nullptr);
    // A fresh load starts the switch at 0; setting 3 then reads back both through the getter and
    // through the exported int itself.
    EXPECT_EQ(getSwitch(), 0);
    setSwitch(3);
    EXPECT_EQ(*word, 3);
    EXPECT_EQ(getSwitch(), 3);
    auto nanos = reinterpret_cast<int64_t (*)()>(dlsym(library, "BmGetNanoTime"));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ours = nanos();
    // The result must lie between the realtime clock read just before and a minute later, so it
    // counts realtime nanoseconds: with now at 100 s and 5 ns it must be at least 100000000005 and
    // below 160000000000.
    EXPECT_GE(ours, static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    EXPECT_LT(ours, (static_cast<int64_t>(now.tv_sec) + 60) * 1000000000LL);

    auto version = reinterpret_cast<int (*)()>(dlsym(library, "MemclientVersion"));
    testing::internal::CaptureStdout();
    int printed = version();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Component Name: "), std::string::npos) << out;
    ASSERT_NE(out.find("SoftWare Name: memclient\nSoftWare Build Id: "), std::string::npos) << out;
    std::string lastLine = out.substr(out.find("SoftWare Build Id: "));
    // lastLine runs from the build-id label to the end of the output; the returned value must
    // equal its length, so it counts only the characters of that last line.
    EXPECT_EQ(printed, static_cast<int>(lastLine.size()));
    dlclose(library);
}

}  // namespace
