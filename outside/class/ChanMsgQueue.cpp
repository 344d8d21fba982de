#include "ChanMsgQueue.h"

#include <memory>

#include "ClassChannel.h"
#include "ClientMessage.h"

void ChanMsgQueue::AddMsg(int channelNumber, const std::string& text, ClassInstance* instance, int source,
                          int request, char* sourceCopy) {
    auto message = std::make_shared<std::unique_ptr<ClientMessage>>(
        std::make_unique<ClientMessage>(CM_CHANNEL, channelNumber, text, instance, source, request, sourceCopy));
    ClassChannel* channel = m_pChannel;
    channel->Post([channel, message] { channel->DeliverMessage(std::move(*message)); });
}
