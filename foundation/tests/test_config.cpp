// The configuration store: the configuration file, the call-script file's
// properties and command lists, run-time changes, and documents from the
// network.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TarnGlobals.h"
#include "TarnXercesHelper.h"
#include "TestSupport.h"

using vesk::test::WriteFile;
using xercesc::DOMNode;

namespace {

// Drives TarnXercesHelper with files and strings that the tests write themselves, in three groups:
// configuration files and run-time settings, call-script files, and documents from the network.
// Globals and Xerces are set up once for the process, before the first test, because the parsing
// below needs them. Configuration tests parse a file and read values back from the store;
// call-script tests also register a callback that records the command lists in g_Lists. Input that
// is fatal to the process runs in death tests that expect exit status 155, while a refused network
// document only comes back as null with an error text.
class ConfigEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        TarnGlobals::InitStatic();
        ASSERT_TRUE(TarnXercesHelper::InitXerces());
    }
};
// The initialiser is what counts: it registers the environment before main runs the tests.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// Runs a statement in a death test with standard output sent to the error
// stream, so that the printed reason can be matched.
#define EXPECT_EXIT_155(statement, pattern)                                                  \
    EXPECT_EXIT(                                                                             \
        {                                                                                    \
            dup2(2, 1);                                                                      \
            statement;                                                                       \
        },                                                                                   \
        ::testing::ExitedWithCode(155), pattern)

// The wanted configuration comes second and has two Services sections, so both skipping and
// merging are exercised. The grammar it names is not written by the tests, so the load must do
// without it, and the stray element after "main" must not matter.
const char* const kConfigFile = R"(<?xml version="1.0"?>
<!DOCTYPE VeskConfig SYSTEM "no-such-grammar.dtd">
<VeskConfig>
  <Configuration Name="other">
    <Log Level="ERROR"/>
  </Configuration>
  <Configuration Name="main">
    <Log Level="VERBOSE" NumberOfFiles="7"/>
    <ConfigFileName Value="Script.XML"/>
    <Services>
      <Sip Instance="ivr1" Capacity="30">
        <Rtp Coders="PCMU" Streamers="4"/>
      </Sip>
    </Services>
    <Environment AfterTransferDelay="5"/>
    <Services>
      <Mrcp Instance="asr2" Capability="ASR"/>
    </Services>
  </Configuration>
  <NotAConfiguration/>
</VeskConfig>
)";

TEST(ConfigFile, LoadsTheNamedConfiguration) {
    WriteFile("vesk.xml", kConfigFile);
    TarnXercesHelper store;
    // False means loaded here, and true that no configuration had the name; ParseBroxConfigFile
    // below returns true on success instead.
    ASSERT_FALSE(store.ParseConfigFile("vesk.xml", "main"));

    struct Case {
        const char* instance;  // nullptr: two-part lookup
        const char* section;
        const char* key;
        const char* expected;
    };
    // A service's own attributes are found under the section "Service", whatever its element is
    // called (Sip, Mrcp); an element inside it, such as Rtp, is found under its own name. Lookups
    // stay within one instance: asr2 has no Rtp, so it does not see the coders of ivr1.
    const Case cases[] = {
        {nullptr, "Log", "Level", "VERBOSE"},
        {nullptr, "Log", "NumberOfFiles", "7"},
        {nullptr, "Environment", "AfterTransferDelay", "5"},
        {nullptr, "Log", "Missing", ""},
        {nullptr, "NoSection", "Level", ""},
        {"ivr1", "Service", "Capacity", "30"},
        {"ivr1", "Service", "Instance", "ivr1"},
        {"ivr1", "Rtp", "Coders", "PCMU"},
        {"asr2", "Service", "Capability", "ASR"},
        {"asr2", "Rtp", "Coders", ""},
        {"ivr1", "Service", "Missing", ""},
        {"nobody", "Service", "Capacity", ""},
    };
    for (const Case& c : cases) {
        const char* value =
            c.instance ? store.GetConfig(c.instance, c.section, c.key) : store.GetConfig(c.section, c.key);
        // A missing value is an empty string, not null; callers can read the result without a
        // test.
        ASSERT_NE(value, nullptr) << c.section << "/" << c.key;
        EXPECT_STREQ(value, c.expected) << (c.instance ? c.instance : "") << " " << c.section << "/" << c.key;
    }
    // A plain key is the attribute "Value" of the section of that name;
    // the file's text is kept as written.
    EXPECT_STREQ(store.GetConfig("ConfigFileName"), "Script.XML");
    ASSERT_NE(store.GetConfig("NeverSet"), nullptr);
    EXPECT_STREQ(store.GetConfig("NeverSet"), "");

    // Instances from both Services sections form one list in document order, and an index past its
    // end gives an empty name.
    ASSERT_EQ(store.GetServOptionsCount(), 2u);
    EXPECT_EQ(store.GetServOptionsInstance(0), "ivr1");
    EXPECT_EQ(store.GetServOptionsInstance(1), "asr2");
    EXPECT_EQ(store.GetServOptionsInstance(2), "");
}

// ClassConfig is accepted as the root as well, and the constructor with a file and a name loads at
// once.
TEST(ConfigFile, ClassConfigRootAndConstructor) {
    WriteFile("class.xml", R"(<ClassConfig><Configuration Name="c"><Log Level="INFO"/></Configuration></ClassConfig>)");
    TarnXercesHelper store("class.xml", "c");
    EXPECT_STREQ(store.GetConfig("Log", "Level"), "INFO");
}

TEST(ConfigFile, NoMatchingConfigurationLoadsNothing) {
    TarnXercesHelper store;
    WriteFile("plain.xml", R"(<VeskConfig><Configuration Name="a"><Log Level="INFO"/></Configuration></VeskConfig>)");
    // A well-formed file without the wanted name is reported to the caller and leaves the store
    // empty; it does not end the process as the files in the next test do.
    EXPECT_TRUE(store.ParseConfigFile("plain.xml", "b"));
    EXPECT_STREQ(store.GetConfig("Log", "Level"), "");
    EXPECT_EQ(store.GetServOptionsCount(), 0u);
}

TEST(ConfigFileDeathTest, FatalFilesEndTheProcessWith155) {
    // In this style the child process starts the test binary again and runs this test from its
    // beginning, so the files of the earlier cases are written again before the child reaches its
    // own case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each reason is a regular expression looked for in the child's error output. The two Extra
    // cases show that an element which is not a Configuration is fatal when it comes before the
    // wanted one, even after another Configuration. The last case shows that instance names must
    // be unique across all Services sections, not just within one.
    struct Case {
        const char* text;  // nullptr: no file at all
        const char* name;
        const char* reason;
    } const cases[] = {
        {nullptr, "main", "Unable to find the config file 'bad.xml': No such file or directory, exiting"},
        {"<VeskConfig><Configuration Name='main'>", "main",
         "Fatal Error at file .*bad.xml, line 1, char [0-9]+\n  Message: .*"
         "Unable to parse config file 'bad.xml', line 1, column [0-9]+: .*, exiting"},
        {"<Other><Configuration Name='main'/></Other>", "main",
         "<VeskConfig> directive not found in the beginning of the config file, cannot continue"},
        {"<VeskConfig><Extra/><Configuration Name='main'/></VeskConfig>", "main",
         "<Configuration> directive not found in the beginning of the config file, cannot continue"},
        {"<VeskConfig><Configuration Name='x'/><Extra/><Configuration Name='main'/></VeskConfig>", "main",
         "<Configuration> directive not found"},
        {"<VeskConfig><Configuration Name='main'><Services><S Instance='ivr1'/></Services>"
         "<Services><T Instance='ivr1'/></Services></Configuration></VeskConfig>",
         "main", "Service instance 'ivr1' appears more then once - cannot continue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The file of the previous case, or of an earlier run, must not be there for the case that
        // expects none.
        unlink("bad.xml");
        if (c.text != nullptr) {
            WriteFile("bad.xml", c.text);
        }
        TarnXercesHelper store;
        EXPECT_EXIT_155(store.ParseConfigFile("bad.xml", c.name), c.reason);
    }
}

TEST(SetConfig, StoresLowerCaseAndKeepsEarlierTextsAlive) {
    TarnXercesHelper store;
    store.SetConfig("ConfigFileName", "Scripts/My-Script.XML");
    const char* before = store.GetConfig("ConfigFileName");
    // SetConfig stores the value in lower case, unlike the values loaded from a file, which keep
    // their case.
    EXPECT_STREQ(before, "scripts/my-script.xml");

    // The text handed out earlier stays readable (and unchanged) after the
    // key is replaced; AddressSanitizer reports a read of freed memory.
    store.SetConfig("ConfigFileName", "Other.XML");
    EXPECT_STREQ(before, "scripts/my-script.xml");
    EXPECT_STREQ(store.GetConfig("ConfigFileName"), "other.xml");
}

// Only inequality is checked; nothing here relies on generations growing or on how far apart they
// are.
TEST(SetConfig, EveryChangeGivesANewGeneration) {
    TarnXercesHelper store;
    TarnXercesHelper other;
    // Two stores never share a generation, so a reader that keeps one
    // cannot mistake another store's values for those it read.
    EXPECT_NE(store.GetGeneration(), other.GetGeneration());
    const uint64_t before = store.GetGeneration();
    store.SetConfig("NumberLogFiles", "3");
    const uint64_t after = store.GetGeneration();
    EXPECT_NE(after, before);
    EXPECT_NE(after, other.GetGeneration());
    // Reading changes nothing.
    EXPECT_STREQ(store.GetConfig("NumberLogFiles"), "3");
    EXPECT_EQ(store.GetGeneration(), after);
}

// The writer goes through A0 to A9, stored as a0 to a9, so a good read has two characters and
// starts with "a". Anything else is a value that was missing or caught half changed.
TEST(SetConfig, ConcurrentReadersAndWriter) {
    TarnXercesHelper store;
    store.SetConfig("Mode", "A0");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The text is copied while the writer may already be replacing it, so this depends
                // on replaced texts staying readable.
                std::string value = store.GetConfig("Mode");
                if (value.size() != 2 || value[0] != 'a') {
                    ++bad;
                }
                // A two-part lookup in a section that was never set: the plain key "Mode" must not
                // answer for it, and the result is read without a null test.
                if (*store.GetConfig("Mode", "Other") != '\0') {
                    ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        store.SetConfig("Mode", "A" + std::to_string(i % 10));
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------------------
// Call-script file

std::vector<std::vector<std::string>> g_Lists;  // element names of each list handed over

// Receives the first node of a command list and follows its siblings. Names that begin with '#'
// are text and comment nodes, the white space between commands among them, and are left out. One
// list is added for each call, even an empty one, so the size of g_Lists is the number of calls.
void RecordList(DOMNode* first) {
    std::vector<std::string> names;
    for (DOMNode* n = first; n != nullptr; n = n->getNextSibling()) {
        std::string name = TarnXercesHelper::X2s(n->getNodeName());
        if (name[0] != '#') {
            names.push_back(name);
        }
    }
    g_Lists.push_back(names);
}

// The callback is a plain function without a context argument, so its results go to the global
// g_Lists, which is emptied for each test. The store belongs to the fixture, so properties do not
// carry over from one test to the next, though they do between parses within a test.
class CallScript : public ::testing::Test {
protected:
    void SetUp() override {
        g_Lists.clear();
        m_Store.SetCommandCallback(RecordList);
    }

    TarnXercesHelper m_Store;
};

// BROXSender 1 selects the Sender list. NOOP stands before LocalProperties to show that the
// commands handed over start after that element, and the schema named in the root is not written
// by the tests.
const char* const kScript = R"(<?xml version="1.0"?>
<BROXScript xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
            xsi:noNamespaceSchemaLocation="brox-missing.xsd">
  <Properties>
    <UseArchitecture Value="cli"/>
    <StatsDb Host="127.0.0.1" Port="4000"/>
    <!-- a comment -->
    <BROXSender Value="1"/>
  </Properties>
  <CallScripts>
    <Receiver>
      <WAITCALL Label="BROXStartCall"/>
      <HANGUP Label="BROXEndCall"/>
    </Receiver>
    <Sender>
      <NOOP Label="before"/>
      <LocalProperties>
        <StatsDb Host="localhost"/>
      </LocalProperties>
      <MAKECALL Label="BROXStartCall"/>
      <PLAY-MESSAGE Label="play"/>
    </Sender>
    <Common>
      <OUTPUT Label="common"/>
    </Common>
  </CallScripts>
</BROXScript>
)";

TEST_F(CallScript, SenderWithLocalPropertiesAndCommon) {
    WriteFile("script.xml", kScript);
    // With the named schema absent, asking for validation must change nothing. The second round
    // also shows that a store can parse the same script again with the same result.
    for (bool validate : {false, true}) {
        SCOPED_TRACE(validate);
        g_Lists.clear();
        ASSERT_TRUE(m_Store.ParseBroxConfigFile("script.xml", validate));
        EXPECT_STREQ(m_Store.GetConfig("UseArchitecture"), "cli");
        // LocalProperties replaces the section as a whole.
        EXPECT_STREQ(m_Store.GetConfig("StatsDb", "Host"), "localhost");
        // The general section had Port 4000; the local one names only Host, so the port is gone
        // and not inherited.
        EXPECT_STREQ(m_Store.GetConfig("StatsDb", "Port"), "");
        // The role's own list is handed over first, then Common.
        ASSERT_EQ(g_Lists.size(), 2u);
        EXPECT_EQ(g_Lists[0], (std::vector<std::string>{"MAKECALL", "PLAY-MESSAGE"}));
        EXPECT_EQ(g_Lists[1], (std::vector<std::string>{"OUTPUT"}));
    }
}

// BROXScript is found below another root. Sender comes first in the document, but BROXSender 0
// picks Receiver, and without a Common section the callback runs just once.
TEST_F(CallScript, ReceiverInsideAnotherRoot) {
    WriteFile("script.xml", R"(<Suite><BROXScript>
      <Properties><BROXSender Value="0"/><Log Level="INFO"/></Properties>
      <CallScripts><Sender><MAKECALL/></Sender><Receiver><WAITCALL/><HANGUP/></Receiver></CallScripts>
    </BROXScript></Suite>)");
    ASSERT_TRUE(m_Store.ParseBroxConfigFile("script.xml", false));
    EXPECT_STREQ(m_Store.GetConfig("Log", "Level"), "INFO");
    ASSERT_EQ(g_Lists.size(), 1u);
    EXPECT_EQ(g_Lists[0], (std::vector<std::string>{"WAITCALL", "HANGUP"}));
}

// None of these is an error: the parse returns true and the callback is not called. In the last
// script no role is set, which means receiver, and there is only a Sender list to be found.
TEST_F(CallScript, MissingPiecesLeaveTheScriptWithoutCommands) {
    const char* const scripts[] = {
        // Properties after CallScripts: CallScripts is not searched backwards.
        "<BROXScript><CallScripts><Receiver><WAITCALL/></Receiver></CallScripts>"
        "<Properties><A Value='1'/></Properties></BROXScript>",
        "<Other><Nothing/></Other>",
        "<BROXScript><CallScripts><Receiver><WAITCALL/></Receiver></CallScripts></BROXScript>",
        "<BROXScript><Properties/><CallScripts><Sender><MAKECALL/></Sender></CallScripts></BROXScript>",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        g_Lists.clear();
        WriteFile("script.xml", script);
        EXPECT_TRUE(m_Store.ParseBroxConfigFile("script.xml", false));
        EXPECT_TRUE(g_Lists.empty());
    }
    // The property of the first script was loaded although its commands were not, and the three
    // later parses into the same store did not remove it.
    EXPECT_STREQ(m_Store.GetConfig("A"), "1");
}

TEST_F(CallScript, RoleFollowsRunTimeSetting) {
    WriteFile("script.xml", R"(<BROXScript><Properties/><CallScripts>
      <Sender><MAKECALL/></Sender><Receiver><WAITCALL/></Receiver></CallScripts></BROXScript>)");
    // The file's Properties are empty, so the role can only come from this setting; 2 selects the
    // sender just as 1 does.
    m_Store.SetConfig("BROXSender", "2");
    ASSERT_TRUE(m_Store.ParseBroxConfigFile("script.xml", false));
    ASSERT_EQ(g_Lists.size(), 1u);
    EXPECT_EQ(g_Lists[0], (std::vector<std::string>{"MAKECALL"}));
}

using CallScriptDeathTest = CallScript;

TEST_F(CallScriptDeathTest, UnreadableScriptEndsTheProcessSayingWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A folder takes the file's place. The result is not checked, because the folder may be left
    // from an earlier run or from the parent process of the death test.
    mkdir("folder.xml", 0755);
    struct Case {
        const char* file;
        const char* text;  // nullptr: no file written
        const char* line;
    } const cases[] = {
        {"no-such-script.xml", nullptr, "Unable to find the script file 'no-such-script.xml'\n"},
        {"folder.xml", nullptr, "Unable to read the script file 'folder.xml': it is a folder\n"},
        {"broken.xml", "<BROXScript><Properties></BROXScript>",
         "Unable to parse the script file 'broken.xml', line 1, column [0-9]+: .*\n"},
        {"truncated.xml", "<BROXScript><Properties>\n<Instance Name='x'/>\n<Call",
         "Unable to parse the script file 'truncated.xml', line 3, column [0-9]+: .*\n"},
        {"latin.xml", "<?xml version='1.0' encoding='UTF-8'?>\n<BROXScript Name='caf\xe9'/>",
         "Unable to parse the script file 'latin.xml', line [0-9]+, column [0-9]+: .*\n"},
        {"laughs.xml",
         "<?xml version='1.0'?><!DOCTYPE BROXScript [<!ENTITY a 'aaaaaaaaaa'>"
         "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
         "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'><!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
         "<!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'><!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'>]>"
         "<BROXScript>&g;</BROXScript>",
         "Unable to parse the script file 'laughs.xml', line 1, column [0-9]+: .*\n"},
        // A document type, with or without an internal subset, after a comment.
        {"doctype.xml", "<?xml version='1.0'?>\n<!-- a script -->\n<!DOCTYPE BROXScript>\n<BROXScript/>",
         "Unable to parse the script file 'doctype.xml', line 3, column 1: document types are not accepted "
         "\\(remove the <!DOCTYPE \\.\\.\\.> declaration\\)\n"},
        {"subset.xml", "<!DOCTYPE BROXScript [<!ELEMENT BROXScript ANY>]><BROXScript/>",
         "Unable to parse the script file 'subset.xml', line 1, column 1: document types are not accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.text != nullptr) WriteFile(c.file, c.text);
        EXPECT_EXIT_155(m_Store.ParseBroxConfigFile(c.file, false), c.line);
    }
}

TEST_F(CallScriptDeathTest, ValidationFollowsANamedLocalSchema) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The schema allows exactly Properties followed by CallScripts, so the Extra element is all
    // that makes bad.xml invalid.
    WriteFile("brox.xsd", R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
      <xs:element name="BROXScript"><xs:complexType><xs:sequence>
        <xs:element name="Properties"/><xs:element name="CallScripts"/>
      </xs:sequence></xs:complexType></xs:element></xs:schema>)");
    // Ends inside the root's start tag; each file adds its own quoted schema location and closes
    // the tag.
    const std::string head =
        "<BROXScript xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:noNamespaceSchemaLocation=";
    const std::string body = "<Properties/><CallScripts><Receiver><WAITCALL/></Receiver></CallScripts></BROXScript>";
    WriteFile("good.xml", head + "'brox.xsd'>" + body);
    WriteFile("bad.xml", head + "'brox.xsd'><Extra/>" + body);
    // A schema that is not local is never fetched, and so never enforced.
    WriteFile("remote.xml", head + "'http://127.0.0.1:9/brox.xsd'><Extra/>" + body);
    // Without validation the Extra element does no harm in any of the files, and each still hands
    // over its Receiver list.
    for (const char* file : {"good.xml", "bad.xml", "remote.xml"}) {
        g_Lists.clear();
        EXPECT_TRUE(m_Store.ParseBroxConfigFile(file, false)) << file;
        EXPECT_EQ(g_Lists.size(), 1u) << file;
    }
    EXPECT_TRUE(m_Store.ParseBroxConfigFile("good.xml", true));
    // Holds the same Extra element as bad.xml but names its schema by an http address, so it
    // passes even with validation on.
    EXPECT_TRUE(m_Store.ParseBroxConfigFile("remote.xml", true));
    // Two messages are expected in this order: the validator's error, then the line that ends the
    // process, both naming the element.
    EXPECT_EXIT_155(m_Store.ParseBroxConfigFile("bad.xml", true),
                    "Error at file .*bad.xml.*Extra.*Unable to parse the script file 'bad.xml', line 1, column [0-9]+: .*Extra");
}

// ---------------------------------------------------------------------------
// Element lookup and documents from the network

struct DocumentRelease {
    // Xerces documents are given back through release(), not delete.
    void operator()(xercesc::DOMDocument* d) const { d->release(); }
};
using DocumentPtr = std::unique_ptr<xercesc::DOMDocument, DocumentRelease>;

// The caller owns the result. It is null when the document is refused, and then error, if given,
// holds the reason.
DocumentPtr Parse(const std::string& text, std::string* error = nullptr) {
    return DocumentPtr(TarnXercesHelper::ParseUntrusted(text.data(), text.size(), error));
}

// The search takes in the starting node and the siblings after it, then the children of the
// starting node only. So "b" is the one beside a, not the one inside it; "x" is found inside a;
// "d" is not found, because c is not the starting node, and "deep" lies one level too far down.
// Text nodes do not match by name.
TEST(FindNode, SearchesSiblingsThenChildren) {
    DocumentPtr doc = Parse("<r><a><x/><b><deep/></b></a>text<b/><c><d/></c></r>");
    ASSERT_TRUE(doc);
    DOMNode* a = doc->getDocumentElement()->getFirstChild();
    struct Case {
        const char* name;
        const char* parentOfFound;  // nullptr: nothing found
    } const cases[] = {
        {"a", "r"}, {"b", "r"}, {"c", "r"}, {"x", "a"}, {"deep", nullptr}, {"d", nullptr}, {"#text", nullptr},
    };
    for (const Case& c : cases) {
        // FindNode replaces the pointer passed to it, with null when nothing matches, so each case
        // starts from a fresh copy.
        DOMNode* node = a;
        TarnXercesHelper::FindNode(node, c.name);
        if (c.parentOfFound == nullptr) {
            EXPECT_EQ(node, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_EQ(TarnXercesHelper::X2s(node->getNodeName()), c.name);
        EXPECT_EQ(TarnXercesHelper::X2s(node->getParentNode()->getNodeName()), c.parentOfFound);
    }
}

// Unlike a call script, a document from the network may carry a document type with its
// declarations inside.
TEST(ParseUntrusted, ReadsDocumentsWithAnInternalSubset) {
    DocumentPtr doc = Parse(
        "<?xml version=\"1.0\"?> <!DOCTYPE invoke [ <!ELEMENT invoke (#PCDATA) > "
        "<!ATTLIST invoke tag CDATA #REQUIRED op CDATA #REQUIRED args CDATA #IMPLIED> ]> \n"
        "<invoke tag=\"7\" op=\"status\">caf\xC3\xA9</invoke>\n");
    ASSERT_TRUE(doc);
    xercesc::DOMElement* root = doc->getDocumentElement();
    EXPECT_EQ(TarnXercesHelper::X2s(root->getAttribute(u"op")), "status");
    EXPECT_EQ(TarnXercesHelper::X2s(root->getTextContent()), "caf\xC3\xA9");
}

TEST(ParseUntrusted, NeverReadsExternalEntities) {
    WriteFile("secret.txt", "TOP-SECRET-TEXT");
    const std::string secret = "file://" + vesk::test::ScratchFolder() + "/secret.txt";
    // Four ways to name an outside file: an entity for a system file, one for a file known to
    // exist, a parameter entity inside the subset, and an external subset.
    const std::string documents[] = {
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><x>&e;</x>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + secret + "\">]><x>&e;</x>",
        "<!DOCTYPE x [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]><x>a</x>",
        "<!DOCTYPE x SYSTEM \"" + secret + "\"><x>a</x>",
    };
    std::string hostname = vesk::test::ReadFile("/etc/hostname");
    // The file normally ends with a line end, which would keep the name from matching inside other
    // text.
    while (!hostname.empty() && (hostname.back() == '\n' || hostname.back() == '\r')) {
        hostname.pop_back();
    }
    for (const std::string& text : documents) {
        SCOPED_TRACE(text);
        DocumentPtr doc = Parse(text);
        if (!doc) {
            continue;  // refusing the document is as good as not reading the file
        }
        std::string content = TarnXercesHelper::X2s(doc->getDocumentElement()->getTextContent());
        EXPECT_EQ(content.find("TOP-SECRET"), std::string::npos);
        // An empty name would be found in any content, so the check is left out when the host name
        // could not be read.
        if (!hostname.empty()) {
            EXPECT_EQ(content.find(hostname), std::string::npos);
        }
    }
}

// Nine levels of ten references each: a thousand million "lol"s.
std::string BillionLaughs(const std::string& root) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE " + root + " [<!ENTITY lol0 \"lol\">";
    // lol1 holds ten references to lol0, lol2 ten to lol1, and so on: lol2 already stands for 100
    // copies, while the document itself stays below a thousand bytes.
    for (int i = 1; i <= 9; ++i) {
        std::string body;
        for (int k = 0; k < 10; ++k) {
            body += "&lol" + std::to_string(i - 1) + ";";
        }
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
    }
    return laughs + "]><" + root + ">&lol9;</" + root + ">";
}

TEST(ParseUntrusted, RefusesBadDocuments) {
    // In turn: runaway expansion, a tag closed out of order, no content at all, text without a
    // root, and two roots. Each must give null together with a reason.
    const std::string documents[] = {BillionLaughs("lolz"), "<a><b></a>", "", "just text", "<a/><b/>"};
    for (const std::string& text : documents) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string error;
        EXPECT_FALSE(Parse(text, &error));
        EXPECT_NE(error, "");
    }
    // Null with length 0 is accepted as an empty document, and the error argument may be left out.
    EXPECT_EQ(TarnXercesHelper::ParseUntrusted(nullptr, 0), nullptr);
}

TEST(ParseUntrusted, ParsesOnManyThreadsAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 50; ++i) {
                // The value differs for every parse, 0 to 49 in the first thread and 3000 to 3049
                // in the last, so a document mixed up between threads shows as a wrong value.
                std::string value = std::to_string(t * 1000 + i);
                DocumentPtr doc = Parse("<m v=\"" + value + "\"/>");
                if (!doc || TarnXercesHelper::X2s(doc->getDocumentElement()->getAttribute(u"v")) != value) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(Transcoding, RoundTripsUtf8) {
    // The last text has characters of two, three and four bytes; the four-byte one lies outside
    // the 16-bit range and needs a surrogate pair in UTF-16.
    const std::string texts[] = {"", "plain", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9E"};
    for (const std::string& text : texts) {
        std::u16string wide = TarnXercesHelper::s2X(text);
        EXPECT_EQ(TarnXercesHelper::X2s(wide.c_str()), text);
    }
    // One direction is checked against a fixed value, since two mistakes that cancel out would
    // pass the round trip.
    EXPECT_EQ(TarnXercesHelper::s2X("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(TarnXercesHelper::X2s(nullptr), "");
}

}  // namespace
