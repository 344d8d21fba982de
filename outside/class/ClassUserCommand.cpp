/*
 * Splits an operator's line on whitespace, then acts on the first word: platform commands go to
 * g_class, the two service words set a process-wide flag, and anything else is refused.
 */
#include "ClassUserCommand.h"

#include <sstream>

#include "ClassGlobals.h"
#include "PlatformBaseCc.h"
#include "TarnLog.h"

ClassUserCommand::ClassUserCommand(const std::string& text) {
    std::istringstream words(text);
    for (std::string word; words >> word;) m_Words.push_back(word);
}

CRV ClassUserCommand::Execute(const std::string&) {
    if (m_Words.empty()) return CRV_FAILED;
    const std::string& command = m_Words.front();
    if (command == "platform") {
        if (g_class == nullptr) return CRV_FAILED;
        // The full list is passed on, "platform" included, so word 2 is still the command.
        g_class->HandlePlatform(m_Words);
        return CRV_OK;
    }
    if (command == "busyout" || command == "unbusyout") {
        PlatformBaseCc::m_bBusyOut = command == "busyout";
        return CRV_OK;
    }
    if (g_class != nullptr && g_class->GetLog() != nullptr) {
        g_class->GetLog()->log(LOG_WARNING, "Unknown layer command '%s'\n", command.c_str());
    }
    return CRV_FAILED;
}
