package com.tarvek.vyq.common;

public interface ILogger {
    void error(String message);
    void warn(String message);
    void info(String message);
    void debug(String message);
    void trace(String message);
}
