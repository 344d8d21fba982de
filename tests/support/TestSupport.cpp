/*
 * Gives test programs a scratch folder, ports that parallel runs do not fight over, and small
 * helpers for files, sockets and captured output. One of EnterScratchFolder and AdoptScratchFolder
 * runs first and sets the folder the others use; the parent passes it to death-test children
 * through the environment. Ports are drawn at random, tried by binding, and recorded with a time
 * in a file shared between processes, so that Lease can steer later picks away from them.
 */
#include "TestSupport.h"

#include "FakeFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vesk::test {

namespace {
// Empty until a folder is entered or adopted; it has no lock, so set it before starting threads
// that read it.
std::string g_folder;
constexpr const char* kScratchVariable = "VESK_TEST_SCRATCH";
}

void EnterScratchFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the folder's name over the X's in place, so it needs a writable buffer with
    // its own terminator.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        std::exit(2);
    }
    g_folder = buf.data();
    if (chdir(g_folder.c_str()) != 0) {
        perror("chdir");
        std::exit(2);
    }
    // Death-test children are started afresh from the folder the test
    // program was launched in; they find their parent's folder here.
    setenv(kScratchVariable, g_folder.c_str(), 1);
}

void LeaveScratchFolder(bool remove) {
    if (g_folder.empty()) return;
    // Steps out first so that the process does not stay in a folder about to be removed; if that
    // fails, the folder is left alone.
    if (chdir("/") != 0) return;
    if (remove) {
        std::error_code ec;
        std::filesystem::remove_all(g_folder, ec);
    } else {
        fprintf(stderr, "test files kept in %s\n", g_folder.c_str());
    }
}

void AdoptScratchFolder() {
    const char* folder = getenv(kScratchVariable);
    if (folder && *folder && chdir(folder) == 0) {
        g_folder = folder;
        return;
    }
    char buffer[4096];
    // Without a usable folder from the parent, the child stays where it was started and treats
    // that as its scratch folder.
    if (getcwd(buffer, sizeof(buffer))) g_folder = buffer;
}

const std::string& ScratchFolder() { return g_folder; }

// The condition is tested at least once, even with a limit of 0, and the time is looked at only
// between tests, so a slow condition can overrun the limit.
bool Eventually(const std::function<bool()>& condition, int limitSeconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Ports handed to a program that binds them later lie below the ports the
// system hands out for port 0 (dev/free_port.py picks its SIP ports here too).
constexpr int kPickedLow = 16000;
// Exclusive for single ports and the lowest base for blocks, so the two kinds never overlap.
constexpr int kPickedHigh = 20000;

int EphemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
}

// The probe socket is closed again at once, so the answer holds only for this moment; the written
// leases cover the time until the real user binds.
bool Bindable(int port, int type) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

// Ports and blocks given out, written down with dev/free_port.py's in one
// file under a lock: a program binds its SIP port only once it has started,
// and an engine its RTP ports only when calls come, so what is given to one
// test stays free long after, and must not go to another test run at the
// same time.
constexpr double kLeaseSeconds = 900;

using Block = std::pair<int, int>;  // first port, count

std::string LeasesPath() {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-ports-given";
}

// Both ranges are half-open: ports 16000 to 16003 (count 4) clash with a block starting at 16003,
// but not with one at 16004.
bool Overlaps(int base, int count, const std::vector<Block>& given) {
    return std::any_of(given.begin(), given.end(), [&](const Block& block) {
        return base < block.first + block.second && block.first < base + count;
    });
}

// What pick (given the blocks written down) finds, count ports from it
// written down in turn; when every free one overlaps a write-down, the
// write-downs are not waited for. 0: none found.
int Lease(int count, const std::function<int(const std::vector<Block>&)>& pick) {
    // The lock is taken before the list is read and covers the pick and the rewrite, so two
    // processes do not choose from the same old list. Without the file or the lock a port is still
    // picked, just not recorded.
    const FakeFd leases(::open(LeasesPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!leases.Valid() || ::flock(leases.Get(), LOCK_EX) != 0) return pick({});
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string kept;
    std::vector<Block> given;
    // Opens the file a second time, which is harmless here: an flock belongs to the open file it
    // was taken on, so closing this other one does not drop it.
    std::istringstream lines(ReadFile(LeasesPath()));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        double when = 0;
        Block block;
        // A line that does not parse is left out of the rewritten file, as are the expired ones
        // below: an entry 899 seconds old stays, one of 900 goes.
        if (!(fields >> when >> block.first >> block.second)) continue;
        // Written rounded, or by a clock set back since: kept.
        if (now - when <= -60 || now - when >= kLeaseSeconds) continue;
        given.push_back(block);
        kept += line + "\n";
    }
    int base = pick(given);
    if (base == 0 && !given.empty()) base = pick({});
    if (base != 0) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "%.3f %d %d\n", now, base, count);
        kept += entry;
    }
    // Rewritten in place, not replaced by a new file, because processes waiting for the lock hold
    // this very file open. Emptying it first leaves no old tail behind a shorter list.
    if (::ftruncate(leases.Get(), 0) == 0) {
        const ssize_t written = ::pwrite(leases.Get(), kept.data(), kept.size(), 0);
        (void)written;
    }
    return base;
}

int PickPort(const std::vector<Block>& given) {
    // Stays below the system's own range but keeps at least one candidate: a range from 32768
    // gives 16000 to 19999, one from 10000 gives only 16000.
    const int high = std::max(kPickedLow + 1, std::min(kPickedHigh, EphemeralLow()));
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(kPickedLow, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(pick);
        if (Overlaps(port, 1, given)) continue;
        if (Bindable(port, SOCK_STREAM) && Bindable(port, SOCK_DGRAM)) return port;
    }
    return 0;
}

int PickBlock(int count, const std::vector<Block>& given) {
    const int low = kPickedHigh;  // above the picked single ports, as dev/free_port.py rtp
    // Taking off count keeps the whole block below the system's range, not just its first port.
    const int high = EphemeralLow() - count;
    if (high <= low) return 0;
    std::mt19937 pick(std::random_device{}());
    // Draws half the base and doubles it, so blocks start on an even port, as RTP with RTCP on the
    // next port expects. For count 10 and a range from 32768, bases run from 20000 to 32756, and
    // the last block ends at 32765.
    std::uniform_int_distribution<int> bases(low / 2, (high - 1) / 2);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = bases(pick) * 2;
        if (Overlaps(base, count, given)) continue;
        int free = 0;
        while (free < count && Bindable(base + free, SOCK_DGRAM)) ++free;
        if (free == count) return base;
    }
    return 0;
}

}  // namespace

int FreeUdpTcpPort() { return Lease(1, PickPort); }

int FreeUdpBlock(int count) {
    return Lease(count, [count](const std::vector<Block>& given) { return PickBlock(count, given); });
}

// Sends without blocking, whatever mode the descriptor is in, until limit bytes are out, the
// connection fails or the peer leaves no room for two seconds. The text must not be empty, or the
// batch would never fill.
void Flood(int fd, const std::string& text, size_t limit) {
    std::string batch;
    while (batch.size() < 65536) batch += text;
    // The limit is checked between sends, so the total can pass it by nearly one batch.
    for (size_t sent = 0; sent < limit;) {
        const ssize_t done = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0) {
            sent += static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, 2000) <= 0) return;
    }
}

size_t Count(const std::string& text, const std::string& piece) {
    // An empty piece is found everywhere without moving the search on, so the loop below would
    // never end.
    if (piece.empty()) return 0;
    size_t count = 0;
    // Goes on after the whole match, so matches do not overlap: "aa" is counted twice in "aaaa"
    // and once in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes over the descriptor and closes it. A read error ends the text just as the end of the data
// does, and on a pipe the call waits until every writer has closed.
std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

int OpenDescriptors(const std::string& path) {
    const std::filesystem::path wanted = std::filesystem::absolute(path);
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Compares names, not files: a path that goes through a symbolic link does not match, nor
        // does a deleted file, whose link text Linux extends with " (deleted)".
        if (std::filesystem::read_symlink(entry.path(), error) == wanted) ++open;
    }
    return open;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

StdoutCapture::StdoutCapture() {
    // Text printed earlier but still buffered has to reach the old stdout, or it would turn up in
    // the capture.
    fflush(stdout);
    m_path = g_folder.empty() ? "/tmp/vesk-stdout-capture.txt" : g_folder + "/.stdout-capture";
    m_saved = dup(STDOUT_FILENO);
    FILE* f = fopen(m_path.c_str(), "w");
    if (f) {
        dup2(fileno(f), STDOUT_FILENO);
        fclose(f);
    }
}

// Puts stdout back even when a test returns early without calling Take.
StdoutCapture::~StdoutCapture() { Take(); }

std::string StdoutCapture::Take() {
    if (m_done) return m_text;
    m_done = true;
    // Has to come before stdout is switched back, so that buffered text still lands in the capture
    // file.
    fflush(stdout);
    if (m_saved >= 0) {
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    m_text = ReadFile(m_path);
    unlink(m_path.c_str());
    return m_text;
}

}  // namespace vesk::test
