#include "CallmonExchanger.h"

#include <string>
#include <vector>

#include "BroxChannel.h"
#include "EngineLog.h"

CallmonExchanger::CallmonExchanger(bool& ok) : ServiceThread("callmon") { ok = true; }

CallmonExchanger::~CallmonExchanger() {
    Stop();
    Log(VruLog::V_INFO, "CallmonExchanger exit\n");
}

size_t CallmonExchanger::SendPass() {
    size_t left = 0;
    const std::vector<std::string> chunks = BroxChannel::TakeCallmonChunks(kPerPass, left);
    for (const std::string& chunk : chunks) {
        BroxChannel::StreamData(chunk.data(), static_cast<int>(chunk.size()), BroxChannel::SCP_NONE);
    }
    if (!chunks.empty()) {
        EngineLogLine(VruLog::V_INFO, "Sent %d buffers to call monitor, left %d\n", static_cast<int>(chunks.size()),
                      static_cast<int>(left));
    }
    return chunks.size();
}

void CallmonExchanger::ServiceWork() {
    // Woken by a queued chunk (the default Lock); passes follow each other
    // at the monitor's pace while chunks are left.
    while (SendPass() == kPerPass) {
        if (!PauseMillis(kPassMs)) return;
    }
}
