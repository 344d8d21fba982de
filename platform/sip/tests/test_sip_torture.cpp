// The torture messages kept under torture/: valid ones are accepted, named
// or answered, invalid ones refused with a reason; the router survives
// every one of them, also cut short at any length.
#include <gtest/gtest.h>

#include <filesystem>

#include "SipRig.h"
#include "TestSupport.h"

namespace {

// Pairs each file's name, used in failure messages, with its text. The directory yields files in
// no fixed order, and a missing folder throws.
std::vector<std::pair<std::string, std::string>> Messages(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TORTURE_DIR) + "/" + folder)) {
        messages.emplace_back(entry.path().filename().string(), sipt::Crlf(vesk::test::ReadFile(entry.path().string())));
    }
    return messages;
}

TEST(SipTorture, ValidMessagesAreAccepted) {
    const auto messages = Messages("valid");
    // Without a minimum, an empty folder would pass, as the loop would check nothing.
    ASSERT_GE(messages.size(), 8u);
    for (const auto& [name, text] : messages) {
        EXPECT_EQ(PlatformSip::CheckPacket(text), "") << name;
        EXPECT_FALSE(PlatformSip::GetPacketName(text).empty()) << name;
    }
}

TEST(SipTorture, InvalidMessagesAreRefusedWithAReason) {
    const auto messages = Messages("invalid");
    ASSERT_GE(messages.size(), 10u);
    for (const auto& [name, text] : messages) EXPECT_NE(PlatformSip::CheckPacket(text), "") << name;
}

TEST(SipTorture, TheRouterSurvivesEveryMessageWholeAndCut) {
    sipt::Rig rig(2);
    sipt::FarEnd far;
    auto all = Messages("valid");
    const auto invalid = Messages("invalid");
    all.insert(all.end(), invalid.begin(), invalid.end());
    for (const auto& [name, text] : all) {
        // Cuts fall at each length from 0 to 64, then every 37 characters: 101, 138 and so on.
        for (size_t length = 0; length <= text.size(); length += (length < 64 ? 1 : 37)) {
            PlatformSip::HandlePacket(text.substr(0, length), "127.0.0.1:" + std::to_string(far.Port()), rig.Instance(),
                                      nullptr, rig.Udp());
        }
        // Steps of 37 can jump over the full length, so the whole message is sent separately.
        PlatformSip::HandlePacket(text, "127.0.0.1:" + std::to_string(far.Port()), rig.Instance(), nullptr, rig.Udp());
    }
    rig.DrainAll();
    // Still answering.
    rig.Deliver(far, sipt::Request("OPTIONS", far.Port(), "after-torture", 1));
    bool answered = false;
    // Answers to the torture messages may arrive first, so the Call-ID picks out the right one.
    // Reading goes on until 200 ms pass with nothing received.
    for (std::string got = far.Receive(2000); !got.empty(); got = far.Receive(200)) {
        answered = answered || PlatformSip::GetHeader(got, "call-id") == "after-torture";
    }
    EXPECT_TRUE(answered);
}

}  // namespace
