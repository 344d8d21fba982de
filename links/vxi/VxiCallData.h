// The texts a call brings to the link: the attributes of its calldata and
// connect_data elements, and the page a call's uri names. Both come from
// the caller's packet, so nothing here trusts them.
#pragma once

#include <map>
#include <string>

class VxiCallData {
public:
    // The attributes of the first element of text, name -> value: values
    // in double or single quotes, XML character entities and "\NNN" (a
    // decimal character code 1-255) decoded. "/>" inside a quoted value is
    // part of the value. An attribute without a quoted value ends the
    // reading.
    static std::map<std::string, std::string> ReadAttributes(const std::string& text);
    // Character entities (&amp; &lt; &gt; &quot; &apos; &#N; &#xH;) decoded;
    // an unknown or broken entity stays as it is.
    static std::string DecodeEntities(const std::string& text);
    // "\NNN" with a decimal code 1-255 becomes that character.
    static std::string DecodeCodes(const std::string& text);
    // The page of a call's uri: ".vxml" appended to a name with no ".",
    // every "%" and two hexadecimal digits decoded (again from the start
    // after each, so "%2541" is "A"); a "%" without two digits after it
    // stays. A name that then leaves its folder (a ".." segment, a leading
    // "/" or "\", any "\") or holds a control character gives
    // "default.vxml". An http URL is only decoded.
    static std::string PageName(const std::string& uri);
    // The URI of a SIP address as a call's ani or dnis carries it (a From or
    // To value): what lies between "<" and ">" (all after a "<" never
    // closed), else the text before its first ";" (a tag and other
    // parameters of the header are no part of the URI); blanks trimmed.
    static std::string UriOf(const std::string& address);
    // The session variables of a call's vars value "N:name,value,...":
    // the text after the first ":" read as name, value pairs (a value
    // without ":" gives none).
    static std::map<std::string, std::string> ReadVars(const std::string& vars);
};
