/*
 * Fills the C function table of the log interface so that errors, diagnostics and events become
 * lines of the transcript. The functions receive the bare interface pointer and cast it back to
 * ConsoleLog to reach io. The variadic forms only wrap their va_list twins, which do the
 * formatting. Content streams are counted and announced, but their bytes are dropped.
 */
#include "ConsoleLog.h"

#include <cwchar>
#include <string>

#include "ConsoleText.h"

namespace vxirun {

namespace {

ConsoleLog *self(VXIlogInterface *l) { return static_cast<ConsoleLog *>(l); }

std::string format(const VXIchar *fmt, va_list args) {
  wchar_t buf[4096];
  // vswprintf returns a negative value when the text does not fit, so a message of 4096 characters
  // or more appears as its bare format string.
  if (vswprintf(buf, sizeof buf / sizeof buf[0], fmt, args) < 0) return narrow(fmt);
  return narrow(buf);
}

VXIint32 version() { return 0x10000; }
const VXIchar *name() { return L"vxirun.log"; }

VXIlogResult verror(VXIlogInterface *l, const VXIchar *module, VXIunsigned id, const VXIchar *fmt, va_list a) {
  self(l)->io->line("log.Error " + narrow(module) + " " + std::to_string(id) + " " + format(fmt, a));
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult error(VXIlogInterface *l, const VXIchar *module, VXIunsigned id, const VXIchar *fmt, ...) {
  va_list a;
  va_start(a, fmt);
  verror(l, module, id, fmt, a);
  va_end(a);
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult vdiag(VXIlogInterface *l, VXIunsigned tag, const VXIchar *sub, const VXIchar *fmt, va_list a) {
  self(l)->io->line((tag == 1 ? "log " : "log.Diagnostic ") + narrow(sub) + " " + format(fmt, a));
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult diag(VXIlogInterface *l, VXIunsigned tag, const VXIchar *sub, const VXIchar *fmt, ...) {
  va_list a;
  va_start(a, fmt);
  vdiag(l, tag, sub, fmt, a);
  va_end(a);
  return VXIlog_RESULT_SUCCESS;
}
// Answers yes for any tag, so no diagnostics are held back on this account.
VXIbool enabled(VXIlogInterface *, VXIunsigned) { return 1; }
VXIlogResult vevent(VXIlogInterface *l, VXIunsigned id, const VXIchar *fmt, va_list a) {
  self(l)->io->line("log.Event " + std::to_string(id) + " " + format(fmt, a));
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult event(VXIlogInterface *l, VXIunsigned id, const VXIchar *fmt, ...) {
  va_list a;
  va_start(a, fmt);
  vevent(l, id, fmt, a);
  va_end(a);
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult eventVector(VXIlogInterface *l, VXIunsigned id, const VXIVector *keys, const VXIVector *values) {
  self(l)->io->line("log.EventVector " + std::to_string(id) + " " +
                    valueText(reinterpret_cast<const VXIValue *>(keys)) + " " +
                    valueText(reinterpret_cast<const VXIValue *>(values)));
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult contentOpen(VXIlogInterface *l, const VXIchar *, const VXIchar *type, VXIString **key, VXIString **value,
                         VXIlogStream **stream) {
  ++self(l)->documents;
  self(l)->io->line("log.ContentOpen " + narrow(type));
  // No pointer to the new strings is kept here: they pass to the caller.
  if (key) *key = VXIStringCreate(L"LogKey ");
  if (value) *value = VXIStringCreate(L"LogValue ");
  // The log object serves as a non-null marker for the stream; contentWrite ignores it and
  // contentClose just clears the caller's pointer.
  if (stream) *stream = reinterpret_cast<VXIlogStream *>(l);
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult contentClose(VXIlogInterface *, VXIlogStream **stream) {
  if (stream) *stream = nullptr;
  return VXIlog_RESULT_SUCCESS;
}
VXIlogResult contentWrite(VXIlogInterface *, const VXIbyte *, VXIulong n, VXIulong *written, VXIlogStream *) {
  // Claims all n bytes, so the caller sees no short write.
  if (written) *written = n;
  return VXIlog_RESULT_SUCCESS;
}

}  // namespace

// The empty braces zero the table first, so a slot not set below is null rather than undefined.
ConsoleLog::ConsoleLog(ConsoleInput *in) : VXIlogInterface{}, io(in) {
  GetVersion = version;
  GetImplementationName = name;
  Error = error;
  VError = verror;
  Diagnostic = diag;
  VDiagnostic = vdiag;
  DiagnosticIsEnabled = enabled;
  Event = event;
  VEvent = vevent;
  EventVector = eventVector;
  ContentOpen = contentOpen;
  ContentClose = contentClose;
  ContentWrite = contentWrite;
}

}  // namespace vxirun
