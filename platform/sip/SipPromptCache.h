// Prompt files read once and shared: every call that plays a file gets the
// same audio, converted to u-law when the file was first read, for as long
// as the file stays as it was (the same size and modification time).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SipPromptCache {
public:
    struct Prompt {
        std::shared_ptr<const std::vector<char>> audio;  // u-law; null: the file could not be read
        long fileSize = 0;
    };
    // What a caller remembers of the last prompt it got: the same file,
    // unchanged, is served again without asking the cache (no lock).
    struct Memo {
        std::string path;
        int64_t size = -1;
        int64_t modified = 0;
        Prompt prompt;
    };

    // The prompt of the file at path (a file the caller found).
    static Prompt Get(const std::string& path, Memo& memo);
    // The same, for a file the caller found as it is now (Stat): the file
    // is not looked at again.
    static Prompt Get(const std::string& path, int64_t size, int64_t modified, Memo& memo);
    // Whether path is a plain file; its size and modification time.
    static bool Stat(const std::string& path, int64_t& size, int64_t& modified);
    // Prompts kept now (figures and tests).
    static size_t Entries();
    // Forgets every prompt kept (those in use stay with their users).
    static void Clear();
};
