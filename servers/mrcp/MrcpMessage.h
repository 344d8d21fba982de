// The tools both protocol versions share to read requests and build
// replies: requests are read as text (labels, first lines, body start);
// replies are templates whose placeholders "$$$" + name + "$$$" are filled.
#pragma once

#include <string>
#include <vector>

class MrcpMessage {
public:
    // The version 2 length field, replaced at send time by the length of
    // the whole message as ten digits.
    static const char* const kLengthField;

    // Replaces every "$$$" + name + "$$$" by value.
    static void Fill(std::string& text, const std::string& name, const std::string& value);
    // Fills CLEN: the bytes after the first "\r\n\r\n" of the filled text.
    static void FillContentLength(std::string& text);
    // Replaces the length field by the length of text (ten digits).
    static void FillLengthField(std::string& text);

    // Position after the first "\r\n\r\n" (else "\r\r", else "\n\n"),
    // moved over characters that are not printable; npos when none.
    static size_t BodyStart(const std::string& text);
    // The value after label when label stands before the body start (any
    // case; blanks skipped; at most 2000 characters); else "".
    static std::string HeaderValue(const std::string& text, const std::string& label);
    // The text up to the body start, cut into lines, each trimmed of
    // characters that are not letters or digits at both ends.
    static std::vector<std::string> HeaderLines(const std::string& part);
    // From the body start to the end ("" without one).
    static std::string Body(const std::string& part);
    // The lines after the first line that follows the body start.
    static std::vector<std::string> ParameterLines(const std::string& message);
    // The MRCP part of a message: version 1 the text after the RTSP header
    // block (from the MRCP request line), version 2 the message itself.
    static std::string MrcpPart(const std::string& message, int version);
    // The MRCP header block (request line and headers, without the body).
    static std::string MrcpHeaders(const std::string& message, int version);
    // The request id that follows method in the MRCP request line.
    static std::string RequestId(const std::string& message, const std::string& method, int version);
    // The body parts: the parts of a multipart body, else one part (version
    // 1 the MRCP part, version 2 the whole message); none when there is
    // no body or the multipart body names no boundary.
    static std::vector<std::string> BodyParts(const std::string& message, int version);
    // Version 1: the MRCP request line "method id MRCP/1.0"; version 2:
    // "MRCP/2.0 length method id".
    static bool IsMethod(const std::string& message, const std::string& method, int version);
    // Version 2: a message starts with "MRCP/2.0 " and a digit.
    static bool IsVersion2(const std::string& message);
    // The value of "name: value" lines: split at ":" into exactly two
    // pieces, each trimmed of non-alphanumeric ends; false otherwise.
    static bool SplitParameter(const std::string& line, std::string& name, std::string& value);
};
