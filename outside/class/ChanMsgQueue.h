// A channel's message queue: packets that receivers read for the channel
// come back on the channel's thread, in order, as its call-control
// platform's ProcessMessage (after the instance's channel examiner).
#pragma once

#include <memory>
#include <string>

#include "ClassTypes.h"
#include "ClientAttachment.h"

class CLASS_API ChanMsgQueue {
public:
    explicit ChanMsgQueue(ClassChannel* channel) : m_pChannel(channel) {}

    // From any thread. sourceCopy is the sender's copy of the text, which
    // the platform frees.
    void AddMsg(int channelNumber, const std::string& text, ClassInstance* instance, int source, int request,
                char* sourceCopy);
    // The same with what the sender read of the text (ClientMessage::GetAttachment).
    void AddMsg(int channelNumber, const std::string& text, ClassInstance* instance, int source, int request,
                char* sourceCopy, std::shared_ptr<const ClientAttachment> attachment);

private:
    ClassChannel* m_pChannel;
};
