// The per-call results file: one record for every call that ended while it
// is on ("set XMLStats On", or VESK_RESULTS at load). Records go to
// brox-results.xml, and to a CSV file when one is named, as each call ends:
// a channel hands its record over without a lock, and one writer thread
// writes and flushes it. The XML file ends with its closing tag after every
// write (the next record goes over it), so a run stopped at any moment,
// even killed, leaves a well-formed file.
#pragma once

#include <cstdint>
#include <string>

#include "BroxTypes.h"

class CallRecord;

class BROX_API CallResults {
public:
    static constexpr const char* kXmlName = "brox-results.xml";

    // Starts writing (an earlier start is stopped first): folder/brox-results.xml
    // (the folder made when missing), and csvPath when not empty. Earlier
    // files of those names are replaced. False, with a line on the console,
    // when a file cannot be opened; nothing is written then.
    static bool Start(const std::string& folder, const std::string& csvPath);
    // VESK_RESULTS at load: a path that ends in ".csv" names the CSV file
    // (brox-results.xml goes beside it), any other path the folder. True
    // when the variable is not set.
    static bool StartFromEnvironment();
    // Writes what is queued and closes the files whole. Nothing when off.
    static void Stop();
    static bool IsOn();
    // Queues the record of an ended call (any thread; no lock).
    static void Submit(const CallRecord& record);
    // Blocks until every record submitted so far is written (tests).
    static void Flush();

    // Counts of the run (whether or not the file is on): calls placed (set
    // up, or offered and answered), connected, and ended with a record.
    static void CountPlaced();
    static void CountConnected();
    static void CountEnded(int result);  // a CallRecord::Result
    // "progress placed P connected C done D failed F error E active A".
    static std::string ProgressLine();
    // On the main thread's loop: prints the progress line every
    // VESK_PROGRESS seconds (nothing when it is not set).
    static void PrintProgress();

    // The texts of one record.
    static std::string XmlRecord(const CallRecord& record);
    static std::string CsvRecord(const CallRecord& record);
    static const char* CsvHeader();
    // "2024-05-01T12:01:05.123+0200": local time with milliseconds.
    static std::string TimeText(int64_t wallMicros);
};
