/*
 * Writes finished calls to an XML file and, if asked, a CSV file from one background thread, and
 * keeps the run's counters. Submit pushes a copy of the record on a lock-free list and bumps a
 * wake counter; the writer takes the whole list, restores its order, formats it and flushes the
 * files. Start opens the files before it creates the thread, and Stop joins the thread before it
 * closes them, so the writer needs no lock around them. Flush waits until the written total
 * reaches the submitted one.
 */
#include "CallResults.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "CallRecord.h"
#include "Globals.h"
#include "platform/Clock.h"

namespace {

// Has to be the last text in the XML file after each write, because Drain steps back over exactly
// this many bytes.
const char kClosing[] = "</brox-results>\n";

// A record on its way to the writer. Its texts are made by the writer:
// local time takes the C library's time-zone lock, which no worker should
// take for each call.
struct Pending {
    CallRecord record;
    Pending* next = nullptr;
};

// Pushed by any worker, taken whole by the writer.
std::atomic<Pending*> g_Queue{nullptr};
std::atomic<bool> g_bOn{false};
std::atomic<bool> g_bStopping{false};
// Bumped at each push: the writer sleeps on it while nothing is queued.
std::atomic<uint32_t> g_Wake{0};
std::atomic<uint64_t> g_nSubmitted{0};
// The run's counts (one relaxed increment each, no lock).
std::atomic<long> g_nPlaced{0};
std::atomic<long> g_nConnected{0};
// Indexed by the value of CallRecord::Result: done, failed, error.
std::atomic<long> g_nEnded[3] = {{0}, {0}, {0}};
std::atomic<uint64_t> g_nWritten{0};

// Start and Stop, one at a time; the files belong to the writer meanwhile.
std::mutex g_Control;
std::thread g_Writer;
FILE* g_pXml = nullptr;
FILE* g_pCsv = nullptr;

void DeleteAll(Pending* node) {
    while (node != nullptr) {
        Pending* next = node->next;
        delete node;
        node = next;
    }
}

// Writes what is queued, in the order it was pushed; the XML file ends with
// its closing tag again afterwards.
void Drain() {
    // The acquire pairs with the release in Submit, so the records' contents are visible here.
    // Taking the whole list at once means no single node is ever popped while others push.
    Pending* taken = g_Queue.exchange(nullptr, std::memory_order_acquire);
    if (taken == nullptr) return;
    Pending* ordered = nullptr;
    uint64_t count = 0;
    while (taken != nullptr) {
        Pending* next = taken->next;
        // The list comes newest first, so each node is moved to the front of a second list: C, B,
        // A becomes A, B, C.
        taken->next = ordered;
        ordered = taken;
        taken = next;
        ++count;
    }
    if (g_pXml != nullptr) {
        // Goes back to the start of the closing tag, leaving out the string's end byte; the new
        // records overwrite the tag and it is written again after them.
        fseek(g_pXml, -static_cast<long>(sizeof kClosing - 1), SEEK_END);
        for (Pending* node = ordered; node != nullptr; node = node->next) {
            fputs(CallResults::XmlRecord(node->record).c_str(), g_pXml);
        }
        fputs(kClosing, g_pXml);
        fflush(g_pXml);
    }
    if (g_pCsv != nullptr) {
        for (Pending* node = ordered; node != nullptr; node = node->next) {
            fputs(CallResults::CsvRecord(node->record).c_str(), g_pCsv);
        }
        fflush(g_pCsv);
    }
    DeleteAll(ordered);
    // Raised only after both files are flushed, so a thread that Flush releases finds its records
    // handed to the system.
    g_nWritten.fetch_add(count);
    g_nWritten.notify_all();
}

void WriterLoop() {
    pthread_setname_np(pthread_self(), "results");
    for (;;) {
        // Read before the drain: a push that comes after the list was taken changes g_Wake, and
        // the wait below then returns at once instead of sleeping through it.
        const uint32_t seen = g_Wake.load();
        Drain();
        if (g_bStopping.load()) break;
        g_Wake.wait(seen);
    }
    // Picks up records pushed between the last drain and the moment the stop flag was seen.
    Drain();
}

void Wake() {
    g_Wake.fetch_add(1);
    g_Wake.notify_one();
}

std::string Escaped(const std::string& text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that the bytes of UTF-8 letters (0x80 and up) do not count as below 0x20 and
    // turn into '?'.
    for (unsigned char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            default:
                // Control characters are not allowed in XML 1.0.
                out += c < 0x20 && c != '\t' ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

// A CSV field, quoted when it holds a separator, a quote, a line end or
// spaces at its ends.
std::string CsvField(const std::string& text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string SetupText(const CallRecord& record) {
    const int64_t micros = record.GetSetupMicros();
    if (micros < 0) return "";
    char text[32];
    // Seconds with three decimals: 1234567 microseconds give "1.235".
    snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1e6);
    return text;
}

// A moment of the call that may not have come ("" then).
std::string OptionalTime(int64_t wallMicros) { return wallMicros != 0 ? CallResults::TimeText(wallMicros) : ""; }

bool MakeFolder(const std::string& folder) {
    if (folder.empty() || folder == ".") return true;
    std::string partial;
    for (size_t at = 0; at != std::string::npos;) {
        // Makes each level in turn: for "a/b/c" it tries "a", "a/b" and "a/b/c". The search starts
        // one past the last slash, so the leading slash of an absolute path is not taken as a
        // level of its own.
        const size_t slash = folder.find('/', at + 1);
        partial = folder.substr(0, slash);
        // A level that exists already is no failure; on any other error errno is left for the
        // caller's message.
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        at = slash;
    }
    return true;
}

FILE* OpenOrSay(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) printf("Unable to write the results file '%s': %s\n", path.c_str(), strerror(errno));
    return file;
}

}  // namespace

bool CallResults::Start(const std::string& folder, const std::string& csvPath) {
    // Ends an earlier run first. It has to come before the lock, since Stop takes the same mutex
    // and that cannot be locked twice by one thread.
    Stop();
    std::lock_guard<std::mutex> hold(g_Control);
    const std::string base = folder.empty() ? std::string(".") : folder;
    if (!MakeFolder(base)) {
        printf("Unable to make the results folder '%s': %s\n", base.c_str(), strerror(errno));
        return false;
    }
    FILE* xml = OpenOrSay(base + "/" + kXmlName);
    if (xml == nullptr) return false;
    FILE* csv = nullptr;
    // The CSV file is opened only when a path was given; if that fails, the XML file is closed
    // again and no run starts.
    if (!csvPath.empty() && (csv = OpenOrSay(csvPath)) == nullptr) {
        fclose(xml);
        return false;
    }
    const std::string instance = g_pGlobals != nullptr ? g_pGlobals->GetInstanceName() : std::string();
    // The closing tag is written at once, so the file is complete even with no calls and the first
    // Drain has a tag to step back over.
    fprintf(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<brox-results instance=\"%s\" started=\"%s\">\n%s",
            Escaped(instance, true).c_str(), TimeText(tarn::plat::Clock::WallMicros()).c_str(), kClosing);
    fflush(xml);
    if (csv != nullptr) {
        fputs(CsvHeader(), csv);
        fflush(csv);
    }
    // Records of an earlier run that came after its end are not this run's.
    DeleteAll(g_Queue.exchange(nullptr));
    // Set before the thread is created, which makes them visible to the writer without atomics.
    g_pXml = xml;
    g_pCsv = csv;
    g_bStopping = false;
    g_bOn = true;
    g_Writer = std::thread(WriterLoop);
    return true;
}

bool CallResults::StartFromEnvironment() {
    const char* value = getenv("VESK_RESULTS");
    if (value == nullptr || *value == '\0') return true;
    const std::string path = value;
    // More than four characters are needed, so a plain ".csv" is taken as a folder name.
    const bool csv = path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
    if (!csv) return Start(path, "");
    const size_t slash = path.rfind('/');
    // The XML file goes beside the CSV file: "out/run.csv" gives the folder "out", "run.csv" gives
    // "." and "/run.csv" gives "/".
    return Start(slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash), path);
}

void CallResults::Stop() {
    std::lock_guard<std::mutex> hold(g_Control);
    // No writer is running, so a second Stop, or one before any Start, does nothing.
    if (!g_Writer.joinable()) return;
    g_bOn = false;
    // Set before the wake, so the writer finds the flag when it comes out of its wait.
    g_bStopping = true;
    Wake();
    g_Writer.join();
    if (g_pXml != nullptr) fclose(g_pXml);
    if (g_pCsv != nullptr) fclose(g_pCsv);
    g_pXml = nullptr;
    g_pCsv = nullptr;
}

bool CallResults::IsOn() { return g_bOn.load(); }

void CallResults::Submit(const CallRecord& record) {
    if (!g_bOn.load()) return;
    auto* node = new Pending{record, nullptr};
    node->next = g_Queue.load(std::memory_order_relaxed);
    // A failed exchange puts the current head into node->next, so the retry needs no work in the
    // loop's body.
    while (!g_Queue.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    g_nSubmitted.fetch_add(1);
    Wake();
}

void CallResults::Flush() {
    // The target is fixed on entry, so records submitted during the wait do not prolong it.
    const uint64_t target = g_nSubmitted.load();
    for (uint64_t written = g_nWritten.load(); written < target && IsOn(); written = g_nWritten.load()) {
        g_nWritten.wait(written);
    }
}

void CallResults::CountPlaced() { g_nPlaced.fetch_add(1, std::memory_order_relaxed); }
void CallResults::CountConnected() { g_nConnected.fetch_add(1, std::memory_order_relaxed); }
void CallResults::CountEnded(int result) {
    if (result >= 0 && result < 3) g_nEnded[result].fetch_add(1, std::memory_order_relaxed);
}

std::string CallResults::ProgressLine() {
    const long done = g_nEnded[static_cast<int>(CallRecord::Result::Done)].load();
    const long failed = g_nEnded[static_cast<int>(CallRecord::Result::Failed)].load();
    const long error = g_nEnded[static_cast<int>(CallRecord::Result::Error)].load();
    const long placed = g_nPlaced.load();
    char line[160];
    // Active is what was placed and has not ended: 10 placed with 6 done, 1 failed and 1 error
    // gives 2. The counters are read one by one while workers change them, so the difference is
    // kept from going below 0.
    snprintf(line, sizeof line, "progress placed %ld connected %ld done %ld failed %ld error %ld active %ld", placed,
             g_nConnected.load(), done, failed, error, std::max(placed - done - failed - error, 0L));
    return line;
}

void CallResults::PrintProgress() {
    // Seconds between lines, read from the environment once. Unset, zero, negative or non-numeric
    // text turns the lines off.
    static const long every = [] {
        const char* value = getenv("VESK_PROGRESS");
        return value != nullptr ? atol(value) : 0L;
    }();
    if (every <= 0) return;
    static int64_t next = 0;
    const int64_t now = tarn::plat::Clock::MonoMillis();
    // next begins at 0, so the first call prints; later calls return until the interval has
    // passed.
    if (now < next) return;
    next = now + every * 1000;
    printf("%s\n", ProgressLine().c_str());
    fflush(stdout);
}

std::string CallResults::XmlRecord(const CallRecord& record) {
    const CallRecord::Result result = record.GetResult();
    std::string text = "  <call channel=\"" + std::to_string(record.GetChannel()) + "\" number=\"" +
                       std::to_string(record.GetCall()) + "\" start=\"" + TimeText(record.GetStartMicros()) +
                       "\" end=\"" + TimeText(record.GetEndMicros()) + "\" invite=\"" +
                       OptionalTime(record.GetSetupStartMicros()) + "\" answer=\"" +
                       OptionalTime(record.GetAnswerMicros()) + "\" setup=\"" + SetupText(record) +
                       "\" result=\"" + CallRecord::ResultName(result) + "\" cause=\"" +
                       Escaped(record.GetCause(), true) + "\"";
    // A call without output becomes a single self-closed element.
    if (record.GetOutput().empty()) return text + "/>\n";
    text += ">\n";
    for (const std::string& line : record.GetOutput()) text += "    <output>" + Escaped(line, false) + "</output>\n";
    return text + "  </call>\n";
}

std::string CallResults::CsvRecord(const CallRecord& record) {
    std::string output;
    // The lines share one field: "a" and "b" become "a | b".
    for (const std::string& line : record.GetOutput()) output += (output.empty() ? "" : " | ") + line;
    // Only the cause and the output can hold free text, so only these two go through CsvField. The
    // order of the fields has to match CsvHeader.
    return std::to_string(record.GetChannel()) + "," + std::to_string(record.GetCall()) + "," +
           TimeText(record.GetStartMicros()) + "," + TimeText(record.GetEndMicros()) + "," +
           OptionalTime(record.GetSetupStartMicros()) + "," + OptionalTime(record.GetAnswerMicros()) + "," +
           SetupText(record) + "," +
           CallRecord::ResultName(record.GetResult()) + "," + CsvField(record.GetCause()) + "," + CsvField(output) +
           "\n";
}

const char* CallResults::CsvHeader() { return "channel,call,start,end,invite,answer,setup,result,cause,output\n"; }

std::string CallResults::TimeText(int64_t wallMicros) {
    const time_t seconds = static_cast<time_t>(wallMicros / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    char date[40];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    // The milliseconds are cut, not rounded: 1500999 microseconds give second 1 and ".500". The
    // zone offset follows directly, as in "+0100".
    snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>((wallMicros / 1000) % 1000), zone);
    return text;
}
