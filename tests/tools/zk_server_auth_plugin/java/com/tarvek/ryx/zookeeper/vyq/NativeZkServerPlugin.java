package com.tarvek.ryx.zookeeper.vyq;

// The plug-in's class as the ZooKeeper server loads it.
public class NativeZkServerPlugin {
    public static native int nativeZkServerPreloadDLopenLibPath(String sslPath, String cryptoPath);
}
