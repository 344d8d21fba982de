// The items of a channel event as the link's handlers count them: item 0
// is the event's name, item 1 its first datum. Events of the channel's own
// platform carry their data only; events passed through from the far side
// of a session lost their name on the way (the layer's request 32); the
// speech controller's events 34 and 35 keep it. One accessor reads the
// same item from every form.
#pragma once

#include <string>
#include <vector>

#include "ClassTypes.h"

class VxiEventItems {
public:
    VxiEventItems(ClassEvent event, const std::vector<std::string>& data);

    // Items with item 0 (the name) counted.
    size_t Count() const { return m_Data.size() + (m_bNamed ? 0 : 1); }
    // Item n ("" beyond the last); item 0 is the event's name.
    std::string Item(size_t n) const;
    // The data (items 1 on) joined by "|", for log lines.
    std::string Joined() const;

private:
    std::string m_sName;
    std::vector<std::string> m_Data;
    bool m_bNamed;
};
