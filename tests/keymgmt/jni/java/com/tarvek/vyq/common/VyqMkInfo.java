package com.tarvek.vyq.common;

public class VyqMkInfo {
    public long domainId;
    public long keyId;
    public int keyType;
    public int status;
    public int generateType;
    public VyqSysTime mkCreateTimeUtc;
    public VyqSysTime mkExpiredTimeUtc;
}
