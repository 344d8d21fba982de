// The engine's catalogue of event numbers and their names. Every completion
// that reaches a command carries one of these numbers; scripts name them
// and logs print them.
#pragma once

#include <map>
#include <string>

#include "BroxTypes.h"

class BROX_API EventAbstr {
public:
    enum Event : int {
        E_UNUSED = 0,
        E_ARTIFICIAL = 1,
        E_TIMEOUT_EXP = 2,
        E_DELAY = 3,
        E_PLAY_DONE = 4,
        E_RECORD_DONE = 5,
        E_RECOGNITION_DONE = 6,
        E_DIGIT_AVAIL = 7,
        E_DIALED = 8,
        E_ERROR = 9,
        E_ANSWERED = 10,
        E_DISCONNECT = 11,
        E_DROPPED = 12,
        E_RING = 13,
        E_LINE_AVAILABLE = 14,
        E_LINE_UNAVAILABLE = 15,
        E_STREAM_DATA = 16,
        E_STREAM_DONE = 17,
        E_CONNECT = 18,
        E_ACCEPT = 19,
        // 20 has no name.
        E_BARGEIN = 21,
        E_CONFERENCE_STARTED = 22,
        E_CONFERENCE_ENDED = 23,
        E_CONFERENCE_ADDED = 24,
        E_CONFERENCE_REMOVED = 25,
        E_RESET = 26,
        E_SIM_DELAY = 27,
        E_SIMULATED = 28,
        E_MSG_ARRIVED = 29,
        E_LAST_BUFFER_ARRIVED = 30,
        E_BUFFER_ARRIVED = 31,
        E_PLAY_STREAM_FINISHED = 32,
        // 33 to 35 all print as "E_FAX_RECEIVED"; the name reads back as 35.
        E_FAX_SEND_DONE = 33,
        E_FAX_RECV_DONE = 34,
        E_FAX_RECEIVED = 35,
        E_MGCP_MSG_ARRIVED = 36,
        E_VXML_DONE = 37,
        E_TCP_MSG_ARRIVED = 38,
    };

    // Builds the catalogue (once per process; a second construction is
    // reported and changes nothing).
    EventAbstr();
    virtual ~EventAbstr();

    // The name of an event, "NOT FOUND" for a number outside the catalogue.
    static const std::string& GetEventName(Event event);
    // The number of a name, E_UNUSED for a name outside the catalogue.
    static const Event& GetEvent(const std::string& name);

    static const std::map<int, std::string>& Events();
    static const std::map<std::string, Event>& EventsByName();

private:
    // Events are never made from plain numbers.
    explicit EventAbstr(int value);
};
