// Host facilities: settings from the file tree, hardware addresses and
// adapters, processor load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnUtils.h"
#include "TestSupport.h"
#include "WinUtils.h"
#include "platform/CpuUsage.h"
#include "platform/HardwareAddress.h"

namespace fs = std::filesystem;
using vesk::test::ReadFile;
using vesk::test::WriteFile;

namespace {

// Used as a pair: take LogSize before the action, then pass it to LogSince to get only what the
// action logged. Both read the file anew, and substr throws if the log has become shorter than
// start.
std::string LogSince(size_t start) { return ReadFile(g_pLog->GetFilename()).substr(start); }
size_t LogSize() { return ReadFile(g_pLog->GetFilename()).size(); }

// ---- Settings ----------------------------------------------------------

class RegistryTest : public ::testing::Test {
protected:
    // Builds a settings tree in which directories are keys and files are values, then points
    // VESK_SETTINGS_ROOT at it. Outside is written next to the root, not in it, so that
    // StaysInsideTheTree has a real file to miss.
    void SetUp() override {
        TarnGlobals::InitStatic();
        m_root = fs::current_path().string() + "/registry";
        fs::create_directories(m_root + "/SOFTWARE/Ostrel/Vesk");
        WriteFile(m_root + "/SOFTWARE/Ostrel/Vesk/Version", "3.0.123\n");
        WriteFile(m_root + "/SOFTWARE/Ostrel/Vesk/Crlf", "value\r\nsecond line\n");
        WriteFile(m_root + "/SOFTWARE/Ostrel/Vesk/Empty", "");
        WriteFile(m_root + "/SOFTWARE/Ostrel/Vesk/Long", std::string(1200, 'x'));
        WriteFile(m_root + "/SOFTWARE/Ostrel/Name", "top");
        WriteFile(fs::current_path().string() + "/Outside", "secret");
        setenv("VESK_SETTINGS_ROOT", m_root.c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed for the tests that follow. The
    // files stay on disk and are written again by the next SetUp.
    void TearDown() override { unsetenv("VESK_SETTINGS_ROOT"); }
    std::string m_root;
};

// A value is the first line of its file without the line ending, cut to 998 characters: the 1200
// written to Long come back as 998. An empty file and a path ending in a slash both give an empty
// string, and neither counts as an error.
TEST_F(RegistryTest, ReadsValues) {
    const struct {
        const char* path;
        std::string value;
    } cases[] = {
        {"SOFTWARE/Ostrel/Vesk/Version", "3.0.123"},
        {"SOFTWARE/Ostrel/Vesk/Crlf", "value"},
        {"SOFTWARE/Ostrel/Vesk/Empty", ""},
        {"SOFTWARE/Ostrel/Vesk/Long", std::string(998, 'x')},
        {"SOFTWARE/Ostrel/Name", "top"},
        {"SOFTWARE/Ostrel/Vesk/", ""},  // no value name
    };
    const size_t start = LogSize();
    for (const auto& c : cases) EXPECT_EQ(WinUtils::GetRegistryKey(c.path, false), c.value) << c.path;
    EXPECT_EQ(LogSince(start).find("Unable"), std::string::npos);
}

// The quiet flag silences a missing value, not a missing key. The message names the path only as
// far as the first key that fails, so Vesk below Nope is not mentioned.
TEST_F(RegistryTest, MissingKeyIsReportedEvenWhenQuiet) {
    for (bool quiet : {false, true}) {
        // Measured anew in each pass, otherwise the lines of the first pass would satisfy the
        // checks of the quiet one.
        const size_t start = LogSize();
        EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Nope/Vesk/Version", quiet), "");
        const std::string log = LogSince(start);
        EXPECT_NE(log.find("-!-Error 2 while at 'Getting reg key'"), std::string::npos) << log;
        EXPECT_NE(log.find("- -Unable to open key 'SOFTWARE/Nope/', error 2"), std::string::npos) << log;
    }
    // A value where a key should be.
    const size_t start = LogSize();
    // Name is a file, so it cannot be opened as a directory; on Linux error 20 is ENOTDIR, where
    // an absent key gives 2, ENOENT.
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Ostrel/Name/Sub", false), "");
    EXPECT_NE(LogSince(start).find("Unable to open key 'SOFTWARE/Ostrel/Name/', error 20"), std::string::npos);
}

TEST_F(RegistryTest, MissingValueIsReportedUnlessQuiet) {
    size_t start = LogSize();
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Ostrel/Vesk/Missing", false), "");
    std::string log = LogSince(start);
    EXPECT_NE(log.find("-!-Error 2 while at 'Getting reg key value'"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to get key 'SOFTWARE/Ostrel/Vesk/Missing', error 2"), std::string::npos) << log;

    // Moves past the lines the loud call has just logged, since the quiet calls must add nothing
    // at all.
    start = LogSize();
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Ostrel/Vesk/Missing", true), "");
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Ostrel/Vesk", true), "");  // a key, not a value
    EXPECT_EQ(LogSince(start), "");
}

// Both paths with ".." would resolve to the existing file Outside, so following them would return
// its text. The last lookup shows that an ordinary path still works.
TEST_F(RegistryTest, StaysInsideTheTree) {
    EXPECT_EQ(WinUtils::GetRegistryKey("../Outside", true), "");
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/../../Outside", true), "");
    EXPECT_EQ(WinUtils::GetRegistryKey("SOFTWARE/Ostrel/Vesk/Version", true), "3.0.123");
}

// ---- Adapters ----------------------------------------------------------

std::vector<tarn::plat::HardwareInterface> g_fakeInterfaces;
// Returns the global list as it is at the time of the call, so UseFake changes the adapters by
// refilling that list.
std::vector<tarn::plat::HardwareInterface> FakeInterfaces() { return g_fakeInterfaces; }

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarnGlobals::InitStatic();
        TarnUtils::m_sAdapter = "0";
    }
    // Both settings are static and outlive the test. MachineAdaptersMatchSysfs installs no fake
    // and depends on the source having been reset here.
    void TearDown() override {
        tarn::plat::SetHardwareSource(nullptr);
        TarnUtils::m_sAdapter = "0";
    }
    // The last address byte is the index plus one, so adapter 2 is 02-00-00-00-00-03. The expected
    // strings in PrintAdaptersListsEveryAdapter put a fixed 0 before that digit, which holds for
    // up to nine adapters.
    static void UseFake(size_t count) {
        g_fakeInterfaces.clear();
        for (size_t i = 0; i < count; ++i)
            g_fakeInterfaces.push_back({"if" + std::to_string(i), {0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)}});
        tarn::plat::SetHardwareSource(FakeInterfaces);
    }
};

// An explicit index is answered as given: with adapters 0 to 2, "3" yields an empty string and no
// other adapter is tried, nor does the remembered one change. Only an empty argument turns to
// m_sAdapter.
TEST_F(AdapterTest, GivenAdapterIsReadWithoutSearch) {
    UseFake(3);
    EXPECT_EQ(WinUtils::GetMacAddress("2"), "02-00-00-00-00-03");
    EXPECT_EQ(WinUtils::GetMacAddress("3"), "");
    EXPECT_EQ(WinUtils::GetMacAddress("x"), "");
    EXPECT_EQ(WinUtils::GetMacAddress("-1"), "");
    EXPECT_EQ(TarnUtils::m_sAdapter, "0");
    EXPECT_EQ(WinUtils::GetMacAddress(""), "02-00-00-00-00-01");
}

// Adapter 7 does not exist among two, so the search settles on 0 and remembers it. With no
// adapters the search finds nothing and the remembered "4" is kept.
TEST_F(AdapterTest, RememberedAdapterFallsBackToTheFirstThatAnswers) {
    UseFake(2);
    TarnUtils::m_sAdapter = "7";
    EXPECT_EQ(WinUtils::GetMacAddress(""), "02-00-00-00-00-01");
    EXPECT_EQ(TarnUtils::m_sAdapter, "0");

    UseFake(0);
    TarnUtils::m_sAdapter = "4";
    EXPECT_EQ(WinUtils::GetMacAddress(""), "");
    EXPECT_EQ(TarnUtils::m_sAdapter, "4");
}

TEST_F(AdapterTest, PrintAdaptersListsEveryAdapter) {
    for (size_t count : {0u, 1u, 3u}) {
        UseFake(count);
        const size_t start = LogSize();
        const std::vector<std::string> list = TarnUtils::PrintAdapters();
        ASSERT_EQ(list.size(), count);
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(list[i], std::to_string(i) + ":02-00-00-00-00-0" + std::to_string(i + 1));
        if (count == 1) {
            EXPECT_NE(LogSince(start).find("-!-Adapter '0'      AC is '02-00-00-00-00-01'"), std::string::npos);
        }
    }
}

// What /sys/class/net shows: six-byte, non-zero, non-loopback addresses in
// interface-index order.
std::vector<std::string> SysfsAddresses() {
    // Directory order is unspecified, so the map sorts by interface index, the order in which the
    // adapters are expected.
    std::map<int, std::string> byIndex;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty range instead of an
    // exception; the result is then empty and the test is skipped.
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        const std::string base = entry.path().string() + "/";
        std::string address = ReadFile(base + "address");
        const std::string type = ReadFile(base + "type");
        const std::string index = ReadFile(base + "ifindex");
        if (!address.empty() && address.back() == '\n') address.pop_back();
        // Six pairs of hex digits and five colons make 17 characters, which is why the newline is
        // stripped first. Type 772 is the Linux loopback type.
        if (address.size() != 17 || address == "00:00:00:00:00:00" || std::atoi(type.c_str()) == 772) continue;
        for (char& c : address)
            if (c == ':') c = '-';
        byIndex[std::atoi(index.c_str())] = address;
    }
    std::vector<std::string> result;
    for (const auto& [index, address] : byIndex) result.push_back(address);
    return result;
}

TEST_F(AdapterTest, MachineAdaptersMatchSysfs) {
    const std::vector<std::string> expected = SysfsAddresses();
    if (expected.empty()) GTEST_SKIP() << "no interface with a hardware address";
    const std::vector<std::string> list = WinUtils::PrintAdapters();
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i], std::to_string(i) + ":" + expected[i]);
        EXPECT_EQ(WinUtils::GetMacAddress(std::to_string(i)), expected[i]);
    }
    // An index assumed to be beyond the adapters of the machine, to force the fallback to the
    // first one.
    TarnUtils::m_sAdapter = "99";
    EXPECT_EQ(WinUtils::GetMacAddress(""), expected[0]);
    EXPECT_EQ(TarnUtils::m_sAdapter, "0");
}

// ---- Processor load and drive ----------------------------------------------

TEST(CpuUsageTest, LoadFromCounterDeltas) {
    const std::string path = fs::current_path().string() + "/stat";
    // Writes the aggregate line in the field order of /proc/stat. The 5000 is the same in each
    // write, so it cancels out of every difference, and the cpu0 line must not affect the load.
    auto write = [&](uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait) {
        WriteFile(path, "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " +
                            std::to_string(idle) + " " + std::to_string(iowait) +
                            " 0 0 0 5000 0\ncpu0 1 2 3 4\n");
    };
    tarn::plat::CpuUsage usage(path);
    write(100, 100, 800, 0);
    EXPECT_EQ(usage.Sample(), 50);  // primes
    // User grows by 30 and system by 10, idle by 50 and iowait by 10: 40 busy out of 100. Waiting
    // for I/O counts as idle.
    write(130, 110, 850, 10);       // busy 40 of 100
    EXPECT_EQ(usage.Sample(), 40);
    EXPECT_EQ(usage.Sample(), 40);  // no movement: the last load
    write(230, 110, 850, 10);       // busy 100 of 100
    EXPECT_EQ(usage.Sample(), 100);
    write(230, 110, 950, 10);       // idle only
    EXPECT_EQ(usage.Sample(), 0);
    fs::remove(path);
    EXPECT_EQ(usage.Sample(), 0);   // unreadable: the last load

    // A file that was never readable gives the starting value of 50 each time, and failed reads do
    // not prime the object.
    tarn::plat::CpuUsage missing(path + ".none");
    EXPECT_EQ(missing.Sample(), 50);
    EXPECT_EQ(missing.Sample(), 50);
    EXPECT_FALSE(missing.IsPrimed());
}

// The real load varies, so only its bounds can be checked; the drive letter is expected to be C on
// any host.
TEST(WinUtilsTest, CpuUseAndDrive) {
    for (int i = 0; i < 3; ++i) {
        const int load = WinUtils::GetCpuUse();
        EXPECT_GE(load, 0);
        EXPECT_LE(load, 100);
        EXPECT_GE(TarnUtils::GetCpuUse(), 0);
    }
    EXPECT_EQ(WinUtils::GetCurrentDrive(), 'C');
}

}  // namespace
