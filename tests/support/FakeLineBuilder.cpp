/*
 * Appends words to one string; the number and conditional forms go through the string form of Add,
 * and each returns the builder for chaining.
 */
#include "FakeLineBuilder.h"

namespace vesk::test {

FakeLineBuilder::FakeLineBuilder(const std::string& word) : m_text("c=" + word) {}

FakeLineBuilder& FakeLineBuilder::Add(const std::string& key, const std::string& value) {
    m_text += ' ';
    m_text += key;
    m_text += '=';
    // The value "a b" under key k gives k='a b', while ab gives k=ab.
    if (value.find_first_of(" \t") != std::string::npos) {
        m_text += '\'';
        m_text += value;
        m_text += '\'';
    } else {
        m_text += value;
    }
    return *this;
}

FakeLineBuilder& FakeLineBuilder::Add(const std::string& key, long long value) {
    return Add(key, std::to_string(value));
}

FakeLineBuilder& FakeLineBuilder::AddIf(const std::string& key, const std::string& value) {
    if (!value.empty()) Add(key, value);
    return *this;
}

}  // namespace vesk::test
