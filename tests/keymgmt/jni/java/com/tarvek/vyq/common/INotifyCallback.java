package com.tarvek.vyq.common;

public interface INotifyCallback {
    void updateKsfDone(String ksfName);
    void mkHasChanged(VyqMkInfo info);
}
