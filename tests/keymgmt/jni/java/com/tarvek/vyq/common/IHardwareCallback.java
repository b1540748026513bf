package com.tarvek.vyq.common;

public interface IHardwareCallback {
    int hwInitKeyMgr();
    JNIRefObj hwNewRootKey();
    byte[] hwEncData(int handle, byte[] extra, byte[] data);
    byte[] hwDecData(int handle, byte[] extra, byte[] data);
    int hwRemoveKey(int handle);
    int hwLoadRootKey(byte[] persistentData);
    int hwUnLoadRootKey(int handle);
    int hwUinitKeyMgr();
    byte[] hwGetEncExtraData();
    byte[] hwGetDecExtraData();
    int hwGetPersistentDataLen();
    int hwGetCipherLen(int plainLen);
}
