package com.tarvek.vyq.entity;

public class VyqExportCfg {
    public String exportKsfName;
    public int domainId;
}
