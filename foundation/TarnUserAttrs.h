// Caller-owned pointers kept under integer slot numbers.
#pragma once

#include <map>

#include "TarnTypes.h"

class TARN_API TarnUserAttrs {
public:
    TarnUserAttrs() {}
    TarnUserAttrs(const TarnUserAttrs& other) = default;
    TarnUserAttrs& operator=(const TarnUserAttrs& other) = default;
    virtual ~TarnUserAttrs();

    void SetUserAttr(int slot, void* value);
    void* GetUserAttr(int slot) const;
    void ClearUserAttr(int slot);

private:
    // The first few slots set live in the object itself: a look-up on the
    // call path reads no other memory. The rest are kept in the map.
    static constexpr int kNearSlots = 4;
    struct Near {
        int slot = 0;
        bool used = false;
        void* value = nullptr;
    };
    Near* FindNear(int slot);
    const Near* FindNear(int slot) const;

    Near m_Near[kNearSlots];
    std::map<int, void*> m_Attrs;
};
