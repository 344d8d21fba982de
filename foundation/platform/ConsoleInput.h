// Console input without blocking: standard input (or any descriptor given)
// is polled and whatever complete lines are waiting are handed over one at
// a time. The terminal stays in canonical mode, so the terminal itself
// echoes and edits what is typed, and a line arrives when Enter is pressed.
//
// A line ends with a line feed or a carriage return (a carriage return and
// line feed pair ends one line); the ending is not part of the line. When
// the input ends (end of file, hang-up, a closed descriptor, or standard
// input that is no console at all, as under CI) a last unfinished line is
// still handed over, and from then on the descriptor is never touched
// again: polling stops, nothing spins and nothing exits.
//
// A line longer than kMaxLine is dropped whole, up to its ending: no piece
// of it is ever handed over. The reader learns of it from TakeDiscarded.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API ConsoleInput {
public:
    // Longest line kept; a longer one is dropped whole.
    static constexpr size_t kMaxLine = 8192;

    // Reads from the descriptor, which stays the caller's (never closed here).
    explicit ConsoleInput(int fd);
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The process's standard input, shared by every reader of the process.
    static ConsoleInput& Standard();

    // Never blocks. True with the next whole line in line; false when no
    // whole line is waiting (line is then left as it was).
    bool ReadLine(std::string& line);
    // The input has ended; ReadLine gives only lines already read.
    bool Ended() const;
    // Lines dropped for their length since the last call.
    uint64_t TakeDiscarded();
    // Number of times the descriptor was polled (for tests: it stops
    // growing once the input has ended).
    uint64_t PollCount() const;
    // Blocks until the input has something for ReadLine (data, its end or
    // a hang-up) or wake (a descriptor, -1 for none) becomes readable; at
    // once when a line waits or the input has ended. False, at once, when
    // the input cannot be waited on now (a terminal of which this process
    // is in the background: ReadLine leaves it alone); the caller waits
    // its own way then.
    bool Wait(int wake);

private:
    // Caller holds m_mutex.
    void Fill();
    // One poll and read; false when nothing more can be read now.
    bool ReadOnce();
    void CheckDescriptor();
    // A terminal whose foreground is another process group.
    bool InBackground() const;
    void Take(const char* data, size_t length);
    void End();

    mutable std::mutex m_mutex;
    const int m_fd;
    bool m_bChecked = false;   // the descriptor was looked at once
    bool m_bEnded = false;
    bool m_bLastWasCr = false;  // a line ended with CR; a LF right after it is that line's ending
    bool m_bDiscarding = false;  // inside a line that is too long, until its ending
    uint64_t m_nDiscarded = 0;
    std::string m_sPending;     // an unfinished line
    std::deque<std::string> m_Lines;
    uint64_t m_nPolls = 0;
};

}  // namespace tarn::plat
