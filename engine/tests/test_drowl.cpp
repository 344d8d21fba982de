// The XML manager link against a manager played by two TCP listeners on
// 127.0.0.1: the periodic update at once, documents cut into lines at
// "/>", a response split over two receives stored once it ends its line,
// each line one response however the receives cut them, one file counter
// for both connections, "*" and unparsable responses, and an unreachable
// manager leaving the engine without the link.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DrowlManager.h"
#include "ScriptRig.h"
#include "TcpPeer.h"
#include "XMLExchanger.h"

namespace {

class DrowlTest : public rig::ScriptRig {
protected:
    std::string Properties() const override {
        return rig::ScriptRig::Properties() + "<VORM Host=\"127.0.0.1\" RequestPort=\"" + std::to_string(m_Request.Port()) +
               "\" UpdatePort=\"" + std::to_string(m_Update.Port()) + "\"/>";
    }
    void SetUp() override {
        ScriptRig::SetUp();
        std::filesystem::remove_all("drowl");
        std::filesystem::create_directories("drowl");
        XMLExchanger::m_nDocuments = 0;
        XMLExchanger::m_nLastUpdate = 0;
        Globals::m_Status = Globals::Running;
    }
    void TearDown() override {
        Globals::m_Status = Globals::Reloading;
        ScriptRig::TearDown();
    }
    vesk::test::TcpPeer m_Request;
    vesk::test::TcpPeer m_Update;
};

TEST_F(DrowlTest, UpdatesGoOutAsLinesAndResponsesBecomeFiles) {
    AddWorker(1);
    vesk::test::WriteFile("drowl/update.xml", "<a name=\"###$###GG.NAME \"/>\n\t<b/>\r\n<c/>tail");
    bool ok = false;
    DrowlManager manager("127.0.0.1", ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(m_Request.Accept());
    ASSERT_TRUE(m_Update.Accept());
    manager.Start();
    EXPECT_EQ(m_Update.Lines(3), "<a name=\"rig\"/>\n<b/>\n<c/>\n") << "the first update goes out at once";
    EXPECT_TRUE(vesk::test::Eventually(
        [] { return vesk::test::ReadFile("drowl/update.xml.txt") == "<a name=\"rig\"/><b/><c/>tail\n"; }));

    m_Update.Send("<invoke tag=\"t1\" ");
    m_Update.Send("op=\"o\"/>\n");
    ASSERT_TRUE(vesk::test::Eventually([] { return std::filesystem::exists("drowl/out0000.xml"); }));
    EXPECT_TRUE(vesk::test::Eventually(
        [] { return vesk::test::ReadFile("drowl/out0000.xml") == "<invoke tag=\"t1\" op=\"o\"/>\n"; }));
    m_Request.Send("<invoke tag=\"t2\" op=\"o\">x</invoke>\n");
    ASSERT_TRUE(vesk::test::Eventually([] { return std::filesystem::exists("drowl/out0001.xml"); }))
        << "one counter for both connections";

    manager.SendFile("request", "missing");  // no template: nothing sent
    manager.SendFile("other", "update");     // no such destination
    manager.Stop();
}

// Each line the manager sends is one response, however the receives cut
// it: a line in two receives, two lines in one, a line that cannot be
// parsed between two that can.
TEST_F(DrowlTest, EachLineIsOneResponseWhereverTheReceivesCutIt) {
    AddWorker(1);
    bool ok = false;
    XMLExchanger exchanger("127.0.0.1", m_Request.Port(), ok, "t");
    ASSERT_TRUE(ok);
    const std::string a = "<invoke tag=\"a\" op=\"o\"/>";
    const std::string b = "<invoke tag=\"b\" op=\"o\">x</invoke>";
    const struct {
        std::vector<std::string> reads;
        std::vector<std::string> stored;
        bool parsed;
    } rows[] = {
        {{a + "\n"}, {a}, true},
        {{a.substr(0, 9), a.substr(9) + "\n"}, {a}, true},
        {{a + "\n" + b + "\n"}, {a, b}, true},
        {{a + "\r\n" + b.substr(0, 5), b.substr(5) + "\n"}, {a + "\r", b}, true},
        {{a + "\nnot xml\n" + b + "\n"}, {a, b}, false},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all("drowl");
        std::filesystem::create_directories("drowl");
        XMLExchanger::m_nDocuments = 0;
        bool parsed = true;
        for (const std::string& read : row.reads) {
            parsed = exchanger.TakeReceived(read.data(), static_cast<int>(read.size())) && parsed;
        }
        EXPECT_EQ(parsed, row.parsed) << ::testing::PrintToString(row.reads);
        EXPECT_EQ(XMLExchanger::m_nDocuments.load(), static_cast<int>(row.stored.size()))
            << ::testing::PrintToString(row.reads);
        for (size_t i = 0; i < row.stored.size(); ++i) {
            char name[40];
            snprintf(name, sizeof name, "drowl/out%04zu.xml", i);
            EXPECT_EQ(vesk::test::ReadFile(name), row.stored[i] + "\n") << ::testing::PrintToString(row.reads);
        }
    }
}

TEST_F(DrowlTest, UnreachableManagerLeavesNoLink) {
    g_pGlobals->SetConf("VORM", "");
    LoadProperties(rig::ScriptRig::Properties() + "<VORM Host=\"127.0.0.1\" RequestPort=\"1\" UpdatePort=\"1\"/>");
    bool ok = true;
    DrowlManager manager("127.0.0.1", ok);
    EXPECT_FALSE(ok);
}

TEST(DrowlTexts, FlatteningAndCutting) {
    EXPECT_EQ(XMLExchanger::ProcessForDrowl("<a>\r\n\t<b\\> <c/>\n</a>"), "<a><b\\><c/></a>\n");
    EXPECT_EQ(DrowlManager::CutElements("<a/><b x=\"1\"/> tail"), (std::vector<std::string>{"<a/>", "<b x=\"1\"/>"}));
    EXPECT_TRUE(DrowlManager::CutElements("no elements").empty());
    xercesc::DOMDocument* document = XMLExchanger::ParseBuffer("<invoke tag=\"a\" op=\"b\"/>\n");
    ASSERT_NE(document, nullptr);
    document->release();
    EXPECT_EQ(XMLExchanger::ParseBuffer("<invoke tag=\"a\" op=\"b\">&ext;</invoke>"), nullptr) << "no entities";
}

}  // namespace
