// The platform as the channel layer makes it: loaded by name from the
// instance's CallControl library, started with the instance.
#include <gtest/gtest.h>

#include <memory>

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassInstance.h"
#include "PlatformSip.h"
#include "SipRetransmitter.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TcpHandler.h"
#include "TestSupport.h"
#include "UdpHandler.h"

namespace {

// Three channels are added to one instance, so three platforms must end up with one set of
// receivers. The order matters: the configuration file is written before ClassGlobals reads it,
// the handlers exist only after Start, and the platforms go away with their channels at the end.
TEST(SipPlatformInTheLayer, StartsOnceLeavesTheStateToTheLayerAndKeepsViaIp) {
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    // The same number is written to both UdpPort and TcpPort, so it has to be free for both
    // protocols.
    const std::string port = std::to_string(vesk::test::FreeUdpTcpPort());
    vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"sipunit\">"
                                       "<Sip UdpPort=\"" + port + "\" TcpPort=\"" + port + "\" ViaIp=\"127.0.0.1\"/>"
                                       "<Services><Lines Instance=\"sipunit\" CallControl=\"callwire\"/></Services>"
                                       "</Configuration></ClassConfig>\n");
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("sipunit", ok);
    ASSERT_TRUE(ok);
    ClassInstance* instance = globals->GetFirstInstance();
    // Declared after globals, so that a failed ASSERT, which returns early, still destroys the
    // channels before the instance they belong to.
    std::vector<std::unique_ptr<ClassChannel>> channels;
    for (int i = 0; i < 3; ++i) {
        channels.emplace_back(instance->AddChannel(i));
        ASSERT_TRUE(channels.back());
    }
    auto* sip = dynamic_cast<PlatformSip*>(channels[0]->GetCallControl());
    ASSERT_NE(sip, nullptr);
    EXPECT_EQ(sip->m_Dialog.m_sLocalIp, "127.0.0.1");

    instance->Start();
    // The receivers run on threads of their own, which may come up after Start returns. The wait
    // ends only when both thread ids are set, because the checks below compare them.
    ASSERT_TRUE(vesk::test::Eventually([&] {
        return instance->GetState() == ClassInstance::IS_READY && sip->GetUdpHandler() != nullptr &&
               sip->GetUdpHandler()->GetThreadId() != 0 && sip->GetTcpHandler()->GetThreadId() != 0;
    }));
    // Work queued by the start is finished first, so the state read next is the one that remains.
    for (auto& channel : channels) channel->Drain(5000);
    EXPECT_EQ(instance->GetState(), ClassInstance::IS_READY);
    // Every platform of the instance shares its receivers.
    for (auto& channel : channels) {
        auto* platform = dynamic_cast<PlatformSip*>(channel->GetCallControl());
        EXPECT_EQ(platform->GetUdpHandler(), sip->GetUdpHandler());
        EXPECT_EQ(platform->GetTcpHandler(), sip->GetTcpHandler());
    }
    EXPECT_EQ(sip->GetUdpHandler()->GetPort(), std::stoi(port));
    // Given a thread's id, GetThreadId returns a short name for the shared helper threads; the
    // retransmitter's is looked up the same way.
    EXPECT_EQ(sip->GetThreadId(sip->GetUdpHandler()->GetThreadId()), "udph");
    EXPECT_EQ(sip->GetThreadId(sip->GetTcpHandler()->GetThreadId()), "tcph");
    EXPECT_EQ(sip->GetThreadId(PlatformSip::m_pRetransmitter->GetThreadId()), "retr");

    // Letting calls in again starts nothing twice.
    const long udpThread = sip->GetUdpHandler()->GetThreadId();
    instance->AllowCalls();
    for (auto& channel : channels) channel->Drain(5000);
    EXPECT_EQ(sip->GetUdpHandler()->GetThreadId(), udpThread);

    // The cleanup is posted because call state belongs to the channel's thread. It resets the
    // dialog, but the address taken from ViaIp has to survive for the next call.
    channels[0]->Post([sip] { sip->CleanupCall(true); });
    channels[0]->Drain(5000);
    EXPECT_EQ(sip->m_Dialog.m_sLocalIp, "127.0.0.1");

    // With the last platform the shared retransmitter and timer are deleted and their pointers
    // cleared. The pointer sip dangles from here on.
    channels.clear();
    EXPECT_EQ(PlatformSip::m_pRetransmitter, nullptr);
    EXPECT_EQ(PlatformSip::m_pTimer, nullptr);
}

// A configured port that is no port is refused with a line naming the key:
// nothing listens on some other port instead.
TEST(SipPlatformInTheLayer, APortOutOfRangeOpensNothingAndSaysWhich) {
    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    // The two values fail differently: 99999999999 does not fit a 32-bit integer, while 65536 does
    // but is one above the highest port.
    vesk::test::WriteFile("class.xml", "<ClassConfig><Configuration Name=\"sipbad\">"
                                       "<Sip UdpPort=\"99999999999\" TcpPort=\"65536\" ViaIp=\"127.0.0.1\"/>"
                                       "<Services><Lines Instance=\"sipbad\" CallControl=\"callwire\"/></Services>"
                                       "</Configuration></ClassConfig>\n");
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>("sipbad", ok);
    ASSERT_TRUE(ok);
    ClassInstance* instance = globals->GetFirstInstance();
    std::unique_ptr<ClassChannel> channel(instance->AddChannel(0));
    ASSERT_TRUE(channel);
    auto* sip = dynamic_cast<PlatformSip*>(channel->GetCallControl());
    ASSERT_NE(sip, nullptr);
    // The instance is not started here; the step that opens the handlers is run directly on the
    // channel's thread.
    channel->Post([sip] { sip->FinishInitialization(); });
    channel->Drain(5000);
    EXPECT_EQ(sip->GetUdpHandler(), nullptr);
    EXPECT_EQ(sip->GetTcpHandler(), nullptr);
    ASSERT_NE(g_pLog, nullptr);
    // Flushed first, so that lines still held in memory are in the file when it is read.
    TarnLog::Flush(g_pLog);
    const std::string log = vesk::test::ReadFile(g_pLog->GetFilename());
    EXPECT_NE(log.find("Configuration Sip/UdpPort '99999999999' refused: not a whole number from 0 to 65535"),
              std::string::npos);
    EXPECT_NE(log.find("Configuration Sip/TcpPort '65536' refused"), std::string::npos);
    channel.reset();
}

}  // namespace
