// The interpreter thread of one session: it sleeps until a page is asked
// for (a call started, or a launch), builds the ECMAScript text that
// describes the call, runs the page in the session's interpreter, turns
// what the page returned into the page result text, ends the session's
// transaction and counts the result. One page at a time; the interpreter
// calls the session's interfaces on this thread.
#pragma once

#include <map>
#include <string>

#include "ClassSession.h"
#include "TarnThread.h"

class VxiClient;
class VxiSession;

class CHANBRIDGE_API VxiThread : public TarnThread {
public:
    // What the session script describes.
    struct ScriptInputs {
        std::string ani;
        std::string dnis;
        std::string uui;
        std::map<std::string, std::string> connectData;
        int channel = 0;
        unsigned long long transactionCount = 0;
        std::string transactionId;
        std::string runId;
        std::string logFileName;
        std::map<std::string, std::string> variables;
    };

    explicit VxiThread(VxiSession* session);
    ~VxiThread() override;

    CRV MainLoop() override;
    void SetClient(VxiClient* client) { m_pClient = client; }

    // The page a call runs: "default.vxml" for ".vxml", DefaultUrl for a
    // call that was not launched, "vxml_scripts/" before a name that is not
    // an http URL.
    static std::wstring PageUrl(const std::string& page, const std::string& defaultUrl, bool launched);
    // The script that describes the call; every value is an ECMAScript
    // string literal (skipped lines for session variables whose names are
    // no dotted identifiers come back in refused).
    // Its session-variable and header parts come back too when asked for.
    static std::wstring BuildSessionScript(const ScriptInputs& inputs, std::vector<std::string>* refused = nullptr,
                                           std::wstring* variablesPart = nullptr, std::wstring* headersPart = nullptr);
    // The connection.header array of the headers text (groups ended by
    // code 3, pairs by code 2, name and value split by code 1); malformed
    // pairs come back in malformed.
    static std::wstring BuildHeaderScript(const std::string& headers, std::vector<std::string>* malformed = nullptr);
    // The body of an ECMAScript string literal in single quotes.
    static std::wstring ScriptLiteral(const std::wstring& text);
    // A result text as the statistics and the call handler see it:
    // "%20" as a blank, the root name "UNUSED" gone.
    static std::string PageResultText(const std::wstring& encoded);

private:
    void RunPage();

    VxiSession* m_pSession;
    VxiClient* m_pClient = nullptr;
};
