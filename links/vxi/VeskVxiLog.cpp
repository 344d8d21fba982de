/*
 * Routes the interpreter's logging calls into a VeskLog. The constructor fills the interface's
 * function table with static entries and settles whether the log is borrowed or owned; each
 * logging entry then finds its object again from the self pointer. Errors and diagnostics share
 * one writer each, while events and page content are written in their own entries, and wide text
 * is narrowed on the way. Content calls also act on the session, when there is one. Every logging
 * entry reports success, even for a message it drops, so logging trouble does not reach the
 * interpreter.
 */
#include "VeskVxiLog.h"

#include <cwchar>
#include <mutex>
#include <vector>

#include "ClassGlobals.h"
#include "TarnUtils.h"
#include "TarnXercesHelper.h"
#include "VeskLog.h"
#include "VxiSession.h"

namespace {

// Room for one formatted message in wide characters, closing null included: 1989 characters fit,
// while a longer message makes Format fail and is dropped whole, not cut.
constexpr int kFormatChars = 1990;
constexpr int kVEventNumber = 10011;
constexpr int kEventVectorNumber = 10014;
constexpr int kEventLineNumber = 10015;
constexpr int kContentOpenNumber = 10017;
constexpr int kContentCloseNumber = 10019;
constexpr int kContentWriteNumber = 10021;

// Valid only when self is the base part of a VeskVxiLog. The entries test self for null before
// they use the result.
VeskVxiLog* Self(VXIlogInterface* self) { return static_cast<VeskVxiLog*>(self); }

// A missing class object and a missing setting both read as empty text, so callers can compare the
// result directly. The null test matters because std::string must not be built from a null
// pointer.
std::string ConfigValue(const std::string& service, const char* section, const char* key) {
    if (g_class == nullptr) return "";
    const char* value = service.empty() ? g_class->GetConfig()->GetConfig(section, key)
                                        : g_class->GetConfig()->GetConfig(service, section, key);
    return value != nullptr ? value : "";
}

// A null module, subtag or type prints as nothing, so the rest of the line is still written.
std::string Narrow(const VXIchar* text) { return text != nullptr ? TarnUtils::w2t(text) : std::string(); }

// The Debug settings of Error, VError and EventVector: each read once.
struct DebugFlags {
    // Slot i of once guards slot i of value: 0 for Error, 1 for VError, 2 for EventVector.
    std::once_flag once[3];
    bool value[3] = {false, false, false};
};
// One set serves every VeskVxiLog in the process; it is built on first use.
DebugFlags& Flags() {
    static DebugFlags flags;
    return flags;
}

}  // namespace

// The table must be complete before the interface is handed out, as calls come in through these
// pointers. A log passed in is kept as a raw pointer and must outlive this object; m_pOwnLog stays
// empty then, so the destructor leaves the borrowed log alone.
VeskVxiLog::VeskVxiLog(const std::string& name, VeskLog* log, const std::string& service, VxiSession* session)
    : TarnCounter("VeskVxiLog"), m_pLog(log), m_sService(service), m_pSession(session) {
    GetVersion = &VeskGetVersion;
    GetImplementationName = &VeskGetImplementationName;
    Error = &VeskError;
    VError = &VeskVError;
    Diagnostic = &VeskDiagnostic;
    VDiagnostic = &VeskVDiagnostic;
    DiagnosticIsEnabled = &VeskDiagnosticIsEnabled;
    Event = &VeskEvent;
    VEvent = &VeskVEvent;
    EventVector = &VeskEventVector;
    ContentOpen = &VeskContentOpen;
    ContentClose = &VeskContentClose;
    ContentWrite = &VeskContentWrite;
    if (m_pLog != nullptr) {
        m_pLog->log(0, nullptr, "Reused vesk vxi log\n");
        return;
    }
    m_pOwnLog = std::make_unique<VeskLog>(0, name + "-swlog", g_class != nullptr ? g_class->GetConfig() : nullptr);
    m_pLog = m_pOwnLog.get();
    m_pLog->log(0, nullptr, "Opened vesk vxi log\n");
}

// Defined here and not in the header because destroying m_pOwnLog needs the full VeskLog type,
// which the header only declares.
VeskVxiLog::~VeskVxiLog() = default;

VXIint32 VeskVxiLog::VeskGetVersion() { return 0x10001; }

const VXIchar* VeskVxiLog::VeskGetImplementationName() { return L"Korvane/VESK"; }

// Formats from a copy of args, so the caller's list is not consumed and the caller still ends it.
// A null format, a conversion error or a text too long for the buffer gives false and leaves out
// unchanged.
bool VeskVxiLog::Format(const VXIchar* format, va_list args, std::string& out) {
    if (format == nullptr) return false;
    std::vector<VXIchar> buffer(kFormatChars);
    va_list copy;
    va_copy(copy, args);
    const int written = vswprintf(buffer.data(), buffer.size(), format, copy);
    va_end(copy);
    if (written < 0) return false;
    out = TarnUtils::w2t(std::wstring(buffer.data(), static_cast<size_t>(written)));
    return true;
}

// The first call for an index reads the setting with its own log's service; later calls, from
// other logs too, get that stored answer, so a changed setting has no effect until a restart.
// call_once also makes the stored value visible to other threads.
bool VeskVxiLog::Debug(int which) {
    DebugFlags& flags = Flags();
    std::call_once(flags.once[which], [&] {
        flags.value[which] = TarnUtils::ToLower(ConfigValue(m_sService, "Service", "Debug")) == "true";
    });
    return flags.value[which];
}

// Has no ShouldLog test of its own: the text is formatted first, then the level marker is chosen
// from the settings.
void VeskVxiLog::WriteError(const char* kind, const VXIchar* module, VXIunsigned id, const VXIchar* format,
                            va_list args) {
    std::string text;
    if (!Format(format, args, text)) return;
    // LogVxiErrors is looked up on each error, unlike the stored Debug flags, and Debug is asked
    // only when it is not "true". The second character of kind picks the flag: "-VERR-" has a 'V'
    // there and uses slot 1, "-ERR-" has an 'E' and uses slot 0.
    const bool loud = TarnUtils::ToLower(ConfigValue(m_sService, "Service", "LogVxiErrors")) == "true" ||
                      Debug(kind[1] == 'V' ? 1 : 0);
    // The marker leads the line's own format: the log reads the line's
    // level from it ('!' a warning, a blank information).
    const int number = static_cast<int>(id);
    if (loud) {
        m_pLog->log(number, m_pSession, "!%s%s %s\n", kind, Narrow(module).c_str(), text.c_str());
    } else {
        m_pLog->log(number, m_pSession, " %s%s %s\n", kind, Narrow(module).c_str(), text.c_str());
    }
}

void VeskVxiLog::WriteDiagnostic(const char* kind, VXIunsigned tag, const VXIchar* subtag, const VXIchar* format,
                                 va_list args) {
    // Tested before formatting, so a muted diagnostic costs no buffer and no conversion.
    if (!m_pLog->ShouldLog(static_cast<int>(tag), LOG_INFO)) return;
    std::string text;
    if (!Format(format, args, text)) return;
    m_pLog->log(static_cast<int>(tag), m_pSession, "%s%s %s", kind, Narrow(subtag).c_str(), text.c_str());
}

VXIlogResult VeskVxiLog::VeskError(VXIlogInterface* self, const VXIchar* module, VXIunsigned id,
                                   const VXIchar* format, ...) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    va_list args;
    va_start(args, format);
    Self(self)->WriteError("-ERR-", module, id, format, args);
    va_end(args);
    return VXIlog_RESULT_SUCCESS;
}

VXIlogResult VeskVxiLog::VeskVError(VXIlogInterface* self, const VXIchar* module, VXIunsigned id,
                                    const VXIchar* format, va_list args) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    Self(self)->WriteError("-VERR-", module, id, format, args);
    return VXIlog_RESULT_SUCCESS;
}

VXIlogResult VeskVxiLog::VeskDiagnostic(VXIlogInterface* self, VXIunsigned tag, const VXIchar* subtag,
                                        const VXIchar* format, ...) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    va_list args;
    va_start(args, format);
    Self(self)->WriteDiagnostic("-DIAG-", tag, subtag, format, args);
    va_end(args);
    return VXIlog_RESULT_SUCCESS;
}

VXIlogResult VeskVxiLog::VeskVDiagnostic(VXIlogInterface* self, VXIunsigned tag, const VXIchar* subtag,
                                         const VXIchar* format, va_list args) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    Self(self)->WriteDiagnostic("-VDIAG-", tag, subtag, format, args);
    return VXIlog_RESULT_SUCCESS;
}

// Answers yes for every tag, because the real filtering by tag happens in WriteDiagnostic.
VXIbool VeskVxiLog::VeskDiagnosticIsEnabled(VXIlogInterface*, VXIunsigned) { return 1; }

VXIlogResult VeskVxiLog::VeskEvent(VXIlogInterface* self, VXIunsigned id, const VXIchar* format, ...) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    if (!log->m_pLog->ShouldLog(static_cast<int>(id), LOG_INFO)) return VXIlog_RESULT_SUCCESS;
    va_list args;
    va_start(args, format);
    std::string text;
    const bool ok = Format(format, args, text);
    // The list is ended before the outcome is looked at, so a failed format ends it too.
    va_end(args);
    if (ok) log->m_pLog->log(static_cast<int>(id), log->m_pSession, "-EVNT-%s", text.c_str());
    return VXIlog_RESULT_SUCCESS;
}

// The caller's id is ignored: both the level test and the line use kVEventNumber.
VXIlogResult VeskVxiLog::VeskVEvent(VXIlogInterface* self, VXIunsigned, const VXIchar* format, va_list args) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    if (!log->m_pLog->ShouldLog(kVEventNumber, LOG_INFO)) return VXIlog_RESULT_SUCCESS;
    std::string text;
    if (Format(format, args, text)) log->m_pLog->log(kVEventNumber, log->m_pSession, "%s", text.c_str());
    return VXIlog_RESULT_SUCCESS;
}

// The caller's id decides whether anything is written, but the two lines go out under fixed
// numbers and carry the id in their text.
VXIlogResult VeskVxiLog::VeskEventVector(VXIlogInterface* self, VXIunsigned id, const VXIVector* keys,
                                         const VXIVector* values) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    if (!log->m_pLog->ShouldLog(static_cast<int>(id), LOG_INFO)) return VXIlog_RESULT_SUCCESS;
    log->m_pLog->log(kEventVectorNumber, log->m_pSession, "Event Vector %d", static_cast<int>(id));
    std::string pairs;
    const VXIunsigned count = keys != nullptr ? VXIVectorLength(keys) : 0;
    for (VXIunsigned i = 0; i < count; ++i) {
        // Keys and values are paired by index and each is followed by a blank: keys a, b with
        // values 1, 2 give "a 1 b 2 ". Without a values vector the key is followed by two blanks.
        pairs += VxiSession::GetVxiValue(VXIVectorGetElement(keys, i), true) + " " +
                 (values != nullptr ? VxiSession::GetVxiValue(VXIVectorGetElement(values, i), true) : "") + " ";
    }
    if (log->Debug(2)) {
        log->m_pLog->log(kEventLineNumber, log->m_pSession, "!Event %d, %s\n", static_cast<int>(id), pairs.c_str());
    } else {
        log->m_pLog->log(kEventLineNumber, log->m_pSession, "Event %d, %s\n", static_cast<int>(id), pairs.c_str());
    }
    return VXIlog_RESULT_SUCCESS;
}

// Gives the caller a new key and value string; this log keeps no pointer to either.
VXIlogResult VeskVxiLog::VeskContentOpen(VXIlogInterface* self, const VXIchar* module, const VXIchar* type,
                                         VXIString** key, VXIString** value, VXIlogStream** stream) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    if (key != nullptr) *key = VXIStringCreate(L"LogKey ");
    if (value != nullptr) *value = VXIStringCreate(L"LogValue ");
    // The stream is only a token: every write goes to this log.
    if (stream != nullptr) *stream = reinterpret_cast<VXIlogStream*>(log);
    // Opening an XML document is taken as the start of a new page, and the session is told whether
    // or not the open itself gets logged.
    if (type != nullptr && wcscmp(type, L"text/xml") == 0 && log->m_pSession != nullptr) {
        log->m_pSession->log(10017, "New page - sending event\n");
        log->m_pSession->Talk().HandleSessionEvent(1);
    }
    if (log->m_pLog->ShouldLog(kContentOpenNumber, LOG_INFO)) {
        log->m_pLog->log(kContentOpenNumber, log->m_pSession, "Content open, name '%s', type '%s'",
                         Narrow(module).c_str(), Narrow(type).c_str());
    }
    return VXIlog_RESULT_SUCCESS;
}

// Only clears the caller's pointer. The token is this log itself, so nothing may be freed through
// it.
VXIlogResult VeskVxiLog::VeskContentClose(VXIlogInterface* self, VXIlogStream** stream) {
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    if (stream != nullptr) *stream = nullptr;
    log->m_pLog->log(kContentCloseNumber, log->m_pSession, "Content close");
    return VXIlog_RESULT_SUCCESS;
}

// The full length is reported as written before any other test, so the caller sees its bytes as
// consumed even when nothing is logged.
VXIlogResult VeskVxiLog::VeskContentWrite(VXIlogInterface* self, const VXIbyte* buffer, VXIulong length,
                                          VXIulong* written, VXIlogStream*) {
    if (written != nullptr) *written = length;
    if (self == nullptr) return VXIlog_RESULT_SUCCESS;
    VeskVxiLog* log = Self(self);
    // Comes before the level test, so page content counts as session activity with content logging
    // switched off too.
    if (log->m_pSession != nullptr) log->m_pSession->SetLastActivityTime();
    if (buffer == nullptr || !log->m_pLog->ShouldLog(kContentWriteNumber, LOG_INFO)) return VXIlog_RESULT_SUCCESS;
    log->m_pLog->log(kContentWriteNumber, log->m_pSession, "Content write");
    const std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    size_t start = 0;
    // Logs one entry per line: "a\n\nb" gives "a", an empty entry and "b", while "a\n" gives just
    // "a", since start then equals the size and the loop ends.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        log->m_pLog->log(kContentWriteNumber, log->m_pSession, "%s", line.c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return VXIlog_RESULT_SUCCESS;
}
