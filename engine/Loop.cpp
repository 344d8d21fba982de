// The named counter of a LOOP command on a channel.
#include "Loop.h"

#include <climits>

Loop::Loop(const std::string& name, const std::string& destLabel, int count)
    : m_nCount(count), m_sDestLabel(destLabel), m_sName(name) {}

int Loop::DecrementGetCount() {
    if (m_nCount > INT_MIN) {
        --m_nCount;
    }
    return m_nCount;
}
