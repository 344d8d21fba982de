// The client as a service: its embedded-object library loaded by name (and
// the process ended when it is missing), the grammar cache, the operator
// command, streamers and sessions spread over them.
#include <gtest/gtest.h>

#include "TarnParameters.h"
#include "VeskLog.h"
#include "VeskVxiLog.h"
#include "VxiFixture.h"
#include "VxiStreamer.h"
#include "platform/ModuleLoader.h"

namespace {

using vxitest::VxiFixture;

class VxiClientTest : public VxiFixture {};

typedef void (*EmbeddedFunction)(VxiSession*, TarnParameters*, TarnParameters*);

TEST_F(VxiClientTest, EmbeddedLibraryIsLoadedByName) {
    Start(1, "Embedded=\"sample\"");
    ASSERT_NE(m_pClient->GetEmbeddedHandle(), nullptr);
    tarn::plat::ModuleHandle module;
    module.handle = m_pClient->GetEmbeddedHandle();
    auto function = reinterpret_cast<EmbeddedFunction>(tarn::plat::GetSymbol(module, "get_date"));
    ASSERT_NE(function, nullptr);
    TarnParameters in(__FILE__, __LINE__);
    TarnParameters out(__FILE__, __LINE__);
    function(Session(0), &in, &out);
    ASSERT_EQ(out.m_Items.size(), 5u);
    // The process clock of the test: 14 November 2023.
    EXPECT_EQ(out.m_Items[0].substr(0, 11), "date=202311");
    EXPECT_EQ(out.m_Items[2], "when.year=2023");
}

// The error number says why: no such file (ENOENT), or a file that is no
// library the loader can take (ENOEXEC).
TEST_F(VxiClientTest, MissingOrBrokenEmbeddedLibraryEndsTheProcessWith3) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(Start(1, "Embedded=\"nothere\""), ::testing::ExitedWithCode(3),
                "Failed to load dynamic library 1 'libembedded_nothere.dll' err 2 - '.*nothere.*'");
    // The loader's number for a file that is there but is no library.
    const std::string broken = vesk::test::ScratchFolder() + "/libembedded_broken.dll";
    vesk::test::WriteFile(vesk::test::ScratchFolder() + "/libembedded_broken.so", "not a library");
    std::string why;
    int code = 0;
    EXPECT_FALSE(tarn::plat::LoadModule(broken, &why, &code));
    EXPECT_EQ(code, ENOEXEC) << why;
}

VXIlogResult VError(VXIlogInterface* self, const VXIchar* module, VXIunsigned id, const VXIchar* format, ...) {
    va_list args;
    va_start(args, format);
    const VXIlogResult result = VeskVxiLog::VeskVError(self, module, id, format, args);
    va_end(args);
    return result;
}

// The interpreter's errors reach a log kept at Warning when the service
// logs them loud (LogVxiErrors); otherwise they are information.
TEST_F(VxiClientTest, InterpreterErrorsKeepTheirLevel) {
    Start(1, "LogVxiErrors=\"true\"");
    VeskLog warnings(0, "vxi-errors", 1, LOG_WARNING, true);
    VeskLog everything(0, "vxi-all", 1, LOG_INFO, true);
    struct Row {
        const char* service;  // whose LogVxiErrors counts
        bool vError;
        VeskLog* log;
        bool written;
    };
    const Row rows[] = {
        {"vxi", false, &warnings, true},
        {"vxi", true, &warnings, true},
        {"nosuchservice", false, &warnings, false},
        {"nosuchservice", true, &warnings, false},
        {"nosuchservice", false, &everything, true},
    };
    int id = 700;
    for (const Row& row : rows) {
        ++id;
        VeskVxiLog log("unused", row.log, row.service);
        if (row.vError) {
            VError(&log, L"inet", static_cast<VXIunsigned>(id), L"fetch of page %d failed", id);
        } else {
            VeskVxiLog::VeskError(&log, L"inet", static_cast<VXIunsigned>(id), L"fetch of page %d failed", id);
        }
        const std::string line = std::string(row.vError ? "-VERR-" : "-ERR-") + "inet fetch of page " +
                                 std::to_string(id) + " failed";
        EXPECT_EQ(LogHas(line), row.written) << line << " in " << row.log->GetLog()->GetFilename();
    }
}

TEST_F(VxiClientTest, GrammarCacheCountsEachTextOnce) {
    Start(1);
    bool added = false;
    EXPECT_EQ(m_pClient->CheckAddGrammar(L"<grammar>yes</grammar>", added), 1u);
    EXPECT_TRUE(added);
    EXPECT_EQ(m_pClient->CheckAddGrammar(L"<grammar>yes</grammar>", added), 1u);
    EXPECT_FALSE(added);
    EXPECT_EQ(m_pClient->GetSizes(), "Gr cache 1");
}

TEST_F(VxiClientTest, SessionsAreSpreadOverTheStreamers) {
    Start(3, "Streamers=\"2\"");
    ASSERT_EQ(m_pClient->GetStreamerCount(), 2u);
    EXPECT_EQ(m_pClient->GetStreamer(0)->GetSessionCount(), 2u);
    EXPECT_EQ(m_pClient->GetStreamer(1)->GetSessionCount(), 1u);
    EXPECT_EQ(Session(0)->AudioSockets().GetStreamer(), m_pClient->GetStreamer(0));
    EXPECT_EQ(Session(1)->AudioSockets().GetStreamer(), m_pClient->GetStreamer(1));
    EXPECT_EQ(Session(2)->AudioSockets().GetStreamer(), m_pClient->GetStreamer(0));
}

TEST_F(VxiClientTest, OperatorCommand) {
    Start(1);
    vesk::test::StdoutCapture capture;
    m_pClient->HandleCommand({"client", "vxi"});
    m_pClient->HandleCommand({"client", "vxi", "setvar", "a", "1"});
    m_pClient->HandleCommand({"client", "vxi", "setvar", "b"});
    const std::string text = capture.Take();
    EXPECT_NE(text.find("vxi: What?"), std::string::npos);
    EXPECT_EQ(m_pClient->GetEmbeddedVariable("a"), "1");
    EXPECT_EQ(m_pClient->GetEmbeddedVariable("b"), "");
    EXPECT_TRUE(WaitLog("Format: client vxi setvar <var_name> <var_value>"));
}

}  // namespace
