/*
 * Wraps a packet read for a channel in a ClientMessage and posts it as a task to that channel,
 * whose DeliverMessage takes it over. The shorter AddMsg calls the longer one with a null
 * attachment, so both follow one path.
 */
#include "ChanMsgQueue.h"

#include <memory>

#include "ClassChannel.h"
#include "ClientMessage.h"

void ChanMsgQueue::AddMsg(int channelNumber, const std::string& text, ClassInstance* instance, int source,
                          int request, char* sourceCopy) {
    AddMsg(channelNumber, text, instance, source, request, sourceCopy, nullptr);
}

void ChanMsgQueue::AddMsg(int channelNumber, const std::string& text, ClassInstance* instance, int source,
                          int request, char* sourceCopy, std::shared_ptr<const ClientAttachment> attachment) {
    auto message = std::make_unique<ClientMessage>(CM_CHANNEL, channelNumber, text, instance, source, request,
                                                   sourceCopy);
    message->SetAttachment(std::move(attachment));
    // The task captures this local pointer and not the queue object, so it does not use the queue
    // when it runs.
    ClassChannel* channel = m_pChannel;
    // The task owns the message (a task may be move-only): one allocation
    // per message, no shared count.
    channel->Post([channel, message = std::move(message)]() mutable { channel->DeliverMessage(std::move(message)); });
}
