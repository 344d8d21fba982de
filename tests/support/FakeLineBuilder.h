// Builds one line as the test server writes it: "c=<word>" first, then
// key=value words in the order added; a value with blanks goes in single
// quotes.
#pragma once

#include <string>

namespace vesk::test {

class FakeLineBuilder {
public:
    explicit FakeLineBuilder(const std::string& word);

    FakeLineBuilder& Add(const std::string& key, const std::string& value);
    FakeLineBuilder& Add(const std::string& key, long long value);
    // Adds the word only when the value is not empty.
    FakeLineBuilder& AddIf(const std::string& key, const std::string& value);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace vesk::test
