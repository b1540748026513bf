package com.tarvek.vyq.entity;

public class VyqInitConfig {
    public String primaryKeyStoreFile;
    public String standbyKeyStoreFile;
    public int domainCount;
    public int role;
    public int qndAlgId;
    public int hmacAlgId;
    public int innerSymmAlgId;
    public int innerHashAlgId;
    public int innerHmacAlgId;
    public int innerKdfAlgId;
    public int workKeyIter;
    public int rootKeyIter;
    public int procLockPerm;
    public int enableHw;
    public int semKey;
}
