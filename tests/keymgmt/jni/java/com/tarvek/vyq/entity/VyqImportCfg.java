package com.tarvek.vyq.entity;

public class VyqImportCfg {
    public String importKsfName;
    public int domainId;
    public int importMode;
}
