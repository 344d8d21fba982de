// The link's pure text work, row by row: what a call's calldata and uri
// become, the script that describes a call (read back by the ECMAScript
// engine itself), event items of every form, MRCP responses, page results,
// time values, completion causes, transfer statuses, prompt pieces and
// the cutting of audio into play elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClassEventAbstr.h"
#include "ClassPlayElement.h"
#include "SBjsi.h"
#include "TarnUtils.h"
#include "VeskVxiPrompt.h"
#include "VeskVxiTel.h"
#include "VxiCallData.h"
#include "VxiClient.h"
#include "VxiSession.h"
#include "VxiTalkItem.h"
#include "VxiThread.h"
#include "VxiWaveData.h"

namespace {

// The rows settle the order of work: escapes are decoded first and the result is judged
// afterwards, so an escaped slash counts as the slash it becomes. %2541 shows that decoding
// repeats: it turns into %41, then into A, and only then gets its extension. A refused name is
// replaced by default.vxml rather than reported as an error.
TEST(VxiCallDataTest, PageNamesOfCallUris) {
    struct Row {
        const char* uri;
        const char* page;
        // Printed when the row fails, because a uri such as the empty one would not identify its
        // row.
        const char* why;
    };
    const Row rows[] = {
        {"menu", "menu.vxml", "no dot: .vxml appended"},
        {"menu.xml", "menu.xml", "a dot and no .vxml: as given"},
        {"x%41y", "xAy.vxml", "%41 decoded"},
        {"%2541", "A.vxml", "the decoded percent sign decoded again"},
        {"%4", "%4.vxml", "a percent sign without two digits stays"},
        {"..%2f", "default.vxml", "decodes to a '..' segment"},
        {"a/../../b.vxml", "default.vxml", "a '..' segment inside"},
        {"%2fetc%2fpasswd", "default.vxml", "decodes to a leading '/'"},
        {"a%5cb", "default.vxml", "decodes to a backslash"},
        {"a%00b", "default.vxml", "decodes to a control character"},
        {"", ".vxml", "empty: the thread runs default.vxml"},
        {"sub/page.vxml", "sub/page.vxml", "a folder below the scripts is fine"},
        {"http://127.0.0.1:8080/a%20b.vxml", "http://127.0.0.1:8080/a b.vxml", "http: only decoded"},
    };
    for (const Row& row : rows) EXPECT_EQ(VxiCallData::PageName(row.uri), row.page) << row.why;
}

// Covers both quote styles, entities, numeric references and the backslash escape in one element,
// then input that is cut short or has no element.
TEST(VxiCallDataTest, AttributesOfCallData) {
    const auto data = VxiCallData::ReadAttributes(
        "<calldata uri=\"hello\" ani=\"sip:5550001@127.0.0.1\\0600\" dnis='x &amp; y' cc=\"true\" "
        "headers=\"a/>b\" vars=\"2:n,&lt;v&gt;\" note=\"&#233;&#x41;\" bad=\"&bogus;\">");
    // The map is const and read with at(), which throws on a missing name, so a dropped attribute
    // fails the test instead of passing as an empty value.
    EXPECT_EQ(data.at("uri"), "hello");
    // The three digits after the backslash are read as decimal: 060 is 60, the code of '<'. Read
    // as octal they would give '0'. The fourth digit is not part of the escape and stays as text.
    EXPECT_EQ(data.at("ani"), "sip:5550001@127.0.0.1<0") << "\\060 is '<'";
    EXPECT_EQ(data.at("dnis"), "x & y");
    EXPECT_EQ(data.at("cc"), "true");
    EXPECT_EQ(data.at("headers"), "a/>b") << "\"/>\" inside a value does not end it";
    EXPECT_EQ(data.at("vars"), "2:n,<v>");
    // &#233; is U+00E9, which is C3 A9 in UTF-8, and &#x41; is A. The expected literal is split in
    // two because the compiler would otherwise read the A as a further hex digit of \xA9.
    EXPECT_EQ(data.at("note"), "\xC3\xA9" "A");
    // An entity that is not known stays exactly as written, and the attribute is kept.
    EXPECT_EQ(data.at("bad"), "&bogus;");
    // A value that never closes ends the reading; what came before stays.
    const auto cut = VxiCallData::ReadAttributes("<calldata uri=\"a\" ani=\"never closed>");
    EXPECT_EQ(cut.size(), 1u);
    EXPECT_TRUE(VxiCallData::ReadAttributes("no element").empty());
}

// A call's ani and dnis are the From and To values of its INVITE; the
// page's connection URIs are the URIs in them.
TEST(VxiCallDataTest, UrisOfSipAddresses) {
    struct Row {
        const char* address;
        const char* uri;
    };
    const Row rows[] = {
        {"<sip:alice@192.0.2.1:5070>;tag=1234_5678", "sip:alice@192.0.2.1:5070"},
        {"\"Alice Smith\" <sip:alice@example.com;transport=tcp>;tag=9", "sip:alice@example.com;transport=tcp"},
        {"sip:bob@example.com;tag=77", "sip:bob@example.com"},
        {" tel:+15550001 ", "tel:+15550001"},
        {"5550001", "5550001"},
        {"<sip:open@example.com", "sip:open@example.com"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(VxiCallData::UriOf(row.address), row.uri) << row.address;
    // The same two addresses now pass through the script builder, which has to use the shortened
    // URI for the connection object and the full text for the telephone object.
    VxiThread::ScriptInputs in;
    in.ani = "\"Alice\" <sip:alice@192.0.2.1>;tag=1_2";
    in.dnis = "<sip:vxi@192.0.2.9>;tag=3_4";
    const std::wstring script = VxiThread::BuildSessionScript(in);
    EXPECT_NE(script.find(L"connection.remote.uri = 'sip:alice@192.0.2.1';"), std::wstring::npos);
    EXPECT_NE(script.find(L"connection.local.uri = 'sip:vxi@192.0.2.9';"), std::wstring::npos);
    // In the script each double quote carries a backslash, although the literal is in single
    // quotes; the C++ text \\\" stands for those two characters.
    EXPECT_NE(script.find(L"telephone.ani = '\\\"Alice\\\" <sip:alice@192.0.2.1>;tag=1_2';"), std::wstring::npos)
        << "the calling number stays as the call gave it";
}

// After the colon names and values alternate, so a,1,b,2 gives a=1 and b=2. What stands before the
// colon need not be a number: v is accepted as well as 3.
TEST(VxiCallDataTest, SessionVariablesOfVars) {
    const auto vars = VxiCallData::ReadVars("v:a,1,b,2");
    EXPECT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars.at("a"), "1");
    EXPECT_EQ(vars.at("b"), "2");
    EXPECT_TRUE(VxiCallData::ReadVars("a,1").empty()) << "no colon: none";
    EXPECT_EQ(VxiCallData::ReadVars("3:a,1,b").size(), 1u) << "a name without value is dropped";
}

// Four start lines have to be told apart. Version 1 responses read version, id, status, state, and
// version 1 events read name, id, state, version. Version 2 puts a length after the version,
// followed by id and status for a response or by name and id for an event. An RTSP wrapper around
// a version 1 message is passed over.
TEST(VxiResponseTest, ResponsesAndEventsOfBothVersions) {
    struct Row {
        const char* packet;
        bool ok;
        int id;
        int status;
        const char* event;
        const char* state;
        const char* body;
    };
    // Events carry no status, so 0 is expected for them. The lengths 120 and 80 do not match these
    // short packets, which are accepted all the same. In the 405 row with id 11, the first line
    // end closes the start line and the second is left as the body. The wrapped SPEAK-COMPLETE row
    // gives only its Completion-Cause line as body, without the line end or the More line. An id
    // of 0 is refused.
    const Row rows[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\nMRCP/1.0 7 200 IN-PROGRESS\r\nX: y\r\n", true, 7, 200, "", "IN-PROGRESS",
         "X: y\r\n"},
        {"ANNOUNCE rtsp://h/synthesizer RTSP/1.0\r\n\r\nSPEAK-COMPLETE 7 COMPLETE MRCP/1.0\r\nCompletion-Cause: 000 "
         "normal\r\nMore: x\r\n",
         true, 7, 0, "SPEAK-COMPLETE", "COMPLETE", "Completion-Cause: 000 normal"},
        {"MRCP/2.0 0000000120 RECOGNITION-COMPLETE 9 COMPLETE\r\nCompletion-Cause: 000 success\r\n", true, 9, 0,
         "RECOGNITION-COMPLETE", "COMPLETE", "Completion-Cause: 000 success\r\n"},
        {"MRCP/2.0 0000000080 9 200 COMPLETE\r\nChannel-Identifier: a\r\n", true, 9, 200, "", "COMPLETE",
         "Channel-Identifier: a\r\n"},
        {"MRCP/2.0 0000000080 11 405 COMPLETE\r\n\r\n", true, 11, 405, "", "COMPLETE", "\r\n"},
        {"MRCP/2.0 0000000080 0 405 COMPLETE\r\n", false, 0, 0, "", "", ""},
        {"MRCP/1.0 7\r\n", false, 0, 0, "", "", ""},
        {"RTSP/1.0 200 OK\r\n\r\n", false, 0, 0, "", "", ""},
        {"", false, 0, 0, "", "", ""},
        {"SPEAK-COMPLETE 7 COMPLETE MRCP/1.0", false, 0, 0, "", "", ""},
    };
    for (const Row& row : rows) {
        // Starting at -1 means that an expected 0 must have been written by the call.
        int id = -1;
        int status = -1;
        std::string event, state, body;
        EXPECT_EQ(VxiSession::GetResponseData(row.packet, id, status, event, state, body), row.ok) << row.packet;
        // For a refused packet only the return value counts; the zeros and empty strings in those
        // rows are fillers and are not compared.
        if (!row.ok) continue;
        EXPECT_EQ(id, row.id) << row.packet;
        EXPECT_EQ(status, row.status) << row.packet;
        EXPECT_EQ(event, row.event) << row.packet;
        EXPECT_EQ(state, row.state) << row.packet;
        EXPECT_EQ(body, row.body) << row.packet;
    }
}

// The header name matches in either case and the blank after the colon is optional. A cause
// without a line end, or one of two words, is not taken. Code 0 is ambiguous: "000 normal" gives
// it and so does text with no cause at all, so a caller has to look at the returned cause to tell
// them apart.
TEST(VxiResponseTest, CompletionCauses) {
    struct Row {
        const char* text;
        int code;
        const char* cause;
    };
    const Row rows[] = {
        {"MRCP/1.0 7 200 COMPLETE\r\nCompletion-Cause: 001 barge-in\r\n", 1, "barge-in"},
        {"completion-cause:000 normal\r\n", 0, "normal"},
        {"Completion-Cause:8 Error\n\r", 0, ""},
        {"Completion-Cause: 002 no-input", 0, ""},
        {"Completion-Cause: 003 a b\r\n", 0, ""},
        {"nothing", 0, ""},
        {"", 0, ""},
    };
    for (const Row& row : rows) {
        // The preset -1 shows that the code is set to 0 even when no cause is found.
        int code = -1;
        EXPECT_EQ(VxiClient::GetCompletionCause(row.text, code), row.cause) << row.text;
        EXPECT_EQ(code, row.code) << row.text;
    }
}

// The two functions differ in unit as well as in the meaning of a bare number. ConvertTimeValue
// answers in whole seconds and drops the rest, so 1500ms gives 1 and a bare 2, taken as 2 ms,
// gives 0. GetVxiTimeoutValue answers in milliseconds, so a bare 2 gives 2000.
TEST(VxiTimeTest, TimeValues) {
    EXPECT_EQ(VxiSession::ConvertTimeValue("1500ms"), 1);
    EXPECT_EQ(VxiSession::ConvertTimeValue("2s"), 2);
    EXPECT_EQ(VxiSession::ConvertTimeValue("2"), 0) << "a bare number is milliseconds";
    EXPECT_EQ(VxiSession::GetVxiTimeoutValue("2"), 2000) << "a bare number is seconds";
    EXPECT_EQ(VxiSession::GetVxiTimeoutValue("2s"), 2000);
    EXPECT_EQ(VxiSession::GetVxiTimeoutValue("250ms"), 250);
    EXPECT_EQ(VxiSession::GetVxiTimeoutValue(""), 0);
}

TEST(VxiTransferTest, StatusOfEveryResult) {
    struct Row {
        const char* result;
        bool released;
        int status;
    };
    // The result text alone does not fix the status: OK gives 7 when released is true and 1 when
    // it is false. Status 1 is also shared by noanswer and connect_timeout, and texts without a
    // status of their own, such as 603, end up as 9.
    const Row rows[] = {
        {"busy", true, 0},        {"noanswer", true, 1},           {"network_busy", true, 2},
        {"near_end_disconnect", true, 3}, {"far_end_disconnect", true, 4}, {"network_disconnect", true, 5},
        {"maxtime_disconnect", true, 6},  {"call_ended", true, 7},         {"OK", true, 7},
        {"Connected", true, 7},   {"connect_timeout", true, 1},    {"unknown", true, 9},
        {"603", true, 9},         {"OK", false, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(VeskVxiTel::TransferStatus(row.result, row.released), row.status)
            << row.result << " released " << row.released;
    }
}

TEST(VxiPageResultTest, ResultItemsAndTexts) {
    // The leading UNUSED goes together with the one character after it, be it '=' or '.'.
    // UNUSED.a=x%20y therefore keeps its name and becomes a=x y once the escape is decoded.
    EXPECT_EQ(VxiThread::PageResultText(L"UNUSED=abc"), "abc");
    EXPECT_EQ(VxiThread::PageResultText(L"UNUSED.a=x%20y"), "a=x y");
    EXPECT_EQ(VxiThread::PageResultText(L"UNUSED="), "");
    // An empty string result is still sent as an item, with the quoted word NOTHING in place of
    // the value.
    const std::vector<std::string> expr = VxiSession::PageResultItems(0, VALUE_STRING, "");
    EXPECT_EQ(expr, (std::vector<std::string>{"InfoMessageRidSystem", "var1=VxmlExit", "val1=0", "var2=VxmlExpr",
                                              "val2=\"NOTHING\""}));
    std::vector<std::string> malformed;
    const std::vector<std::string> map = VxiSession::PageResultItems(1, VALUE_MAP, "a=1&junk&b=2", &malformed);
    // Item numbers follow the position in the text, starting at 2. Here a takes 2, junk uses up 3
    // without being sent, and b takes 4, so a reader of these items must not expect numbers
    // without gaps.
    EXPECT_EQ(map, (std::vector<std::string>{"InfoMessageRidSystem", "var1=VxmlExit", "val1=1", "var2=a", "val2=1",
                                             "var4=b", "val4=2"}));
    EXPECT_EQ(malformed, std::vector<std::string>{"junk"});
}

// Assigning to session.a.b.c fails in the engine unless the objects on the way exist, so each
// proper prefix is created first, shorter before longer. The last part, c, receives the value and
// needs no object.
TEST(VxiScriptTest, SessionVariablesDeclareTheirPrefixes) {
    VxiThread::ScriptInputs in;
    in.variables = {{"a.b.c", "1"}, {"session.x", "2"}, {"a.d", "3"}};
    const std::wstring script = VxiThread::BuildSessionScript(in);
    EXPECT_NE(script.find(L"var a = new Object();\na.b = new Object();\nsession.a.b.c = '1' ;\n"), std::wstring::npos);
    EXPECT_NE(script.find(L"session.a.d = '3' ;\n"), std::wstring::npos);
    // The search begins at the first assignment, past the one declaration that is expected, so a
    // hit would be a second one that wipes what a already holds. The check above has shown that
    // the assignment is there; otherwise the search would start at npos and find nothing.
    EXPECT_EQ(script.find(L"var a = new Object();", script.find(L"session.a.b.c")), std::wstring::npos)
        << "a is declared once";
    // The leading line break matters: without it, session.session.x would match too and hide a
    // doubled prefix.
    EXPECT_NE(script.find(L"\nsession.x = '2' ;\n"), std::wstring::npos);
    // The script only adds members to session; creating it anew would throw away what the engine
    // context keeps there.
    EXPECT_EQ(script.find(L"session = new Object"), std::wstring::npos);
}

// The whole script a call's page starts with, and the two parts the log shows.
TEST(VxiScriptTest, TheWholeSessionScriptAndItsParts) {
    VxiThread::ScriptInputs in;
    in.ani = "sip:alice@192.0.2.1";
    in.dnis = "<sip:vxi@192.0.2.9>;tag=3";
    in.uui = "u'u";
    // In the headers value \1 stands between name and value, and \2 ends the value.
    in.connectData = {{"target_uri", "sip:t@h"}, {"proto", "sip"}, {"orig_chan", "7"}, {"headers", "X-A\1one\2\3"}};
    in.channel = 12;
    in.transactionCount = 34;
    in.transactionId = "tid";
    in.runId = "rid";
    in.logFileName = "log.txt";
    in.variables = {{"a.b", "1"}, {"session.x", "2"}};
    std::wstring variables;
    std::wstring headers;
    // The list for refused names may be null. The last two arguments receive copies of parts that
    // are also in the returned script.
    const std::wstring script = VxiThread::BuildSessionScript(in, nullptr, &variables, &headers);
    EXPECT_EQ(variables, L"var a = new Object();\nsession.a.b = '1' ;\nsession.x = '2' ;\n");
    EXPECT_EQ(headers, L"connection.header = new Array ;\nconnection.header[0] = new Array ; \n"
                       L"connection.header[0].name='X-A' ; \nconnection.header[0].value='one' ; \n");
    // The order of lines is part of the contract: an object has to be created before its members
    // are set. The variable and header parts come last, and the header part relies on connection,
    // which is created further up. Numbers such as the channel 12 arrive as quoted strings.
    EXPECT_EQ(script,
              L"var telephone = new Object();\ntelephone.ani = 'sip:alice@192.0.2.1';\n"
              L"telephone.dnis = '<sip:vxi@192.0.2.9>;tag=3';\nvar navigator = new Object();\n"
              L"navigator.appName = 'SpeechWorks OpenSpeech Browser PIK';\nnavigator.userAgent = 'OpenVXI/2.0';\n"
              L"navigator.appCodeName = 'OpenVXI';\nnavigator.appVersion = '2.0';\nvar connection = new Object();\n"
              L"connection.local = new Object();\nconnection.local.uri = 'sip:vxi@192.0.2.9';\n"
              L"connection.target = 'sip:t@h';\nconnection.remote = new Object();\n"
              L"connection.remote.uri = 'sip:alice@192.0.2.1';\nconnection.protocol = new Object();\n"
              L"connection.protocol.name = 'sip';\nconnection.protocol.version = '1';\nconnection.aai = 'u\\'u';\n"
              L"connection.originator = 'remote';\nconnection.redirect = 'unknown' ;\nconnection.orig_chan = '7' ;\n"
              L"var environment = new Object() ; \nenvironment.chan_num = '12';\nenvironment.trans_num = '34';\n"
              L"environment.trans_id = 'tid';\nenvironment.run_id = 'rid';\nenvironment.log_file_name = 'log.txt';\n" +
                  variables + headers);
}

TEST(VxiScriptTest, HeaderPairs) {
    std::vector<std::string> malformed;
    // The entry "broken" has no \1 between name and value. It is reported and uses up no index, so
    // X-B becomes header[1]; the array keeps no gap, unlike the numbering of page result items.
    const std::wstring script =
        VxiThread::BuildHeaderScript("X-A\1it's\2broken\2\3X-B\1two\2\3", &malformed);
    // A single quote in a header value is replaced by an underscore, whereas other script values
    // keep it behind a backslash.
    EXPECT_EQ(script,
              L"connection.header = new Array ;\nconnection.header[0] = new Array ; \n"
              L"connection.header[0].name='X-A' ; \nconnection.header[0].value='it_s' ; \n"
              L"connection.header[1] = new Array ; \nconnection.header[1].name='X-B' ; \n"
              L"connection.header[1].value='two' ; \n");
    EXPECT_EQ(malformed, std::vector<std::string>{"broken"});
    // With no headers nothing is written, not even the empty array.
    EXPECT_EQ(VxiThread::BuildHeaderScript(""), L"");
}

// The script run by the ECMAScript engine: hostile values stay values.
TEST(VxiScriptTest, HostileCallDataStaysData) {
    // The engine has to be initialised before a resource is created, and the resource before a
    // context. The ASSERT checks end the test at once, since the following lines use the pointers.
    SBjsiInit(nullptr, 0, 16 << 20, 128 << 10, 100000);
    VXIjsiInterface* jsi = nullptr;
    ASSERT_EQ(SBjsiCreateResource(nullptr, &jsi), VXIjsi_RESULT_SUCCESS);
    VXIjsiContext* context = nullptr;
    ASSERT_EQ(jsi->CreateContext(jsi, &context), VXIjsi_RESULT_SUCCESS);
    VxiThread::ScriptInputs in;
    // The value tries to close its literal with a quote, run an assignment and break the line. The
    // bytes E2 80 A8 are U+2028, which older ECMAScript treats as a line end inside a literal. The
    // C++ literal is split because the e of "end" would be read as a hex digit.
    in.ani = "x';pwned=1;'\\\n\r\xE2\x80\xA8" "end";
    in.dnis = "</script>\"";
    in.variables = {{"good", "v'\\"}, {"bad;pwned=2;x", "1"}, {"1x", "2"}};
    in.connectData = {{"headers", std::string("H\1a'b\\\2\3")}};
    std::vector<std::string> refused;
    const std::wstring script = VxiThread::BuildSessionScript(in, &refused);
    ASSERT_EQ(jsi->EvalScript(jsi, context, script.c_str(), nullptr), VXIjsi_RESULT_SUCCESS);
    // Evaluates an expression and copies its string out before the value, which belongs to the
    // caller, is destroyed. A failed evaluation or another type comes back as a marker text, so
    // the comparison fails with a readable message instead of a bad cast.
    auto read = [&](const wchar_t* expression) {
        VXIValue* value = nullptr;
        if (jsi->Eval(jsi, context, expression, &value) != VXIjsi_RESULT_SUCCESS || value == nullptr) return std::wstring(L"<none>");
        std::wstring text = VXIValueGetType(value) == VALUE_STRING
                                ? std::wstring(VXIStringCStr(reinterpret_cast<VXIString*>(value)))
                                : std::wstring(L"<other>");
        VXIValueDestroy(&value);
        return text;
    };
    EXPECT_EQ(read(L"telephone.ani"), TarnUtils::t2w(in.ani)) << "every character of the hostile ani, none run";
    // The address has no angle brackets, so UriOf cuts it at the first semicolon and x' remains.
    EXPECT_EQ(read(L"connection.remote.uri"), TarnUtils::t2w(VxiCallData::UriOf(in.ani)));
    EXPECT_EQ(read(L"telephone.dnis"), L"</script>\"");
    EXPECT_EQ(read(L"session.good"), L"v'\\");
    EXPECT_EQ(read(L"connection.header[0].value"), L"a_b\\");
    // typeof on a name that was never assigned yields "undefined" without an error, so this shows
    // that neither the value with pwned=1 nor the name with pwned=2 was run.
    EXPECT_EQ(read(L"typeof pwned"), L"undefined");
    // A variable's name becomes code and cannot be quoted like its value, so an unfit name is left
    // out and reported. The report is in sorted order, not in the order given above.
    EXPECT_EQ(refused, (std::vector<std::string>{"1x", "bad;pwned=2;x"}));
    jsi->DestroyContext(jsi, &context);
    SBjsiDestroyResource(&jsi);
}

TEST(VxiPromptTest, SpeakRequestPieces) {
    bool unterminated = false;
    // Each piece holds one audio element and is wrapped as a request of its own. Text before the
    // first audio, "Hi ", is repeated in every piece, while " and " stays with the audio it
    // follows.
    const std::vector<std::wstring> three = VeskVxiPrompt::SplitSpeakRequest(
        L"<speak>Hi <audio src=\"a\"/> and <audio src=\"b\">x</audio><audio src=\"c\"/></speak>", &unterminated);
    EXPECT_EQ(three, (std::vector<std::wstring>{L"<speak>Hi <audio src=\"a\"/> and </speak>",
                                                L"<speak>Hi <audio src=\"b\">x</audio></speak>",
                                                L"<speak>Hi <audio src=\"c\"/></speak>"}));
    EXPECT_FALSE(unterminated);
    EXPECT_EQ(VeskVxiPrompt::SplitSpeakRequest(L"<speak><audio src=\"a\"/></speak>").size(), 1u);
    EXPECT_EQ(VeskVxiPrompt::SplitSpeakRequest(L"<speak><mark name=\"m\"/><audio src=\"a\"/><audio src=\"b\"/></speak>")
                  .size(),
              1u)
        << "a mark keeps the text whole";
    // When </speak> is missing, the flag is set and the last piece still gets its closing tag.
    const auto open = VeskVxiPrompt::SplitSpeakRequest(L"<speak><audio src=\"a\"/><audio src=\"b\"/>", &unterminated);
    EXPECT_TRUE(unterminated);
    EXPECT_EQ(open.back(), L"<speak><audio src=\"b\"/></speak>");
}

TEST(VxiPromptTest, FileRequests) {
    struct Row {
        const wchar_t* text;
        bool ok;
        const wchar_t* files;
        const wchar_t* fail;
        const wchar_t* end;
    };
    // The src value is returned as one text, commas included. Text inside the audio element
    // becomes fail and text behind it becomes end, both trimmed: the second row gives "sorry" and
    // "goodbye". An unquoted src or an unclosed audio element makes the call return false, and the
    // other columns of such a row are not compared.
    const Row rows[] = {
        {L"<speak><audio src=\"a.ulaw,b.ulaw\"/></speak>", true, L"a.ulaw,b.ulaw", L"", L""},
        {L"<speak><audio src=\"a\"> sorry </audio> goodbye </speak>", true, L"a", L"sorry", L"goodbye"},
        {L"<speak><audio src=\"a\"/>after</speak>", true, L"a", L"", L"after"},
        {L"<speak><audio src=a/></speak>", false, L"", L"", L""},
        {L"<speak><audio src=\"a\"></speak>", false, L"a", L"", L""},
    };
    for (const Row& row : rows) {
        std::wstring files, fail, end;
        EXPECT_EQ(VxiTalk::ParseFileSpeakRequest(row.text, files, fail, end), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(files, row.files);
        EXPECT_EQ(fail, row.fail);
        EXPECT_EQ(end, row.end);
    }
}

TEST(VxiWaveTest, AudioCutIntoElements) {
    struct Row {
        int length;
        const char* coder;
        std::vector<int> sizes;
    };
    // The coder sets the block size: 160 bytes for the empty name, 33 for gsm and 24 for g723.
    // Whatever is left forms a shorter last element, so 321 bytes give 160, 160 and 1, and 50
    // bytes of g723 give 24, 24 and 2. No audio gives no elements.
    const Row rows[] = {
        {321, "", {160, 160, 1}}, {320, "", {160, 160}}, {66, "gsm", {33, 33}},
        {50, "g723", {24, 24, 2}}, {20, "g729", {20}},   {0, "", {}},
    };
    for (const Row& row : rows) {
        const std::string audio(static_cast<size_t>(row.length), 'x');
        int total = 0;
        std::unique_ptr<VxiWaveData> wave(
            VxiTalkItem::CutWave(audio.data(), row.length, VxiTalkItem::BlockSize(row.coder), &total));
        EXPECT_EQ(total, row.length);
        std::vector<int> sizes;
        bool lastFlagged = false;
        // TakeFirst removes the element from the wave and returns null once it is empty. The taken
        // element is then the caller's to release, and GetCount tells how many are still waiting.
        for (ClassPlayElement* element = wave->TakeFirst(); element != nullptr; element = wave->TakeFirst()) {
            sizes.push_back(element->GetLength());
            lastFlagged = element->IsLast();
            EXPECT_EQ(element->IsLast(), wave->GetCount() == 0) << "only the last element is flagged last";
            ClassPlayElement::Delete(element, 0);
        }
        EXPECT_EQ(sizes, row.sizes) << row.length << " bytes, coder '" << row.coder << "'";
        // Audio of length 0 has no element that could carry the flag.
        if (!sizes.empty()) {
            EXPECT_TRUE(lastFlagged);
        }
    }
}

TEST(VxiTextTest, ScriptLiterals) {
    // The result is the inside of a literal, without the enclosing quotes. Line ends, U+2028 and
    // U+2029 among them, and the control character become escapes, since a raw one could end the
    // literal early.
    EXPECT_EQ(VxiThread::ScriptLiteral(L"a'b\\c\n\r\x2028\x2029\x01"), L"a\\'b\\\\c\\n\\r\\u2028\\u2029\\x01");
    // A character beyond U+FFFF passes unchanged. It is a single wchar_t here, which needs the
    // 32-bit type found on Linux.
    EXPECT_EQ(VxiThread::ScriptLiteral(L"\x1F600"), L"\x1F600");
}

TEST(VxiTextTest, GrammarHash) {
    EXPECT_EQ(VxiClient::GrammarHash(L""), 0u);
    // Each character is shifted left by its position and added: 97 + (98 << 1) = 293. Order
    // therefore counts, and "ba" would give another sum.
    EXPECT_EQ(VxiClient::GrammarHash(L"ab"), static_cast<uint32_t>('a') + (static_cast<uint32_t>('b') << 1));
    // Thirty characters are enough to pass position 24, where the shift starts again at 0.
    std::wstring long_(30, L'a');
    uint32_t expected = 0;
    for (size_t i = 0; i < long_.size(); ++i) expected += static_cast<uint32_t>('a') << (i % 24);
    EXPECT_EQ(VxiClient::GrammarHash(long_), expected);
}

}  // namespace
