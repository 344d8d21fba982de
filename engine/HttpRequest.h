// One HTTP request of the status server, cut from the bytes a connection
// sent: the head up to the blank line, then the body by Content-Length.
// Also the pieces the server takes from it: the path split from its query,
// percent-decoding, the refusal of paths that leave the web folder, and
// the file part of a multipart upload. Pure functions of their input.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "BroxTypes.h"
#include "LengthFraming.h"

class BROX_API HttpRequest {
public:
    enum class Status { NeedMore, Complete, Bad };

    static constexpr size_t kMaxHead = 16 * 1024;
    static constexpr size_t kMaxBody = 4 * 1024 * 1024;
    // How a request is framed: Content-Length, none means no body.
    static const FramingRule kFraming;

    // Cuts a request from the bytes received so far. NeedMore: the head or
    // the body is not complete yet; Bad: malformed or over the bounds
    // (m_sRefusal says why).
    Status Parse(const std::string& received);
    // The same from a connection's framer, which resumes where the last
    // call stopped: the head is read by the call that completes it, and a
    // later NeedMore (the body still coming) tells nothing new.
    Status Parse(LengthFraming& received);

    // The value of a header (name compared without case; "" when absent).
    std::string Header(const std::string& name) const;
    // The request waits for "100 Continue" before sending its body.
    bool ExpectsContinue() const;

    std::string m_sMethod;    // lower-cased
    std::string m_sTarget;    // as sent
    std::string m_sProtocol;
    std::string m_sHead;      // every header line
    std::string m_sBody;
    size_t m_nContentLength = 0;
    std::string m_sRefusal;
    bool m_bHeadComplete = false;

    // ---- Helpers ----
    // Every '%' followed by two hex digits becomes that byte.
    static std::string PercentDecode(const std::string& text);
    // The target's path (before '?') and its query items, keys and values
    // lower-cased.
    static void SplitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query);
    // The file a path names below the web folder: "" when the decoded path
    // holds a NUL or a ".." segment (nothing outside the folder is served).
    // "" and "/"-ended paths name their index.html.
    static std::string SafeFileName(const std::string& path, bool& refused);
    // The first part of a multipart body that carries a file name: its
    // name (cut after the last '/' or '\') and its bytes. False when the
    // body holds none or it is malformed.
    static bool ParseMultipart(const std::string& contentType, const std::string& body, std::string& fileName,
                               std::string& data);
};
