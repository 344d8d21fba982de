// The prompt interface the link gives the interpreter: every prompt
// becomes one or more talk items of the session's queue; Play starts the
// queue, PlayFiller queues fetch audio, Wait blocks until speech ended.
// Entries run on the session's interpreter thread.
#pragma once

#include <map>
#include <string>

#include "ClassSession.h"
#include "VXIprompt.h"

class VxiSession;

class CHANBRIDGE_API VeskVxiPrompt : public VXIpromptInterface {
public:
    explicit VeskVxiPrompt(VxiSession* session);
    virtual ~VeskVxiPrompt();

    static VXIint32 VeskGetVersion();
    static const VXIchar* VeskGetImplementationName();
    static VXIpromptResult VeskBeginSession(VXIpromptInterface* self, VXIMap* args);
    static VXIpromptResult VeskEndSession(VXIpromptInterface* self, VXIMap* args);
    static VXIpromptResult VeskPlay(VXIpromptInterface* self);
    static VXIpromptResult VeskPlayFiller(VXIpromptInterface* self, const VXIchar* type, const VXIchar* src,
                                          const VXIchar* text, const VXIMap* properties, VXIlong minPlayMsec);
    static VXIpromptResult VeskPrefetch(VXIpromptInterface* self, const VXIchar* type, const VXIchar* src,
                                        const VXIchar* text, const VXIMap* properties);
    static VXIpromptResult VeskQueue(VXIpromptInterface* self, const VXIchar* type, const VXIchar* src,
                                     const VXIchar* text, const VXIMap* properties);
    static VXIpromptResult VeskWait(VXIpromptInterface* self, VXIpromptResult* playResult);

    // Prompt properties that become MRCP header lines.
    static const std::map<std::string, std::string>& HeaderKeys();
    // The pieces a speak request is played as: one per audio element when
    // it holds several and no mark, each with the text before the first.
    static std::vector<std::wstring> SplitSpeakRequest(const std::wstring& text, bool* unterminated = nullptr);

private:
    static VxiSession* SessionOf(VXIpromptInterface* self);

    VxiSession* m_pSession;
};
