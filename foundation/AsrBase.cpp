/*
 * Turns an XML text into a DOM document and a failed parse into a warning in the process log.
 * ParseXML starts the XML library, hands the bytes to TarnXercesHelper and, when no document comes
 * back, passes the error text through ParserMessage, so that the log line is built from the
 * parser's own words and not from text that is already wrapped.
 */
#include "AsrBase.h"

#include <xercesc/dom/DOMDocument.hpp>

#include <cstdlib>

#include "TarnLog.h"
#include "TarnXercesHelper.h"

namespace {

const std::string kExceptionPrefix = "\nUnexpected exception during parsing: '";
const std::string kExceptionSuffix = "'\n";

// The parser's own message inside the text that ParseUntrusted gives.
std::string ParserMessage(const std::string& error) {
    std::string message = error;
    // The size test stands before the suffix compare because the subtraction there would wrap
    // round on a text shorter than both parts.
    if (message.compare(0, kExceptionPrefix.size(), kExceptionPrefix) == 0 &&
        message.size() >= kExceptionPrefix.size() + kExceptionSuffix.size() &&
        message.compare(message.size() - kExceptionSuffix.size(), kExceptionSuffix.size(), kExceptionSuffix) == 0) {
        return message.substr(kExceptionPrefix.size(),
                              message.size() - kExceptionPrefix.size() - kExceptionSuffix.size());
    }
    while (!message.empty() && (message.front() == '\n' || message.front() == '\r')) message.erase(0, 1);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

}  // namespace

AsrBase::AsrBase() = default;

AsrBase::~AsrBase() = default;

xercesc::DOMDocument* AsrBase::ParseXML(const std::string& text) {
    if (!TarnXercesHelper::InitXerces()) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Error initializing xerces %s\n", "(the XML library did not start)");
        // This ends the whole process, so a null result means only a failed parse.
        std::exit(1);
    }
    std::string error;
    xercesc::DOMDocument* document = TarnXercesHelper::ParseUntrusted(text.data(), text.size(), &error);
    if (document != nullptr) return document;
    const std::string message = ParserMessage(error);
    if (!g_pLog) return nullptr;
    if (message.empty() || message == "Unexpected exception during parsing") {
        g_pLog->log(LOG_WARNING, "\nUnexpected exception during parsing\n");
    } else {
        g_pLog->log(LOG_WARNING, "\nUnexpected exception during parsing: '%s'", message.c_str());
    }
    return nullptr;
}
