/*
 * Cuts one line into key and value pairs in a single left-to-right pass in the constructor, after
 * which the object is only read. Lookups scan the pairs in line order, so a repeated key yields
 * its first value, and numbers are parsed from the stored text on request.
 */
#include "FakeLineWords.h"

#include <cerrno>
#include <cstdlib>

namespace vesk::test {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

FakeLineWords::FakeLineWords(const std::string& text) {
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        while (pos < n && IsBlank(text[pos])) ++pos;
        if (pos >= n) break;
        const size_t keyStart = pos;
        while (pos < n && !IsBlank(text[pos]) && text[pos] != '=') ++pos;
        std::string key = text.substr(keyStart, pos - keyStart);
        std::string value;
        if (pos < n && text[pos] == '=') {
            ++pos;
            if (pos < n && (text[pos] == '"' || text[pos] == '\'')) {
                const char quote = text[pos++];
                const size_t end = text.find(quote, pos);
                // An unclosed quote takes the rest of the line: id="ab cd gives the value ab cd.
                const size_t stop = end == std::string::npos ? n : end;
                value = text.substr(pos, stop - pos);
                pos = end == std::string::npos ? n : end + 1;
            } else {
                const size_t valueStart = pos;
                while (pos < n && !IsBlank(text[pos])) ++pos;
                value = text.substr(valueStart, pos - valueStart);
            }
        }
        // An empty c value leaves the verb open for a later c word.
        if (key == "c" && m_verb.empty()) m_verb = value;
        m_words.emplace_back(std::move(key), std::move(value));
    }
}

bool FakeLineWords::Has(const std::string& key) const {
    for (const auto& [k, v] : m_words) {
        if (k == key) return true;
    }
    return false;
}

std::string FakeLineWords::Get(const std::string& key, const std::string& fallback) const {
    for (const auto& [k, v] : m_words) {
        if (k == key) return v;
    }
    return fallback;
}

long long FakeLineWords::GetInt(const std::string& key, long long fallback) const {
    if (!Has(key)) return fallback;
    const std::string value = Get(key);
    if (value.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    // The whole value must be a number in range: -1 passes, while 12x or a row of twenty nines
    // gives the fallback.
    if (errno != 0 || end == value.c_str() || *end != '\0') return fallback;
    return n;
}

}  // namespace vesk::test
