package com.tarvek.vyq.common;

public class JNIRefObj {
    public int intVal;
    public byte[] byteArr;
}
