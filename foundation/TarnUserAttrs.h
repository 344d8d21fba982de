// Caller-owned pointers kept under integer slot numbers.
#pragma once

#include <map>

#include "TarnTypes.h"

class TARN_API TarnUserAttrs {
public:
    TarnUserAttrs() {}
    TarnUserAttrs(const TarnUserAttrs& other) : m_Attrs(other.m_Attrs) {}
    TarnUserAttrs& operator=(const TarnUserAttrs& other);
    virtual ~TarnUserAttrs();

    void SetUserAttr(int slot, void* value);
    void* GetUserAttr(int slot) const;
    void ClearUserAttr(int slot);

private:
    std::map<int, void*> m_Attrs;
};
