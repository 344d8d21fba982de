// Helpers shared by the test programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

// Creates a fresh folder under $TMPDIR (or /tmp) and makes it the working
// folder; LeaveScratchFolder removes it when asked (kept for inspection
// after a failure).
void EnterScratchFolder();
void LeaveScratchFolder(bool remove);
// A death-test child goes to its parent's scratch folder.
void AdoptScratchFolder();
const std::string& ScratchFolder();

// Polls until the condition holds; the bound only keeps a broken build from
// hanging the test.
bool Eventually(const std::function<bool()>& condition, int limitSeconds = 20);

// A port of 127.0.0.1 free for both UDP and TCP when asked (0: none found),
// for a program that binds it later: it lies below the ports the system
// hands out for port 0, so no other program's port 0 takes it meanwhile, and
// it is written down with dev/free_port.py's, so no other test is given it.
int FreeUdpTcpPort();

// The first of count free UDP ports of 127.0.0.1 (even; 0: none found), for a
// program that binds them later as its RTP block: like FreeUdpTcpPort, below
// the ports the system hands out for port 0.
int FreeUdpBlock(int count);

// Writes text over and over on a connected socket without reading until it
// takes no more for 2 s, the far end drops the connection, or limit bytes
// went (a peer that never reads).
void Flood(int fd, const std::string& text, size_t limit);

// Occurrences of piece in text that do not overlap.
size_t Count(const std::string& text, const std::string& piece);

// Whole file as text ("" when missing).
std::string ReadFile(const std::string& path);
// What a descriptor gives until its end (a pipe's writers all gone); it is
// closed then.
std::string ReadToEnd(int fd);
std::vector<std::string> ReadLines(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// Descriptors of this process open on path.
int OpenDescriptors(const std::string& path);

// Captures what the process writes to standard output while alive.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Take();  // stops capturing and returns the text

private:
    int m_saved = -1;
    std::string m_path;
    bool m_done = false;
    std::string m_text;
};

}  // namespace vesk::test
