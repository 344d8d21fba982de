// The interpreter library's C entry points.
#include "VXIinterpreter.h"

#include <new>

#include "Interpreter.h"

namespace {

// The cast holds only for a pointer made by VXIinterpreterCreateResource, which hands out a
// vxi::Interpreter as its C interface.
vxi::Interpreter *self(VXIinterpreterInterface *i) { return static_cast<vxi::Interpreter *>(i); }

VXIint32 getVersion() { return 0x10000; }
const VXIchar *getName() { return L"VESK.VXI"; }

VXIinterpreterResult run(VXIinterpreterInterface *i, const VXIchar *name, const VXIchar *script, VXIValue **result) {
  if (!i) return VXIinterp_RESULT_INVALID_ARGUMENT;
  try {
    return self(i)->run(name, script, result);
  } catch (...) {  // nothing crosses the C interface
    return VXIinterp_RESULT_FAILURE;
  }
}
VXIinterpreterResult setProperties(VXIinterpreterInterface *i, const VXIMap *props) {
  if (!i) return VXIinterp_RESULT_INVALID_ARGUMENT;
  return self(i)->setProperties(props);
}
VXIinterpreterResult requestStop(VXIinterpreterInterface *i, VXIbool stop) {
  if (!i) return VXIinterp_RESULT_INVALID_ARGUMENT;
  self(i)->requestStop(stop != 0);
  return VXIinterp_RESULT_SUCCESS;
}
VXIinterpreterResult insertEvent(VXIinterpreterInterface *i, const VXIchar *event, const VXIchar *message) {
  if (!i || !event || !*event) return VXIinterp_RESULT_INVALID_ARGUMENT;
  // The message is optional and becomes an empty string, while a null or empty event name is
  // refused above.
  self(i)->insertEvent(event, message ? message : L"");
  return VXIinterp_RESULT_SUCCESS;
}
VXIinterpreterResult clearEventQueue(VXIinterpreterInterface *i) {
  if (!i) return VXIinterp_RESULT_INVALID_ARGUMENT;
  self(i)->clearEvents();
  return VXIinterp_RESULT_SUCCESS;
}

// An interface is accepted when its version answers 0x1xxxx or 0 (some
// platforms answer 0) and its table is filled.
template <class T>
bool usable(const T *iface) {
  if (!iface || !iface->GetVersion) return false;
  VXIint32 v = iface->GetVersion();
  // The low 16 bits do not matter: 0x10000 and 0x1FFFF both shift to 1, while 0x20000 gives 2 and
  // is refused.
  return v == 0 || (v >> 16) == 1;
}

}  // namespace

extern "C" {

VXIinterpreterResult VXIinterpreterInit(VXIlogInterface *, VXIunsigned, const VXIMap *) {
  // Goes through a once flag, so repeated calls do nothing more.
  vxi::XmlTree::initOnce();
  return VXIinterp_RESULT_SUCCESS;
}

// Xerces stays initialised, since threads may still be parsing.
void VXIinterpreterShutdown(VXIlogInterface *) {}

VXIinterpreterResult VXIinterpreterCreateResource(VXIresources *r, VXIinterpreterInterface **interp) {
  // jsi and inet are required. The other interfaces may be null, but one that is present must pass
  // the same test.
  if (!r || !interp || !usable(r->jsi) || !usable(r->inet)) return VXIinterp_RESULT_INVALID_ARGUMENT;
  if ((r->log && !usable(r->log)) || (r->rec && !usable(r->rec)) || (r->prompt && !usable(r->prompt)) ||
      (r->tel && !usable(r->tel)) || (r->object && !usable(r->object)))
    return VXIinterp_RESULT_INVALID_ARGUMENT;
  // With nothrow, running out of memory for the object gives null and thus a failure result.
  auto *i = new (std::nothrow) vxi::Interpreter(*r);
  if (!i) return VXIinterp_RESULT_FAILURE;
  i->GetVersion = getVersion;
  i->GetImplementationName = getName;
  i->Run = run;
  i->SetProperties = setProperties;
  i->RequestStop = requestStop;
  i->InsertEvent = insertEvent;
  i->ClearEventQueue = clearEventQueue;
  *interp = i;
  return VXIinterp_RESULT_SUCCESS;
}

void VXIinterpreterDestroyResource(VXIinterpreterInterface **interp) {
  if (!interp || !*interp) return;
  // Deleting through the concrete type runs Interpreter's destructor. The caller's pointer is
  // cleared afterwards, so a second call returns at the check above.
  delete self(*interp);
  *interp = nullptr;
}

}  // extern "C"
