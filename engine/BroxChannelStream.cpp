// Channel streaming: stream blocks received for a channel's play list.
#include <atomic>
#include <memory>

#include "BroxChannel.h"
#include "BroxMessage.h"
#include "ThreadABC.h"

namespace {
std::atomic<long> g_PlayBufferSerial{0};
}  // namespace

bool BroxChannel::CreatePlayBuffer(ActiveChannelInfo& info, PlayBuffer*& buffer, const BroxMessage& block) {
    buffer = nullptr;
    const bool last = block.IsLastBlock();
    info.m_Event = last ? EventAbstr::E_LAST_BUFFER_ARRIVED : EventAbstr::E_BUFFER_ARRIVED;
    int state = m_nStreamState.load();
    if (state != 2 && state != 3 && state != 4 && state != 6) {
        log(VruLog::V_INFO, "State %d, block ignored\n", state);
        return false;
    }
    if (last) {
        if (state == 4) m_nStreamState.compare_exchange_strong(state, 5);
        else if (state == 3) m_nStreamState.compare_exchange_strong(state, 6);
        if (state == 2 || state == 6) log(VruLog::V_INFO, "Last block in state %d\n", state);
    }
    auto made = std::make_unique<PlayBuffer>();
    const std::string& audio = block.GetPayload();
    made->data.assign(audio.begin(), audio.end());
    made->serial = g_PlayBufferSerial++;
    if (m_pWorker != nullptr && m_pWorker->GetLog() != nullptr) {
        m_pWorker->GetLog()->log(VruLog::V_INFO, "Play buffer '%s/%lld', chan %d, flags %d, evt %d, len %d, #%ld PLL %d\n",
                                 block.GetField(0).c_str(), block.GetTransmission(), m_nNumber,
                                 std::atoi(block.GetField(2).c_str()), static_cast<int>(info.m_Event),
                                 static_cast<int>(audio.size()), info.m_nSerial, static_cast<int>(GetPlayListSize()));
    }
    buffer = made.release();
    return true;
}
