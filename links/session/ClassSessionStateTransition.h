// One row of a client's transition table: in state, on event, run the
// handler (may be none) and go to the next state.
#pragma once

#include "TarnTypes.h"

class ClassSession;

typedef CRV (*ClassTransitionHandler)(ClassSession* session, int event);

struct ClassSessionStateTransition {
    int m_nState = 0;
    int m_nEvent = 0;
    ClassTransitionHandler m_Handler = nullptr;
    int m_nNextState = 0;

    // state * 1,000,000 + event * 1,000
    static int Key(int state, int event) { return state * 1000000 + event * 1000; }
};
