// The tests' own port picker: what it gives one test is never given to
// another run at the same time, as long as the ports are still unbound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "TestSupport.h"

namespace vesk::test {
namespace {

// The write-downs go to a temporary folder of this test's own.
class FreePortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        m_hadTmp = tmp != nullptr;
        if (m_hadTmp) m_savedTmp = tmp;
        setenv("TMPDIR", ScratchFolder().c_str(), 1);
    }
    void TearDown() override {
        if (m_hadTmp) setenv("TMPDIR", m_savedTmp.c_str(), 1);
        else unsetenv("TMPDIR");
    }

private:
    bool m_hadTmp = false;
    std::string m_savedTmp;
};

// 200 ports from a range of a few thousand: drawn at random alone, two
// would almost surely be the same.
TEST_F(FreePortsTest, PortsAndBlocksGivenInARowAreAllApart) {
    std::set<int> given;
    for (int n = 0; n < 4; ++n) {
        const int base = FreeUdpBlock(10);
        ASSERT_GT(base, 0);
        for (int port = base; port < base + 10; ++port) EXPECT_TRUE(given.insert(port).second) << port;
    }
    for (int n = 0; n < 200; ++n) {
        const int port = FreeUdpTcpPort();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(given.insert(port).second) << "port " << port << " given twice";
    }
    EXPECT_EQ(ReadLines(ScratchFolder() + "/vesk-ports-given").size(), 204u);
}

}  // namespace
}  // namespace vesk::test
