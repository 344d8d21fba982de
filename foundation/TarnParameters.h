// The generic argument bag: a name, a number, a free text and a list of
// strings.
#pragma once

#include <string>
#include <vector>

#include "TarnCounter.h"

class TARN_API TarnParameters : public TarnCounter {
public:
    explicit TarnParameters(const std::string& text);
    TarnParameters(const char* name, int value);
    TarnParameters(const TarnParameters& other);
    ~TarnParameters() override;

    std::string GetAsString() override;

    char m_sTypeTag[5];
    std::vector<std::string> m_Items;
    std::string m_sText;
    std::string m_sName;
    int m_nValue = 0;
};
