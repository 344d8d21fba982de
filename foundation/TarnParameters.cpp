/*
 * Builds, copies and flattens a bag of name, number, items and text; each constructor stamps a tag
 * that the destructor blanks.
 */
#include "TarnParameters.h"

#include <cstdio>
#include <cstring>

TarnParameters::TarnParameters(const std::string& text) : TarnCounter("TarnParameters"), m_sText(text) {
    strcpy(m_sTypeTag, "prms");
}

TarnParameters::TarnParameters(const char* name, int value) : TarnCounter("TarnParameters"), m_nValue(value) {
    strcpy(m_sTypeTag, "prms");
    // A null name leaves m_sName empty; a std::string must not be assigned from null.
    if (name) m_sName = name;
}

TarnParameters::TarnParameters(const TarnParameters& other)
    : TarnCounter("TarnParameters"),
      m_Items(other.m_Items),
      m_sText(other.m_sText),
      m_sName(other.m_sName),
      m_nValue(other.m_nValue) {
    strcpy(m_sTypeTag, "prms");
}

TarnParameters::~TarnParameters() { m_sTypeTag[0] = '\0'; }

// Name "a", value 5, items "x" and "y" and text "t" give "a:5|x|y|t".
std::string TarnParameters::GetAsString() {
    char head[100];
    snprintf(head, sizeof(head), "%s:%d|", m_sName.c_str(), m_nValue);
    std::string text = head;
    for (const auto& item : m_Items) text += item + "|";
    return text + m_sText;
}
