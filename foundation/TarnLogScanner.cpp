/*
 * Logging threads copy finished lines into a fixed ring of equal slots, and one thread wakes, cuts
 * each line into time, session, source, number and text, and calls the listener with them.
 * m_ScanMutex is held for a whole pass and taken before m_RingMutex, which is held only to copy a
 * slot or move an index, so writers do not wait for the listener. The listener has to be set
 * before lines arrive: without one a pass still empties the ring and its lines are lost.
 */
#include "TarnLogScanner.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

#include "TarnLog.h"
#include "TarnLogListener.h"
#include "platform/Clock.h"

namespace {

// Lines x length of the ring.
constexpr const char* kDimensions = "192x1024";
constexpr unsigned kDefaultDimension = 1024;
constexpr unsigned kMinDimension = 100;
constexpr unsigned kMaxDimension = 10000;

// Where the parts of a line written by TarnLog begin:
// "MM/DD HH:MM:SS.mmm -X-message".
constexpr size_t kTimeLength = 18;
constexpr size_t kMessageStart = 22;
// The number's ':' must follow within this many characters of the message.
constexpr size_t kMaxColonOffset = 7;
constexpr size_t kMinSession = 10;
constexpr size_t kMaxSession = 49;

unsigned ReadDimension(const std::string& text) {
    // Nine digits stay below 2^32, so value cannot wrap. The 0 returned for anything but a plain
    // number lies below kMinDimension, so the caller's range check refuses it too.
    if (text.empty() || text.size() > 9) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Gives the current local time in the 18-character form that starts each log line, so the
// scanner's own reports look the same to the listener.
std::string NowText() {
    const int64_t micros = tarn::plat::Clock::WallMicros();
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    snprintf(text, sizeof(text), "%02d/%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, static_cast<int>((micros / 1000) % 1000));
    return text;
}

}  // namespace

TarnLogScanner::TarnLogScanner(const std::string& name) : TarnThread(name, nullptr, nullptr) {
    unsigned lines = kDefaultDimension;
    unsigned length = kDefaultDimension;
    ParseDimensions(kDimensions, lines, length);
    m_nLines = lines;
    m_nLength = length;
    // The nothrow form leaves m_pRing null when memory is short; appends and scans then return at
    // once and the process runs on without listening. At 192x1024 the area takes 196608 bytes.
    m_pRing.reset(new (std::nothrow) char[static_cast<size_t>(lines) * length]());
    if (!m_pRing) {
        printf("ERROR: Unable to allocate log area of %dx%d, no log listening done\n", static_cast<int>(lines),
               static_cast<int>(length));
        fflush(stdout);
    }
}

TarnLogScanner::~TarnLogScanner() {
    // The loop reads the ring and the latch: it ends before they go.
    if (IsRunning()) StopAndWait();
}

// Without exactly one 'x' both values fall back to 1024; otherwise each half is judged alone.
// "192x50" gives 192 lines of length 1024 and returns false, because 50 is below the minimum.
bool TarnLogScanner::ParseDimensions(const std::string& text, unsigned& lines, unsigned& length) {
    lines = kDefaultDimension;
    length = kDefaultDimension;
    const size_t x = text.find('x');
    if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) {
        printf("Log area dimensions are not spcified correctly, 1024x1024 assumed\n");
        fflush(stdout);
        return false;
    }
    bool clean = true;
    const unsigned readLines = ReadDimension(text.substr(0, x));
    const unsigned readLength = ReadDimension(text.substr(x + 1));
    if (readLines < kMinDimension || readLines > kMaxDimension) {
        printf("Wrong number of lines in log area, %d assumed\n", static_cast<int>(kDefaultDimension));
        clean = false;
    } else {
        lines = readLines;
    }
    if (readLength < kMinDimension || readLength > kMaxDimension) {
        printf("Wrong length of the line in log area, %d assumed\n", static_cast<int>(kDefaultDimension));
        clean = false;
    } else {
        length = readLength;
    }
    if (!clean) fflush(stdout);
    return clean;
}

void TarnLogScanner::AppendToLogArea(const char* line) {
    if (!m_pRing || !line) return;
    {
        std::lock_guard<std::mutex> guard(m_RingMutex);
        const unsigned write = m_nWrite.load();
        const unsigned next = write + 1 >= m_nLines ? 0 : write + 1;
        // One slot always stays empty, so that equal indices can only mean an empty ring: 192
        // slots hold at most 191 waiting lines.
        if (next == m_nRead) {
            ++m_nDropped;  // the slot ahead still waits for the scanner
        } else {
            char* slot = m_pRing.get() + static_cast<size_t>(write) * m_nLength;
            // Longer lines are cut to leave room for the terminator, at 1023 characters with a
            // slot of 1024.
            const size_t length = strnlen(line, m_nLength - 1);
            memcpy(slot, line, length);
            slot[length] = '\0';
            m_nWrite = next;
        }
    }
    m_RingLatch.PulseEvent(nullptr, 0);
}

CRV TarnLogScanner::MainLoop() {
    DropPriority();
    while (!IsStopRequested()) {
        MainLoopHook();
        // The result is not looked at: a scan follows however the wait ended, and an empty ring
        // costs little.
        m_RingLatch.WaitEvent(100, nullptr, true);
        // Re-armed before the scan: a line appended from here on pulses a
        // latch that the next wait sees, so no wake-up is lost.
        m_RingLatch.CleanEvent(10);
        ScanRing();
    }
    // Lines appended after the last pass but before the stop still reach the listener.
    ScanRing();
    return 0;
}

unsigned TarnLogScanner::ScanRing() {
    if (!m_pRing) return 0;
    std::lock_guard<std::mutex> scan(m_ScanMutex);
    unsigned read = 0, write = 0, dropped = 0;
    {
        std::lock_guard<std::mutex> guard(m_RingMutex);
        read = m_nRead;
        write = m_nWrite.load();
        dropped = m_nDropped;
        m_nDropped = 0;
    }
    // The slots from read up to write are not touched by writers until the
    // read index moves past them.
    unsigned taken = 0;
    if (read <= write) {
        ProcessLines(read, write);
        taken = write - read;
    } else {
        // The waiting lines wrap around the end. With 192 slots, read 190 and write 3, slots 190
        // and 191 go first, then 0 to 2, which keeps their order and makes taken 5.
        ProcessLines(read, m_nLines);
        ProcessLines(0, write);
        taken = m_nLines - read + write;
    }
    {
        std::lock_guard<std::mutex> guard(m_RingMutex);
        // Frees the slots only after the listener has had all their lines. Moving the index
        // earlier would let writers overwrite lines not yet copied out; a slow listener therefore
        // costs dropped lines.
        m_nRead = write;
    }
    if (dropped > 0) {
        char text[96];
        snprintf(text, sizeof(text), "Log listener missed %u lines", dropped);
        if (m_pListener) m_pListener->Line(NowText().c_str(), "", "vesk", 0, true, text);
        if (m_pLog) m_pLog->log(LOG_WARNING, "%s\n", text);
    }
    return taken;
}

void TarnLogScanner::ProcessLines(unsigned first, unsigned end) {
    if (!m_pRing) return;
    if (end > m_nLines) end = m_nLines;
    std::vector<char> copy(m_nLength);
    for (unsigned slot = first; slot < end; ++slot) {
        {
            // The lock covers just the copy, so that the listener, called below from the private
            // copy, does not hold up logging threads.
            std::lock_guard<std::mutex> guard(m_RingMutex);
            memcpy(copy.data(), m_pRing.get() + static_cast<size_t>(slot) * m_nLength, m_nLength);
        }
        copy[m_nLength - 1] = '\0';
        ProcessLine(copy.data());
    }
}

void TarnLogScanner::ProcessLine(const char* raw) {
    if (!raw || !m_pListener) return;
    std::string line(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() <= kMessageStart) return;

    const std::string time = line.substr(0, kTimeLength);
    const std::string_view message(line.c_str() + kMessageStart, line.size() - kMessageStart);

    // The message must open with a non-zero number and a ':' close behind it.
    size_t digits = 0;
    long n = 0;
    // Stops after eight digits, which keeps n small enough for the int below. A number of eight
    // digits is refused anyway, as its ':' would sit at offset 8 or later.
    while (digits < message.size() && digits <= kMaxColonOffset && isdigit(static_cast<unsigned char>(message[digits]))) {
        n = n * 10 + (message[digits] - '0');
        ++digits;
    }
    if (digits == 0 || n == 0) return;
    const size_t colon = message.find(':');
    if (colon == std::string_view::npos || colon > kMaxColonOffset) return;

    // The session: from behind the line's second '-' up to the first blank
    // after the message's third character.
    std::string session;
    size_t sessionEnd = std::string::npos;
    const size_t firstDash = line.find('-');
    const size_t secondDash = firstDash == std::string::npos ? std::string::npos : line.find('-', firstDash + 1);
    const size_t blank = message.size() > 3 ? line.find(' ', kMessageStart + 3) : std::string::npos;
    if (secondDash != std::string::npos && blank != std::string::npos && blank > secondDash) {
        session = line.substr(secondDash + 1, blank - secondDash - 1);
        sessionEnd = blank;
    }
    // Anything that is not 10 to 49 characters long with an '@' counts as ordinary text. In "01/02
    // 10:20:30.456 -E-101005:! disk" the candidate is "101005:!", too short, so the session is
    // empty and the text starts behind the colon.
    const bool keep = session.size() >= kMinSession && session.size() <= kMaxSession &&
                      session.find('@') != std::string::npos;
    if (!keep) session.clear();

    const char* text = session.empty() ? message.data() + colon + 1 : line.c_str() + sessionEnd;
    bool isError = false;
    // The '!' marks an error and is cut off, directly at the start or behind one blank; a kept
    // session leaves text starting at that blank. Reading text[1] is sound because text[0] is then
    // not the terminator.
    if (text[0] == '!') {
        text += 1;
        isError = true;
    } else if (text[0] == ' ' && text[1] == '!') {
        text += 2;
        isError = true;
    }

    const char* source = "vesk";
    int number = static_cast<int>(n);
    // The number's range picks the source, and the listener gets the number reduced by the range's
    // base: 101005 becomes swi.SBcache 1005. The last branch catches what the three ranges leave
    // over 100000, so 100250 becomes swi.VXI 250; numbers up to 100000 stay unchanged under
    // "vesk".
    if (n >= 101001 && n <= 101999) {
        source = "swi.SBcache";
        number = static_cast<int>(n - 100000);
    } else if (n >= 103001 && n <= 103999) {
        source = "swi.SBinet";
        number = static_cast<int>(n - 102000);
    } else if (n >= 102001 && n <= 102999) {
        source = "swi.SBjsi";
        number = static_cast<int>(n - 102000);
    } else if (n > 100000) {
        source = "swi.VXI";
        number = static_cast<int>(n - 100000);
    }
    m_pListener->Line(time.c_str(), session.c_str(), source, number, isError, text);
}
