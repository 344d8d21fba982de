/*
 * Stands in for prompt playback, telephony and objects by writing calls to the transcript through
 * a ConsoleInput. Each constructor fills its C function table, and the functions use ioOf to get
 * from the interface pointer back to that input. The input also carries the state of the line:
 * queued prompts count towards a hangup, a disconnect ends the call, and the status is read from
 * it. No audio is played and no call is placed, so the functions return at once.
 */
#include "ConsolePlatform.h"

#include "ConsoleText.h"
#include "VxiText.h"

namespace vxirun {

namespace {

VXIint32 version() { return 0x10000; }
const VXIchar *promptName() { return L"vxirun.prompt"; }
const VXIchar *telName() { return L"vxirun.tel"; }
const VXIchar *objectName() { return L"vxirun.object"; }

// The overloads pick the concrete class by interface type; the casts hold because these functions
// are installed only by the three constructors below.
ConsoleInput *ioOf(VXIpromptInterface *p) { return static_cast<ConsolePrompt *>(p)->io; }
ConsoleInput *ioOf(VXItelInterface *t) { return static_cast<ConsoleTel *>(t)->io; }
ConsoleInput *ioOf(VXIobjectInterface *o) { return static_cast<ConsoleObject *>(o)->io; }

// The spoken part of an SSML text: what is between <speak ...> and </speak>.
std::string speakBody(const std::string &ssml) {
  size_t a = ssml.find("<speak");
  // Searching from the tag's start skips its attributes: an opening tag of 20 characters at the
  // front makes a 20. If the closing bracket is missing, npos + 1 wraps to 0 and the text is taken
  // from its beginning.
  a = a == std::string::npos ? 0 : ssml.find('>', a) + 1;
  size_t b = ssml.rfind("</speak>");
  // Without a closing tag the rest of the text is taken.
  return ssml.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Serves as both BeginSession and EndSession, as there is no session state to set up or release.
VXIpromptResult pBegin(VXIpromptInterface *, VXIMap *) { return VXIprompt_RESULT_SUCCESS; }
VXIpromptResult play(VXIpromptInterface *p) {
  ioOf(p)->line("prompt.Play");
  return VXIprompt_RESULT_SUCCESS;
}
VXIpromptResult filler(VXIpromptInterface *p, const VXIchar *, const VXIchar *src, const VXIchar *, const VXIMap *props,
                       VXIlong minimum) {
  const VXIValue *delay = VXIMapGetProperty(props, L"fetchaudiodelay");
  // The cast to VXIString below is valid only for a string value, so a missing delay or one of
  // another type is shown as a dash.
  const bool text = delay != nullptr && VXIValueGetType(delay) == VALUE_STRING;
  ioOf(p)->line("prompt.PlayFiller " + narrow(src ? src : L"") + " delay=" +
                (text ? narrow(VXIStringCStr(reinterpret_cast<const VXIString *>(delay))) : std::string("-")) +
                " minimum=" + std::to_string(minimum));
  return VXIprompt_RESULT_SUCCESS;
}
VXIpromptResult prefetch(VXIpromptInterface *, const VXIchar *, const VXIchar *, const VXIchar *, const VXIMap *) {
  return VXIprompt_RESULT_SUCCESS;
}
VXIpromptResult queue(VXIpromptInterface *p, const VXIchar *type, const VXIchar *src, const VXIchar *text, const VXIMap *props) {
  ConsoleInput *io = ioOf(p);
  // A source with no text is logged as a beep; there is no SSML to unwrap in that case.
  if (!text && src) {
    io->line("prompt.Queue beep src=" + narrow(src));
  } else {
    std::string line = "prompt.Queue " + narrow(type) + " '" + speakBody(narrow(text)) + "'";
    const VXIValue *refs = VXIMapGetProperty(props, PROMPT_AUDIO_REFS);
    if (refs) line += " audio " + valueText(refs);
    io->line(line);
  }
  // Counted after the line is written, so a hangup it triggers shows up below its prompt.
  io->promptQueued();
  return VXIprompt_RESULT_SUCCESS;
}
VXIpromptResult wait(VXIpromptInterface *p, VXIpromptResult *played) {
  ioOf(p)->line("prompt.Wait");
  // Nothing was really queued, so there is nothing to wait for and the playback counts as
  // successful.
  if (played) *played = VXIprompt_RESULT_SUCCESS;
  return VXIprompt_RESULT_SUCCESS;
}

VXItelResult tBegin(VXItelInterface *, VXIMap *) { return VXItel_RESULT_SUCCESS; }
VXItelResult status(VXItelInterface *t, VXItelStatus *st) {
  bool up = ioOf(t)->lineUp();
  ioOf(t)->line(up ? "tel.GetStatus -> active" : "tel.GetStatus -> inactive");
  if (st) *st = up ? VXItel_STATUS_ACTIVE : VXItel_STATUS_INACTIVE;
  return VXItel_RESULT_SUCCESS;
}
VXItelResult disconnect(VXItelInterface *t, const VXIMap *names) {
  ioOf(t)->line("tel.Disconnect " + valueText(reinterpret_cast<const VXIValue *>(names)));
  // From here on GetStatus answers inactive and the next recognition sees a hangup.
  ioOf(t)->hangUp();
  return VXItel_RESULT_SUCCESS;
}

// The position in the list is returned as the status number, so the order matters and the loop
// bound must follow the list: far_end_disconnect gives 4. A name not listed gives
// VXItel_TRANSFER_UNKNOWN.
int statusOf(const std::string &name) {
  static const char *names[] = {"busy", "noanswer", "network_busy", "near_end_disconnect",
                                "far_end_disconnect", "network_disconnect", "maxtime_disconnect", "connected"};
  for (int i = 0; i < 8; ++i)
    if (name == names[i]) return i;
  return VXItel_TRANSFER_UNKNOWN;
}

// Shared by the three kinds of transfer, which differ just in the name written. The outcome comes
// from the options, so the default far_end_disconnect ends the line with 4, and the duration is a
// fixed 2000.
VXItelResult transfer(VXItelInterface *t, const char *kind, const VXIMap *props, const VXIchar *dest, VXIMap **resp) {
  ConsoleInput *io = ioOf(t);
  int st = statusOf(io->options().transfer);
  io->line(std::string("tel.") + kind + " " + narrow(dest) + vxirun::propsText(props, {TEL_CONNECTTIMEOUT, TEL_MAXTIME, TEL_AAI}) +
           " -> " + std::to_string(st));
  // The response map is created only when the caller asks for one, and it is the caller's
  // afterwards.
  if (resp) {
    *resp = VXIMapCreate();
    vxi::setInt(*resp, TEL_TRANSFER_STATUS, st);
    vxi::setInt(*resp, TEL_TRANSFER_DURATION, 2000);
  }
  return VXItel_RESULT_SUCCESS;
}
VXItelResult blind(VXItelInterface *t, const VXIMap *p, const VXIchar *d, VXIMap **r) { return transfer(t, "TransferBlind", p, d, r); }
VXItelResult bridge(VXItelInterface *t, const VXIMap *p, const VXIchar *d, VXIMap **r) { return transfer(t, "TransferBridge", p, d, r); }
VXItelResult consult(VXItelInterface *t, const VXIMap *p, const VXIchar *d, VXIMap **r) {
  return transfer(t, "TransferConsultation", p, d, r);
}

// Objects answer with their class, their parameters and a nested status; the
// class "fail" fails.
VXIobjResult execute(VXIobjectInterface *o, const VXIMap *props, const VXIMap *params, VXIValue **result) {
  std::wstring cls = vxi::getString(props, OBJECT_CLASS_ID);
  ioOf(o)->line("object.Execute " + vxi::toUtf8(cls) + " " + valueText(reinterpret_cast<const VXIValue *>(params)));
  // Returns before result is touched, so a failing object leaves the caller's pointer as it was.
  if (cls == L"fail") return VXIobj_RESULT_FAILURE;
  VXIMap *m = VXIMapCreate();
  vxi::setString(m, L"classid", cls);
  VXIMap *detail = VXIMapCreate();
  vxi::setString(detail, L"status", L"ok");
  // The parameters are const and remain the caller's, so the answer carries a copy.
  VXIMapSetProperty(detail, L"params", vxi::asValue(VXIMapClone(params)));
  // The answer has two levels, classid and detail, with status and params inside detail, so that
  // pages can read nested properties.
  VXIMapSetProperty(m, L"detail", vxi::asValue(detail));
  *result = vxi::asValue(m);
  return VXIobj_RESULT_SUCCESS;
}
VXIobjResult validate(VXIobjectInterface *, const VXIMap *, const VXIMap *) { return VXIobj_RESULT_SUCCESS; }

}  // namespace

ConsolePrompt::ConsolePrompt(ConsoleInput *in) : VXIpromptInterface{}, io(in) {
  GetVersion = version;
  GetImplementationName = promptName;
  BeginSession = pBegin;
  EndSession = pBegin;
  Play = play;
  PlayFiller = filler;
  Prefetch = prefetch;
  Queue = queue;
  Wait = wait;
}

ConsoleTel::ConsoleTel(ConsoleInput *in) : VXItelInterface{}, io(in) {
  GetVersion = version;
  GetImplementationName = telName;
  BeginSession = tBegin;
  EndSession = tBegin;
  GetStatus = status;
  Disconnect = disconnect;
  TransferBlind = blind;
  TransferBridge = bridge;
  TransferConsultation = consult;
}

ConsoleObject::ConsoleObject(ConsoleInput *in) : VXIobjectInterface{}, io(in) {
  GetVersion = version;
  GetImplementationName = objectName;
  Execute = execute;
  Validate = validate;
}

}  // namespace vxirun
