/*
 * Implements the JNI natives of the tuning Java class: each native converts the Java arguments
 * into native texts and records, checks that the required ones are non-empty, calls the tuning
 * library, copies any result map back into the Java map and returns a jint. Guarded wraps every
 * native body, so both C++ exceptions and Java exceptions left pending end as 1 and never reach
 * Java. Only the registration native calls Initialize, with its configuration path, so the other
 * natives rely on an earlier successful bootstrap in this library's state. Bridge-side failures
 * return 1; otherwise the library's result word is passed through.
 */
#include "tuning/sdk/java/jni/com_tarvek_ryx_tuning_NativeTuning.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "common/util/log_line.h"
#include "common/util/ref.h"
#include "common/version/version_record.h"
#include "tuning/message/tuning_message.h"
#include "tuning/sdk/base/base_api_tuning.h"
#include "tuning/sdk/java/jni/jni_conversions.h"

using ryx::common::Ref;
using ryx::tuning::TuningCommonInfo;

namespace {

// The word for every failure raised in the bridge itself, as opposed to a word returned by the
// library.
constexpr jint BRIDGE_FAILURE = 1;
const char *const EMPTY_PARAM = "Input param invalid, can't be empty.";

// Flushing after each line makes the message appear at once even when stdout is buffered.
void PrintLine(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Clears a pending Java exception; true when there was one. JNI calls must
// not go on under it, and none may reach Java.
bool ClearedException(JNIEnv *env)
{
    // A cheap check; true only when a JNI call earlier left an exception pending.
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionClear();
    RYX_LOG_ERROR("A Java exception was raised inside the tuning bridge.");
    return true;
}

std::string Text(JNIEnv *env, jstring text)
{
    // A null Java string becomes an empty text, so the emptiness checks below reject it.
    return text == nullptr ? std::string() : ryx::common::JavaStringToString(env, text, nullptr);
}

// Runs a native's body; exceptions of the conversions (a text that does
// not convert) and allocation failures end it with 1.
template <typename Body>
jint Guarded(JNIEnv *env, Body body)
{
    try {
        // Even a successful body result is replaced by 1 when it left a Java exception pending.
        jint ret = body();
        return ClearedException(env) ? BRIDGE_FAILURE : ret;
    } catch (const std::exception &e) {
        // Clears any pending exception on the throw path too, so Java never receives one raised
        // during the failed work.
        ClearedException(env);
        RYX_LOG_ERROR("The tuning bridge failed: " << e.what());
    } catch (...) {
        ClearedException(env);
        RYX_LOG_ERROR("The tuning bridge failed.");
    }
    return BRIDGE_FAILURE;
}

bool InfoComplete(const TuningCommonInfo &info)
{
    // True only when all three texts are non-empty; a null BaseInfo or a failed conversion
    // therefore fails this check.
    return ryx::common::CheckParamsEmpty({info.field, info.appId, info.queryIdent});
}

}  // namespace

extern "C" {

JNIEXPORT TuningCommonInfo ConvertInfo(JNIEnv *env, jobject baseInfo)
{
    // Default-constructed texts are what callers get for a null object or a missing class.
    TuningCommonInfo info;
    if (baseInfo == nullptr) {
        return info;
    }
    // A failed lookup leaves a Java exception pending, which the caller clears.
    jclass cls = env->FindClass("com/tarvek/ryx/tuning/BaseInfo");
    if (cls == nullptr) {
        return info;
    }
    // Parallel arrays: getter i fills target i, so their order must match.
    std::string *targets[] = {&info.field, &info.appId, &info.queryIdent};
    const char *getters[] = {"getField", "getAppId", "getQueryIdent"};
    for (size_t i = 0; i < 3; ++i) {
        jmethodID method = env->GetMethodID(cls, getters[i], "()Ljava/lang/String;");
        // A missing getter stops the loop, leaving that text and the ones after it as constructed.
        if (method == nullptr) {
            break;
        }
        auto text = static_cast<jstring>(env->CallObjectMethod(baseInfo, method));
        if (env->ExceptionCheck()) {
            break;
        }
        *targets[i] = Text(env, text);
        // Each local reference is freed in turn, so repeated calls do not fill the local reference
        // frame.
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(cls);
    return info;
}

JNIEXPORT void RyxTuningJniVersion()
{
    ryx::common::PrintVersionRecord("ryx_tuning_jni", ryx::common::BuildIdForm::FULL);
}

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeRegisterSqlHistory(
    JNIEnv *env, jclass, jobject baseInfo, jstring confPath, jint historyTreatment, jobject resultMap)
{
    return Guarded(env, [&]() -> jint {
        TuningCommonInfo info = ConvertInfo(env, baseInfo);
        // The path is not converted while an exception from ConvertInfo is pending, since no JNI
        // call may run under it.
        std::string conf = env->ExceptionCheck() ? std::string() : Text(env, confPath);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        // The result map is checked first, so a null map never reaches either fill below.
        if (resultMap == nullptr || !InfoComplete(info) || !ryx::common::CheckParamsEmpty({conf})) {
            PrintLine(EMPTY_PARAM);
            return BRIDGE_FAILURE;
        }
        // Runs on every registration; once a run has kept its claim this returns 0 at once.
        uint32_t ret = Initialize(conf.c_str());
        if (ret != 0) {
            // On a failed bootstrap the Java map still receives existHistory false, matching what
            // the library writes on a failed registration.
            ryx::common::ParseMapToJavaMap(env, {{"existHistory", "false"}}, resultMap);
            PrintLine("Failed to initialize base api of : " + info.queryIdent);
            return static_cast<jint>(ret);
        }
        Ref<ryx::tuning::RegisterResult> result(new (std::nothrow) ryx::tuning::RegisterResult());
        if (result.Get() == nullptr) {
            RYX_LOG_ERROR("Failed to create RegisterResult instance");
            return BRIDGE_FAILURE;
        }
        ret = RegisterSqlHistory(info, static_cast<uint8_t>(historyTreatment), result);
        // Copied on success and failure alike; after a failed registration the map holds only
        // existHistory false.
        ryx::common::ParseMapToJavaMap(env, result->mResult, resultMap);
        if (ret != 0) {
            PrintLine("Failed to register SQL history of : " + info.queryIdent + " ret is: " + std::to_string(ret));
        }
        return static_cast<jint>(ret);
    });
}

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeUnRegisterSqlHistory(JNIEnv *env, jclass,
                                                                                          jobject baseInfo,
                                                                                          jboolean isSuccess)
{
    return Guarded(env, [&]() -> jint {
        TuningCommonInfo info = ConvertInfo(env, baseInfo);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        if (!InfoComplete(info)) {
            PrintLine(EMPTY_PARAM);
            return BRIDGE_FAILURE;
        }
        // Only JNI_TRUE counts as success; any other jboolean value is passed on as false.
        uint32_t ret = UnRegisterSqlHistory(info, isSuccess == JNI_TRUE);
        if (ret != 0) {
            RYX_LOG_ERROR("Failed to unregister SQL query of identification: " << info.queryIdent
                                                                               << " ret is: " << ret);
        }
        return static_cast<jint>(ret);
    });
}

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeReportTuningMetrics(
    JNIEnv *env, jclass, jobject baseInfo, jstring metricsType, jstring metricsIdent, jobject metrics)
{
    return Guarded(env, [&]() -> jint {
        ryx::tuning::TuningMetricsInfo report;
        // The map is converted first, and any exception it raised is cleared before ConvertInfo
        // runs.
        report.metrics = ryx::common::ParseJavaMapToMap(env, metrics);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        TuningCommonInfo info = ConvertInfo(env, baseInfo);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        report.metricsType = Text(env, metricsType);
        report.metricsIdent = Text(env, metricsIdent);
        // Only metricsIdent is checked here; an empty metricsType passes on to the library, which
        // refuses it with its input code.
        if (!InfoComplete(info) || !ryx::common::CheckParamsEmpty({report.metricsIdent})) {
            RYX_LOG_ERROR(EMPTY_PARAM);
            return BRIDGE_FAILURE;
        }
        // The texts are moved into the report, leaving datetime as constructed, which the library
        // accepts because empty datetimes are allowed.
        report.field = std::move(info.field);
        report.appId = std::move(info.appId);
        report.queryIdent = std::move(info.queryIdent);
        return static_cast<jint>(ReportTuningMetrics(report));
    });
}

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeInferByHistory(JNIEnv *env, jclass,
                                                                                    jobject baseInfo, jstring inferType,
                                                                                    jstring inferIdent, jobject params,
                                                                                    jobject resultMap)
{
    return Guarded(env, [&]() -> jint {
        ryx::tuning::TuningInferInfo query;
        // Converted first, like the metrics map in the report native, with the same exception
        // check afterwards.
        query.inferParams = ryx::common::ParseJavaMapToMap(env, params);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        TuningCommonInfo info = ConvertInfo(env, baseInfo);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        query.inferType = Text(env, inferType);
        query.inferIdent = Text(env, inferIdent);
        if (resultMap == nullptr || !InfoComplete(info) ||
            !ryx::common::CheckParamsEmpty({query.inferType, query.inferIdent})) {
            RYX_LOG_ERROR(EMPTY_PARAM);
            return BRIDGE_FAILURE;
        }
        // Moved into the query, which is then moved whole into the identification record.
        query.field = std::move(info.field);
        query.appId = std::move(info.appId);
        query.queryIdent = std::move(info.queryIdent);
        Ref<ryx::tuning::InferIdentification> identification(new (std::nothrow) ryx::tuning::InferIdentification());
        if (identification.Get() == nullptr) {
            RYX_LOG_ERROR("Failed to create TuningSqlMessage instance");
            return BRIDGE_FAILURE;
        }
        identification->mInferInfo = std::move(query);
        Ref<ryx::tuning::InferResult> result(new (std::nothrow) ryx::tuning::InferResult());
        if (result.Get() == nullptr) {
            RYX_LOG_ERROR("Failed to create InferResult instance");
            return BRIDGE_FAILURE;
        }
        // The operation's word is passed on: a failed inference is no success.
        uint32_t ret = InferByHistory(identification, result);
        // Copied whether or not the inference succeeded, so a failed inference may leave the Java
        // map empty.
        ryx::common::ParseMapToJavaMap(env, result->mResult, resultMap);
        return static_cast<jint>(ret);
    });
}

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeHeartBeat(JNIEnv *env, jclass, jobject baseInfo,
                                                                               jint processType, jstring processName,
                                                                               jstring content, jboolean start)
{
    return Guarded(env, [&]() -> jint {
        TuningCommonInfo info = ConvertInfo(env, baseInfo);
        if (ClearedException(env)) {
            return BRIDGE_FAILURE;
        }
        // The texts live until the call returns, keeping the c_str pointers handed to HeartBeat
        // valid.
        std::string name = Text(env, processName);
        std::string text = Text(env, content);
        if (!InfoComplete(info) || !ryx::common::CheckParamsEmpty({name, text})) {
            RYX_LOG_ERROR(EMPTY_PARAM);
            return BRIDGE_FAILURE;
        }
        // processType is narrowed to uint8_t, and start counts as true only for JNI_TRUE.
        return static_cast<jint>(
            HeartBeat(info, static_cast<uint8_t>(processType), name.c_str(), text.c_str(), start == JNI_TRUE));
    });
}
}
