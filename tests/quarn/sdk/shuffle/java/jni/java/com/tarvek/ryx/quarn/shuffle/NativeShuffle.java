package com.tarvek.ryx.quarn.shuffle;

import java.util.ArrayList;

// The engine's native class as the bridge binds it, with the parameter
// types of its natives; the tests call them through JNI.
public final class NativeShuffle {
    public static final class Stages {
        public ArrayList stages;
    }

    public static final class NoStages {
        public int other;
    }

    // A stage list whose element reads throw.
    public static final class ThrowingList extends ArrayList<Object> {
        @Override
        public Object get(int index) {
            throw new IllegalStateException("get " + index);
        }
    }

    public static void load(String path) {
        System.load(path);
    }

    static native int nativeShuffleInitialize(String home, String version, String binaryType, int flag);

    static native void nativeShuffleSetArg(int kind, String value);

    static native String getLastErrorMessage();

    static native int nativeShuffleUninitialize();

    static native int nativeRegisterShuffleAPP(String application, boolean flag, String token, Long nodeId);

    static native int nativeUnRegisterShuffleAPP(String application);

    static native int nativeHeartBeat(String application, int processType, String processName, String detail,
            boolean start);

    static native int nativeMarkApplicationCompleted(String application);

    static native int nativeShuffleBagBatchCreate(String ns, String bagPartName, int partitionCount, int priority,
            int flags);

    static native int nativeShuffleBagBatchRemove(String ns, String bagPartName, int partitionCount);

    static native long nativeShuffleLocalBlobGet(String ns, String token, long size, int partitionCount,
            int aggregateType);

    static native long nativeShuffleBlobObtainRawAddress(long blobId, String ns);

    static native int nativeShuffleLocalBlobCommit(String ns, long blobId, int aggregateType, int mapId, int taskId,
            int partitionCount, int stageId, byte stageAttempt, int offset, Long size);

    static native int nativeShuffleBlobReleaseRawAddress(long blobId, long address);

    static native int nativeShuffleMapTaskUpdateStatus(String application, int executorId, int shuffleId,
            int stageId, int mapId, int taskId, byte status);

    static native long nativeCreateMapTaskInfo();

    static native int nativePutValueIntoMapTaskInfo(long handle, int nodeId, int taskId, int executorId);

    static native void nativeDestroyMapTaskInfo(long handle);

    static native int nativeShuffleStreamReadSizesGet(String sequence, Long count, int shuffleId, int secondValue,
            boolean flag, int startMapId, int endMapId, int startPartition, int endPartition, long handle);

    static native int nativeShuffleStreamReadStart(String sequence, int partitionCount);

    static native int nativeShuffleStreamReadGatherOneBlob(String sequence, Long state, Long blobId, Long dataSize,
            Long blobSize, Long address);

    static native int nativeShuffleStreamReadGatherFlush(String sequence, long blobId);

    static native int nativeShuffleStreamReadStop(String sequence);

    static native int nativeGetFetchError(String sequence, Long nodeId, Long executorId, Long third);

    static native int nativeShuffleStageSetShuffleId(String application, int stageId, int shuffleId);

    static native int nativeMarkStageHasFailedTask(String application, int stageId);

    static native int nativeMarkStageAllTaskDone(String application, int stageId);

    static native int[] nativeMarkStagesCompleted(String application, Object stages, boolean flag, int first,
            int second);

    static native int nativeShuffleMarkWorkerRemoved(String application, int nodeId);

    static native String nativeShuffleFindWorkerName(String application, int nodeId);

    static native String[] nativeGetUnavailableNodeList(String application);

    static native String[] nativeGetMfCapacityList(String application);
}
