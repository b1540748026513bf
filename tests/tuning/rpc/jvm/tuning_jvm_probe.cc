// A JNI library linked as the tuning client library is (common code, the
// engines, libfabrpc, libsafewire): the JVM test loads it to start UCX in a
// JVM through the transport settings and a tuning engine.
#include <dlfcn.h>
#include <jni.h>

#include <csignal>
#include <string>

#include "cluster/meta_node_info.h"
#include "common/rpc/rpc_setter.h"
#include "common/util/configuration.h"
#include "tests/support/jvm_segv_probe.h"
#include "tuning/rpc/tuning_rpc_engine.h"

namespace {

using ryx::common::Ref;

jint Prepare(JNIEnv *env, jclass, jstring confPath)
{
    const char *chars = env->GetStringUTFChars(confPath, nullptr);
    if (chars == nullptr) {
        return -1;
    }
    // The copy must come before the release, because chars is no longer valid after
    // ReleaseStringUTFChars.
    std::string path = chars;
    env->ReleaseStringUTFChars(confPath, chars);
    Ref<ryx::common::Configuration> conf = ryx::common::Configuration::GetInstance(path);
    if (!conf) {
        return -2;
    }
    ryx::common::RpcSetter::DefaultSetting(conf);
    auto record = ryx::common::MetaNodeInfo::GetInstance();
    {
        // The leader record is shared process-wide, so the write takes the exclusive lock and
        // Initialize then connects to the local address.
        std::unique_lock<std::shared_mutex> lock(record->mLeaderLock);
        record->mLeaderIp = "127.0.0.1";
    }
    Ref<ryx::tuning::TuningRpcEngine> engine = ryx::tuning::TuningRpcEngine::CreateInstance(5000, true);
    if (!engine) {
        return -3;
    }
    return static_cast<jint>(engine->Initialize());
}

// Uses the engine that Prepare created and returns -1 if there is none yet. It sends one fixed
// registration with an empty result Ref, so no reply is kept.
jint Register(JNIEnv *, jclass)
{
    Ref<ryx::tuning::TuningRpcEngine> engine = ryx::tuning::TuningRpcEngine::Instance();
    if (!engine) {
        return -1;
    }
    Ref<ryx::tuning::TuningSqlMessage> message(new ryx::tuning::TuningSqlMessage());
    message->mCommonInfo = {"sql", "app_1", "q-1"};
    return static_cast<jint>(engine->RegisterSqlHistory(message, Ref<ryx::tuning::RegisterResult>()));
}

}  // namespace

// Binds the three Java natives of class TuningJvmProbe at load time; any failed step returns
// JNI_ERR, so the library load fails.
extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *)
{
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_8) != JNI_OK) {
        return JNI_ERR;
    }
    jclass probe = env->FindClass("TuningJvmProbe");
    if (probe == nullptr) {
        return JNI_ERR;
    }
    const JNINativeMethod methods[] = {
        {const_cast<char *>("prepare"), const_cast<char *>("(Ljava/lang/String;)I"), reinterpret_cast<void *>(Prepare)},
        {const_cast<char *>("register"), const_cast<char *>("()I"), reinterpret_cast<void *>(Register)},
        {const_cast<char *>("segvHandlerLibrary"), const_cast<char *>("()Ljava/lang/String;"),
         reinterpret_cast<void *>(ryx::test::SegvHandlerLibrary)},
    };
    // The count comes from the array itself: three entries.
    if (env->RegisterNatives(probe, methods, sizeof(methods) / sizeof(methods[0])) != JNI_OK) {
        return JNI_ERR;
    }
    return JNI_VERSION_1_8;
}
