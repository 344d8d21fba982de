// One channel of our channel layer with the SIP and RTP platforms, made
// once for a fuzz target (its class.xml is written in the working folder).
#pragma once

#include <fstream>
#include <memory>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "TarnGlobals.h"

namespace fuzz {

inline ClassChannel* LayerChannel() {
    static ClassChannel* channel = [] {
        TarnGlobals::InitStatic();
        std::ofstream("class.xml")
            << "<ClassConfig><Configuration Name=\"fuzz\"><Rtp Streamers=\"1\" "
               "Coders=\"0|squeezer/RtpCoderUlaw|PCMU/8000|ulaw|8000;8|squeezer/RtpCoderAlaw|PCMA/8000|alaw|8000\" "
               "ExpectedDtmfPayload=\"101\"/><Sip Middleman=\"true\" ViaIp=\"127.0.0.1\"/>"
               "<Environment SpeakRtpPortBase=\"0\"/><Services><Line Instance=\"lines\" CallControl=\"callwire\" "
               "Media=\"mediawire\"/></Services></Configuration></ClassConfig>\n";
        ClassGlobals::InitStatic();
        PlatformRtp::ResetProcessSettings();
        bool ok = false;
        static std::unique_ptr<ClassGlobals> globals = std::make_unique<ClassGlobals>("fuzz", ok);
        ClassInstance* instance = globals->AddInstance("lines");
        if (instance == nullptr) __builtin_trap();
        ClassChannel* made = instance->AddChannel(0);
        if (made == nullptr) __builtin_trap();
        PlatformSip::LoadCoders(instance->GetOption("Rtp", "Coders"));
        return made;
    }();
    return channel;
}

}  // namespace fuzz
