// The named counter of a LOOP command on a channel.
#pragma once

#include <string>

#include "BroxTypes.h"

class BROX_API Loop {
public:
    Loop() = default;
    Loop(const std::string& name, const std::string& destLabel, int count);
    virtual ~Loop() = default;

    // Counts one pass: the count after subtracting one.
    int DecrementGetCount();
    const std::string& GetName() const { return m_sName; }
    const std::string& GetDestLabel() const { return m_sDestLabel; }
    int GetCount() const { return m_nCount; }

private:
    int m_nCount = 0;
    std::string m_sDestLabel;
    std::string m_sName;
};
