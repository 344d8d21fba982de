#include "LengthFraming.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Named(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The body length a header value gives: false with reason when it is not
// a plain decimal number within the rule's largest body.
bool ReadLength(const FramingRule& rule, const std::string& header, const std::string& value, size_t& length,
                std::string& reason) {
    const std::string shown = "'" + value.substr(0, 40) + "'";
    if (value.empty()) {
        reason = header + " is empty";
        return false;
    }
    const bool negative = value[0] == '-';
    const size_t first = negative ? 1 : 0;
    if (first == value.size() || !std::all_of(value.begin() + static_cast<long>(first), value.end(),
                                              [](unsigned char c) { return std::isdigit(c) != 0; })) {
        reason = header + " " + shown + " is not a number";
        return false;
    }
    if (negative) {
        reason = header + " " + shown + " is negative";
        return false;
    }
    const size_t digits = value.find_first_not_of('0') == std::string::npos ? 1 : value.size() - value.find_first_not_of('0');
    size_t number = 0;
    for (char c : value) number = digits > 18 ? number : number * 10 + static_cast<size_t>(c - '0');
    if (digits > 18 || number > rule.maxBody) {
        reason = header + " " + shown + " is over the largest body of " + std::to_string(rule.maxBody) + " bytes";
        return false;
    }
    length = number;
    return true;
}

}  // namespace

LengthFraming::Result LengthFraming::Measure(const FramingRule& rule, const std::string& bytes, size_t& total,
                                             std::string& reason) {
    size_t start = 0;
    if (rule.skipBlankLines) {
        while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
    }
    const size_t blank = bytes.find("\r\n\r\n", start);
    if (blank == std::string::npos) {
        if (bytes.size() - start <= rule.maxHead) return Result::NeedMore;
        reason = std::string("no end of the ") + rule.name + " header block within " + std::to_string(rule.maxHead) +
                 " bytes";
        return Result::Refused;
    }
    if (blank + 4 - start > rule.maxHead) {
        reason = std::string(rule.name) + " header block over " + std::to_string(rule.maxHead) + " bytes";
        return Result::Refused;
    }
    bool haveLength = false;
    bool announced = false;
    size_t length = 0;
    // Header lines follow the start line; a line beginning with a blank
    // continues the one before it and names nothing.
    size_t line = bytes.find("\r\n", start) + 2;
    while (line < blank + 2) {
        const size_t end = bytes.find("\r\n", line);
        const size_t colon = bytes.find(':', line);
        if (colon < end && !IsBlank(bytes[line])) {
            size_t nameEnd = colon;
            while (nameEnd > line && IsBlank(bytes[nameEnd - 1])) --nameEnd;
            const std::string name = Lower(bytes.substr(line, nameEnd - line));
            size_t from = colon + 1;
            size_t to = end;
            while (from < to && IsBlank(bytes[from])) ++from;
            while (to > from && IsBlank(bytes[to - 1])) --to;
            if (Named(rule.lengthHeaders, name)) {
                const std::string header = bytes.substr(line, nameEnd - line);
                size_t value = 0;
                if (!ReadLength(rule, header, bytes.substr(from, to - from), value, reason)) return Result::Refused;
                if (haveLength && value != length) {
                    reason = "two body lengths that differ (" + std::to_string(length) + " and " + std::to_string(value) + ")";
                    return Result::Refused;
                }
                haveLength = true;
                length = value;
            } else if (Named(rule.bodyHeaders, name)) {
                announced = true;
            }
        }
        line = end + 2;
    }
    if (!haveLength && announced) {
        reason = "a body without " + (rule.lengthHeaders.empty() ? std::string("length") : rule.lengthHeaders[0]);
        return Result::Refused;
    }
    total = blank + 4 + length;
    return bytes.size() < total ? Result::NeedMore : Result::Message;
}

LengthFraming::Result LengthFraming::Take(const FramingRule& rule, std::string& buffer, std::string& message,
                                          std::string& reason) {
    if (rule.skipBlankLines) {
        size_t lead = 0;
        while (lead < buffer.size() && (buffer[lead] == '\r' || buffer[lead] == '\n')) ++lead;
        if (lead > 0) buffer.erase(0, lead);
    }
    size_t total = 0;
    const Result result = Measure(rule, buffer, total, reason);
    if (result != Result::Message) return result;
    message.assign(buffer, 0, total);
    buffer.erase(0, total);
    return result;
}
