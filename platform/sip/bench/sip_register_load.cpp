// Registrations per second: callwire's channels registering with a digest
// registrar (sipp, started by sipp_register_load.sh), as many at once as
// there are channels but one. Prints the rate; sipp counts the failures.
//   sip_register_load <registrar port> <registrations> <channels>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "TarnGlobals.h"
#include "TarnTimer.h"
#include "UdpHandler.h"

// Keeps a window of registrations under way by comparing the number started with the process-wide
// count of granted ones, until the total is granted or the time limit passes. Returns 0 only when
// exactly the requested number was granted, 1 when not or when the layer has no configuration, and
// 2 for bad arguments.
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: sip_register_load <registrar port> <registrations> <channels>\n");
        return 2;
    }
    const std::string port = argv[1];
    const long total = atol(argv[2]);
    const int channels = atoi(argv[3]);
    // The window is one less than the number of channels. With a single channel it would be zero
    // and no registration would ever start.
    if (total <= 0 || channels < 2) return 2;
    // The angle brackets of the addresses are written as entities, because a literal < is not
    // allowed in an XML attribute value.
    std::ofstream("class.xml") << "<ClassConfig><Configuration Name=\"regload\"><Log Level=\"Warning\"/>"
                                  "<Sip ViaIp=\"127.0.0.1\"/>"
                                  "<Sip-Reg Target=\"sip:reg@127.0.0.1:" << port
                               << "\" From=\"&lt;sip:vesk@127.0.0.1&gt;\" To=\"&lt;sip:vesk@127.0.0.1&gt;\" "
                                  "Contact=\"&lt;sip:vesk@127.0.0.1&gt;\" Expires=\"3600\"/>"
                                  "<Sip-Auth Username=\"vesk\" Password=\"secret\"/>"
                                  "<Services><Line Instance=\"lines\" CallControl=\"callwire\"/></Services>"
                                  "</Configuration></ClassConfig>\n";
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("regload", ok);
    ClassInstance* instance = ok ? globals->AddInstance("lines") : nullptr;
    if (instance == nullptr) {
        fprintf(stderr, "sip_register_load: no configuration\n");
        return 1;
    }
    std::vector<std::unique_ptr<ClassChannel>> made;
    for (int i = 0; i < channels; ++i) made.emplace_back(instance->AddChannel(i));
    auto udp = std::make_unique<UdpHandler>(instance, 0, "127.0.0.1");
    udp->Open();
    // Counts main's own use of the receiver, given back during teardown.
    ++udp->m_nUsers;
    for (auto& channel : made) {
        dynamic_cast<PlatformSip*>(channel->GetCallControl())->UseHandlers(udp.get(), nullptr);
        channel->SetState(CS_WAITING);
    }
    // The instance becomes ready, and the receiver runs, only after each channel has its handler
    // and is waiting.
    instance->SetState(ClassInstance::IS_READY);
    udp->Run();

    const auto start = std::chrono::steady_clock::now();
    // A registration that is never granted keeps its place in the window for good, so without this
    // limit the loop might not end.
    const auto limit = start + std::chrono::seconds(120);
    long started = 0;
    while (PlatformSip::CountGrantedRegistrations() < total && std::chrono::steady_clock::now() < limit) {
        // With 10 channels up to 9 are outstanding: at 30 started and 21 granted the difference is
        // 9, and the loop sleeps briefly until another is granted.
        if (started < total && started - PlatformSip::CountGrantedRegistrations() < channels - 1) {
            PlatformSip::Register(-1);
            ++started;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long granted = PlatformSip::CountGrantedRegistrations();
    printf("registrations %ld of %ld in %.2f s: %.0f per second (%d channels)\n", granted, total, seconds,
           granted / seconds, channels);
    // Cancelled before the channels go, so no timeout of this name is pending while they are
    // deleted.
    if (PlatformSip::m_pTimer != nullptr) PlatformSip::m_pTimer->CancelTimeouts("sip registration");
    for (auto& channel : made) channel->Drain(5000);
    made.clear();
    // The last user deletes the receiver. If others still count on it, release gives up ownership
    // without deleting it; after a reset, release has nothing left to do.
    if (--udp->m_nUsers == 0) udp.reset();
    udp.release();
    globals.reset();
    return granted == total ? 0 : 1;
}
