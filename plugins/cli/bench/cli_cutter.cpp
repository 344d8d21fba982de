// The control link's line cutter on a stream that never ends its line, read
// as the worker reads the link (9,999 bytes at a time): how long until the
// cutter refuses the line, and what a stream of whole lines costs.
// Usage: cli_cutter [megabytes of the unterminated stream, default 32]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TolvanApp.h"

namespace {

constexpr size_t kReadBytes = 9999;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, atoi(argv[1]))) : 32;
    const size_t total = megabytes * 1024 * 1024;
    const std::string read(kReadBytes, 'x');

    std::string remainder;
    std::vector<std::string> lines;
    size_t fed = 0;
    bool whole = true;
    auto start = std::chrono::steady_clock::now();
    while (whole && fed < total) {
        whole = TolvanApp::CutLines(remainder, read, lines);
        fed += read.size();
    }
    printf("unterminated stream of %zu MB: %s after %zu bytes in %.4f s\n", megabytes,
           whole ? "never refused" : "refused", fed, Seconds(start));

    // Whole lines of a typical reply, many to a read.
    std::string replies;
    while (replies.size() + 40 < kReadBytes) replies += "c=/play id=12345 st=1 rc=ok uid=7 x=y\n";
    remainder.clear();
    size_t count = 0;
    fed = 0;
    start = std::chrono::steady_clock::now();
    while (fed < total) {
        TolvanApp::CutLines(remainder, replies, lines);
        count += lines.size();
        fed += replies.size();
    }
    const double seconds = Seconds(start);
    printf("whole lines: %zu MB, %zu lines in %.3f s (%.0f MB/s)\n", megabytes, count, seconds,
           static_cast<double>(fed) / (1024.0 * 1024.0) / seconds);
    return 0;
}
