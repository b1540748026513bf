package com.tarvek.ryx.tuning;

import java.util.HashMap;

// The tuning bridge's natives, static here (the bridge ignores the receiver).
public class NativeTuning {
    public static native int nativeRegisterSqlHistory(BaseInfo info, String confPath, int historyTreatment,
                                                      HashMap<String, String> result);
    public static native int nativeUnRegisterSqlHistory(BaseInfo info, boolean isSuccess);
    public static native int nativeReportTuningMetrics(BaseInfo info, String metricsType, String metricsIdent,
                                                       HashMap<String, String> metrics);
    public static native int nativeInferByHistory(BaseInfo info, String inferType, String inferIdent,
                                                  HashMap<String, String> params, HashMap<String, String> result);
    public static native int nativeHeartBeat(BaseInfo info, int processType, String processName, String content,
                                             boolean start);
}
