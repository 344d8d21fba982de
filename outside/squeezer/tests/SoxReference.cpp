/*
 * Finds sox by walking PATH and runs it through the shell, handing the audio over in files named
 * after the call.
 */
#include "SoxReference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "TestSupport.h"

bool SoxReference::Available() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry means the current folder, so "a::b" also tries ./sox.
        if (folder.empty()) folder = ".";
        if (access((folder + "/sox").c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::vector<unsigned char> SoxReference::Convert(const std::vector<unsigned char>& input, const std::string& from,
                                                 const std::string& to) {
    // Numbers the calls within the process so their files don't overwrite each other: a first call
    // from ul to al uses sox_1_ul_al.in, .out and .err.
    static int run = 0;
    const std::string stem = "sox_" + std::to_string(++run) + "_" + from + "_" + to;
    const std::string in = stem + ".in", out = stem + ".out", err = stem + ".err";
    vesk::test::WriteFile(in, std::string(input.begin(), input.end()));
    // -D: sox would otherwise dither when the output has fewer bits than
    // the input, and the codes would no longer be comparable.
    const std::string command = "sox -D -t " + from + " -r 8000 -c 1 " + in + " -t " + to + " " + out + " 2>" + err;
    const int rc = std::system(command.c_str());
    if (rc != 0) {
        ADD_FAILURE() << command << " failed (" << rc << "): " << vesk::test::ReadFile(err);
        return {};
    }
    const std::string bytes = vesk::test::ReadFile(out);
    return {bytes.begin(), bytes.end()};
}
