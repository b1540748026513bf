// The natives of com/tarvek/ryx/tuning/NativeTuning over this library's own
// compile of the tuning client's operations (base_api_tuning), so the tuning
// state of the process's JVM side belongs to this library.
//
// Results: 0, 1 for an empty or null argument, a record that cannot be made
// or a failure inside the bridge (a Java exception, a text that does not
// convert), otherwise the operation's result word. Nothing reaches Java as
// an exception.
#pragma once

#include <jni.h>

#include "tuning/rpc/tuning_info.h"

extern "C" {

// The three texts of a com/tarvek/ryx/tuning/BaseInfo (null texts empty).
// A null object gives empty texts; a Java exception stops it and stays
// pending for the caller.
JNIEXPORT ryx::tuning::TuningCommonInfo ConvertInfo(JNIEnv *env, jobject baseInfo);

JNIEXPORT void RyxTuningJniVersion();

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeRegisterSqlHistory(
    JNIEnv *env, jclass, jobject baseInfo, jstring confPath, jint historyTreatment, jobject resultMap);

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeUnRegisterSqlHistory(JNIEnv *env, jclass,
                                                                                          jobject baseInfo,
                                                                                          jboolean isSuccess);

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeReportTuningMetrics(
    JNIEnv *env, jclass, jobject baseInfo, jstring metricsType, jstring metricsIdent, jobject metrics);

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeInferByHistory(JNIEnv *env, jclass,
                                                                                    jobject baseInfo, jstring inferType,
                                                                                    jstring inferIdent, jobject params,
                                                                                    jobject resultMap);

JNIEXPORT jint JNICALL Java_com_tarvek_ryx_tuning_NativeTuning_nativeHeartBeat(JNIEnv *env, jclass, jobject baseInfo,
                                                                               jint processType, jstring processName,
                                                                               jstring content, jboolean start);
}
