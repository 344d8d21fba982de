// A log line's text as plain ASCII: every byte outside the printable range
// becomes '^' (tabs and line breaks too, unless they are kept). Done in
// blocks of 16 bytes, which the compiler turns into a few vector steps (the
// logs write tens of kilobytes a call).
#pragma once

#include <cstddef>

struct TarnLineMask {
    static void Apply(char* text, size_t length, bool keepBreaks) {
        if (keepBreaks) Run<true>(text, length);
        else Run<false>(text, length);
    }

private:
    static constexpr size_t kBlock = 16;

    template <bool kKeepBreaks>
    static char Masked(unsigned char c) {
        bool plain = static_cast<unsigned char>(c - 32) < 95;
        if constexpr (kKeepBreaks) plain = plain || c == '\t' || c == '\r' || c == '\n';
        return plain ? static_cast<char>(c) : '^';
    }

    template <bool kKeepBreaks>
    static void Run(char* text, size_t length) {
        size_t done = 0;
        // Every byte is stored back: a fixed count with no branch in it.
        for (; done + kBlock <= length; done += kBlock) {
            char* block = text + done;
            for (size_t i = 0; i < kBlock; ++i) block[i] = Masked<kKeepBreaks>(static_cast<unsigned char>(block[i]));
        }
        for (; done < length; ++done) text[done] = Masked<kKeepBreaks>(static_cast<unsigned char>(text[done]));
    }
};
