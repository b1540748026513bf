package com.tarvek.vyq.common;

public class VyqSysTime {
    public int year;
    public int month;
    public int date;
    public int hour;
    public int minute;
    public int second;
    public int week;
}
