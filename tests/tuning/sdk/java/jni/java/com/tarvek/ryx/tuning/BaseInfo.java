package com.tarvek.ryx.tuning;

// The query identification the bridge reads through its three getters.
public class BaseInfo {
    private final String field;
    private final String appId;
    private final String queryIdent;

    public BaseInfo(String field, String appId, String queryIdent) {
        this.field = field;
        this.appId = appId;
        this.queryIdent = queryIdent;
    }

    public String getField() { return field; }
    public String getAppId() { return appId; }
    public String getQueryIdent() { return queryIdent; }
}
