// The words of one text line of the test-server link: blank-separated
// key=value words, a value with blanks in double quotes (as the client
// writes them) or single quotes (as the server writes them). The quotes are
// not part of the value. A word without '=' is a key with an empty value.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

class FakeLineWords {
public:
    explicit FakeLineWords(const std::string& text);

    // The value of "c" (the verb or reply word), "" when there is none.
    const std::string& Verb() const { return m_verb; }
    bool Has(const std::string& key) const;
    // The first value of the key, or fallback when it is missing.
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    // The value as an integer, fallback when missing or not a number.
    long long GetInt(const std::string& key, long long fallback) const;
    const std::vector<std::pair<std::string, std::string>>& Words() const { return m_words; }

private:
    std::vector<std::pair<std::string, std::string>> m_words;
    std::string m_verb;
};

}  // namespace vesk::test
