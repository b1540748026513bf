package com.tarvek.ryx.quarn.broadcast;

// The engine's native class as the bridge binds it, with the parameter
// types of its natives.
public final class NativeBroadcast {
    public static native int nativeBroadcastInitialize(String ryxHome, String ryxVersion, String ryxBinaryType,
                                                       int flag);

    public static native String getLastErrorMessage();

    public static native int nativeRegisterBroadcastApp(String appId, boolean flag, String token);

    public static native int nativeUnRegisterBroadcastApp(String appId);

    public static native int nativeCreateBroadcastVar(String appId, int broadcastId, int blockNum);

    public static native int nativeDeleteBroadcastVar(String appId, int broadcastId);

    public static native int nativeHeartBeat(String appId, int processType, String processName, String content,
                                             boolean start);

    public static native int nativeCreateBroadcastBlockBatch(String appId, int broadcastId, long[] sizes,
                                                             int blockNum);

    public static native long[] nativeFetchBroadcastBlockBatch(String appId, int broadcastId, int blockNum);

    public static native long nativeObtainBroadcastBlockAddr(String appId, int broadcastId, int blockId);

    public static native int nativeReleaseBroadcastBlockAddr(String appId, int broadcastId, int blockId, long addr);

    public static native String[] nativeGetRemoteNodeInfo(String appId, String[] nodes, boolean needTwoNodes);

    public static native String[] nativeCreateBroadcastBlockBatchRemote(String appId, String token, int broadcastId,
                                                                        long[] sizes, int blockNum, String address,
                                                                        short nodeId, String hostName);

    public static native int nativeWriteRemoteBlock(String appId, String bmId, byte[] data, long size, String token);

    public static native byte[] nativeReadRemoteBlock(String appId, int broadcastId, int blockId, long size,
                                                      String token, byte[] buffer);

    public static native int nativeMarkBroadcastApplicationCompleted(String appId);

    public static native int nativeBroadcastUninitialize();
}
