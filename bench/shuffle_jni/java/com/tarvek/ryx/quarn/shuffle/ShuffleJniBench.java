package com.tarvek.ryx.quarn.shuffle;

// Java loops over one native each, the bridge's (empty == false) or the
// empty baseline's with the same signature.
public final class ShuffleJniBench {
    public static void load(String path) {
        System.load(path);
    }

    public static long blobGet(boolean empty, int n, String ns, String token) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            sum += empty ? EmptyShuffle.nativeShuffleLocalBlobGet(ns, token, 4096, 8, 0)
                    : NativeShuffle.nativeShuffleLocalBlobGet(ns, token, 4096, 8, 0);
        }
        return sum;
    }

    public static long obtain(boolean empty, int n, String ns) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            sum += empty ? EmptyShuffle.nativeShuffleBlobObtainRawAddress(i + 1, ns)
                    : NativeShuffle.nativeShuffleBlobObtainRawAddress(i + 1, ns);
        }
        return sum;
    }

    @SuppressWarnings("removal")
    public static long commit(boolean empty, int n, String ns) {
        long sum = 0;
        Long size = new Long(0);
        for (int i = 0; i < n; i++) {
            sum += empty ? EmptyShuffle.nativeShuffleLocalBlobCommit(ns, i + 1, 0, 1, 2, 8, 3, (byte) 0, 0, size)
                    : NativeShuffle.nativeShuffleLocalBlobCommit(ns, i + 1, 0, 1, 2, 8, 3, (byte) 0, 0, size);
        }
        return sum;
    }

    @SuppressWarnings("removal")
    public static long gather(boolean empty, int n, String sequence) {
        long sum = 0;
        Long state = new Long(0);
        Long blobId = new Long(0);
        Long dataSize = new Long(0);
        Long blobSize = new Long(0);
        Long address = new Long(0);
        for (int i = 0; i < n; i++) {
            sum += empty
                    ? EmptyShuffle.nativeShuffleStreamReadGatherOneBlob(sequence, state, blobId, dataSize, blobSize,
                            address)
                    : NativeShuffle.nativeShuffleStreamReadGatherOneBlob(sequence, state, blobId, dataSize, blobSize,
                            address);
        }
        return sum;
    }

    public static long flush(boolean empty, int n, String sequence) {
        long sum = 0;
        for (int i = 0; i < n; i++) {
            sum += empty ? EmptyShuffle.nativeShuffleStreamReadGatherFlush(sequence, i + 1)
                    : NativeShuffle.nativeShuffleStreamReadGatherFlush(sequence, i + 1);
        }
        return sum;
    }
}
