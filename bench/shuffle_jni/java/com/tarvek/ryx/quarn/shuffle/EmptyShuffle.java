package com.tarvek.ryx.quarn.shuffle;

// Natives with the Java signatures of the measured NativeShuffle ones whose
// bodies do nothing: the JNI call's own price.
final class EmptyShuffle {
    static native long nativeShuffleLocalBlobGet(String ns, String token, long size, int partitionCount,
            int aggregateType);

    static native long nativeShuffleBlobObtainRawAddress(long blobId, String ns);

    static native int nativeShuffleLocalBlobCommit(String ns, long blobId, int aggregateType, int mapId, int taskId,
            int partitionCount, int stageId, byte stageAttempt, int offset, Long size);

    static native int nativeShuffleStreamReadGatherOneBlob(String sequence, Long state, Long blobId, Long dataSize,
            Long blobSize, Long address);

    static native int nativeShuffleStreamReadGatherFlush(String sequence, long blobId);
}
