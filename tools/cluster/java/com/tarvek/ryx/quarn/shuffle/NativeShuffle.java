package com.tarvek.ryx.quarn.shuffle;

// The engine's native class, bound by libryx_shuffle_jni. Long holders are
// written by the bridge: pass fresh objects (new Long(0)), never cached ones.
public final class NativeShuffle {
    private NativeShuffle() {
    }

    public static native int nativeShuffleInitialize(String home, String version, String binaryType, int flag);

    public static native void nativeShuffleSetArg(int kind, String value);

    public static native String getLastErrorMessage();

    public static native int nativeShuffleUninitialize();

    public static native int nativeRegisterShuffleAPP(String application, boolean flag, String token, Long nodeId);

    public static native int nativeUnRegisterShuffleAPP(String application);

    public static native int nativeHeartBeat(String application, int processType, String processName, String detail,
            boolean start);

    public static native int nativeMarkApplicationCompleted(String application);

    public static native int nativeShuffleBagBatchCreate(String ns, String bagPartName, int partitionCount,
            int priority, int flags);

    public static native int nativeShuffleBagBatchRemove(String ns, String bagPartName, int partitionCount);

    public static native long nativeShuffleLocalBlobGet(String ns, String taskKey, long size, int partitionCount,
            int aggregateType);

    public static native long nativeShuffleBlobObtainRawAddress(long blobId, String ns);

    public static native int nativeShuffleLocalBlobCommit(String ns, long blobId, int flags, int mapId, int taskId,
            int partitionCount, int stageId, byte stageAttempt, int offset, Long size);

    public static native int nativeShuffleBlobReleaseRawAddress(long blobId, long address);

    public static native int nativeShuffleMapTaskUpdateStatus(String application, int executorId, int shuffleId,
            int stageId, int mapId, int taskId, byte status);

    public static native long nativeCreateMapTaskInfo();

    public static native int nativePutValueIntoMapTaskInfo(long handle, int nodeId, int taskId, int executorId);

    public static native void nativeDestroyMapTaskInfo(long handle);

    public static native int nativeShuffleStreamReadSizesGet(String sequence, Long count, int shuffleId,
            int listRequestValue, boolean flag, int startMapId, int endMapId, int startPartition, int endPartition,
            long handle);

    public static native int nativeShuffleStreamReadStart(String sequence, int partitionCount);

    public static native int nativeShuffleStreamReadGatherOneBlob(String sequence, Long state, Long blobId,
            Long dataSize, Long blobSize, Long address);

    public static native int nativeShuffleStreamReadGatherFlush(String sequence, long blobId);

    public static native int nativeShuffleStreamReadStop(String sequence);

    public static native int nativeGetFetchError(String sequence, Long nodeId, Long executorId, Long third);

    public static native int nativeShuffleStageSetShuffleId(String application, int stageId, int shuffleId);

    public static native int nativeMarkStageHasFailedTask(String application, int stageId);

    public static native int nativeMarkStageAllTaskDone(String application, int stageId);

    public static native int[] nativeMarkStagesCompleted(String application, Object stages, boolean flag, int first,
            int second);

    public static native int nativeShuffleMarkWorkerRemoved(String application, int nodeId);

    public static native String nativeShuffleFindWorkerName(String application, int nodeId);

    public static native String[] nativeGetUnavailableNodeList(String application);

    public static native String[] nativeGetMfCapacityList(String application);
}
