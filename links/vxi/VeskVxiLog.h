// The log interface the link gives the interpreter libraries: their
// errors, diagnostics, events and the content of every page land in a
// VeskLog with the libraries' own message numbers. A session's log writes
// to the session's file (and marks the session active); the fetch pool
// makes one per thread over a log of its own.
#pragma once

#include <memory>
#include <string>

#include "ClassSession.h"
#include "TarnCounter.h"
#include "VXIlog.h"

class VeskLog;
class VxiSession;

class CHANBRIDGE_API VeskVxiLog : public VXIlogInterface, public TarnCounter {
public:
    // With a log, writes to it; without, makes one named name + "-swlog"
    // (the Log section's level, flush and file count). service names the
    // Service section of the Debug and LogVxiErrors settings.
    VeskVxiLog(const std::string& name, VeskLog* log, const std::string& service, VxiSession* session = nullptr);
    ~VeskVxiLog() override;

    std::string GetAsString() override { return "VeskVxiLog"; }
    VeskLog* GetVeskLog() const { return m_pLog; }
    VxiSession* GetSession() const { return m_pSession; }
    void SetSession(VxiSession* session) { m_pSession = session; }

    // The interface's own table entries.
    static VXIint32 VeskGetVersion();
    static const VXIchar* VeskGetImplementationName();
    static VXIlogResult VeskError(VXIlogInterface* self, const VXIchar* module, VXIunsigned id, const VXIchar* format,
                                  ...);
    static VXIlogResult VeskVError(VXIlogInterface* self, const VXIchar* module, VXIunsigned id,
                                   const VXIchar* format, va_list args);
    static VXIlogResult VeskDiagnostic(VXIlogInterface* self, VXIunsigned tag, const VXIchar* subtag,
                                       const VXIchar* format, ...);
    static VXIlogResult VeskVDiagnostic(VXIlogInterface* self, VXIunsigned tag, const VXIchar* subtag,
                                        const VXIchar* format, va_list args);
    static VXIbool VeskDiagnosticIsEnabled(VXIlogInterface* self, VXIunsigned tag);
    static VXIlogResult VeskEvent(VXIlogInterface* self, VXIunsigned id, const VXIchar* format, ...);
    static VXIlogResult VeskVEvent(VXIlogInterface* self, VXIunsigned id, const VXIchar* format, va_list args);
    static VXIlogResult VeskEventVector(VXIlogInterface* self, VXIunsigned id, const VXIVector* keys,
                                       const VXIVector* values);
    static VXIlogResult VeskContentOpen(VXIlogInterface* self, const VXIchar* module, const VXIchar* type,
                                       VXIString** key, VXIString** value, VXIlogStream** stream);
    static VXIlogResult VeskContentClose(VXIlogInterface* self, VXIlogStream** stream);
    static VXIlogResult VeskContentWrite(VXIlogInterface* self, const VXIbyte* buffer, VXIulong length,
                                         VXIulong* written, VXIlogStream* stream);

    // A wide format and its arguments as narrow text (characters beyond 8
    // bits as encoded runs); false when it cannot be formatted.
    static bool Format(const VXIchar* format, va_list args, std::string& out);

private:
    void WriteError(const char* kind, const VXIchar* module, VXIunsigned id, const VXIchar* format, va_list args);
    void WriteDiagnostic(const char* kind, VXIunsigned tag, const VXIchar* subtag, const VXIchar* format,
                         va_list args);
    bool Debug(int which);

    std::unique_ptr<VeskLog> m_pOwnLog;
    VeskLog* m_pLog;
    std::string m_sService;
    VxiSession* m_pSession;
};
