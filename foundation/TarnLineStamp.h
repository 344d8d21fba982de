// The stamp in front of every log line, "MM/DD hh:mm:ss.mmm", written by
// hand (the logs write thousands of lines a second; printf would parse its
// format for each).
#pragma once

#include <ctime>

struct TarnLineStamp {
    // The stamp's bytes (no NUL is written).
    static constexpr int kLength = 18;

    static void Write(char* out, const struct tm& local, int millis) {
        TwoDigits(out, local.tm_mon + 1);
        out[2] = '/';
        TwoDigits(out + 3, local.tm_mday);
        out[5] = ' ';
        TwoDigits(out + 6, local.tm_hour);
        out[8] = ':';
        TwoDigits(out + 9, local.tm_min);
        out[11] = ':';
        TwoDigits(out + 12, local.tm_sec);
        out[14] = '.';
        out[15] = static_cast<char>('0' + millis / 100 % 10);
        TwoDigits(out + 16, millis % 100);
    }

private:
    static void TwoDigits(char* out, int value) {
        out[0] = static_cast<char>('0' + value / 10 % 10);
        out[1] = static_cast<char>('0' + value % 10);
    }
};
