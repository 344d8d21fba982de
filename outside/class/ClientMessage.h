// A message for a channel: a packet a receiver queued for the channel's
// call-control platform (type 1), or a line of the application link (type 2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClassTypes.h"

class CLASS_API ClientMessage {
public:
    // Takes over sourceCopy (from malloc or strdup; null: none): it goes
    // with the message, whether the message is processed or dropped.
    ClientMessage(int type, int channelNumber, const std::string& text, ClassInstance* instance, int source,
                  int request, char* sourceCopy);
    ~ClientMessage();
    ClientMessage(const ClientMessage&) = delete;
    ClientMessage& operator=(const ClientMessage&) = delete;

    int GetType() const { return m_nType; }
    int GetChannelNumber() const { return m_nChannelNumber; }
    const std::string& GetText() const { return m_sText; }
    ClassInstance* GetInstance() const { return m_pInstance; }
    int GetSource() const { return m_nSource; }
    int GetRequest() const { return m_nRequest; }
    // The request's name (ClassEventAbstr).
    std::string GetRequestName() const;
    // Where the text came from, as the sender wrote it (null: not said).
    const char* GetSourceCopy() const { return m_pSourceCopy.get(); }
    // A process-wide running number.
    int64_t GetNumber() const { return m_nNumber; }
    // The value of "c=" in the text (at most 20 characters), "" without one.
    std::string GetElement() const;
    // What the sender read of the text already (its own type), for the
    // receiving platform; null when nothing.
    const std::shared_ptr<const void>& GetAttachment() const { return m_pAttachment; }
    void SetAttachment(std::shared_ptr<const void> attachment) { m_pAttachment = std::move(attachment); }

private:
    int m_nType;
    int m_nChannelNumber;
    std::string m_sText;
    ClassInstance* m_pInstance;
    int m_nSource;
    int m_nRequest;
    struct FreeText {
        void operator()(char* text) const;
    };
    std::unique_ptr<char, FreeText> m_pSourceCopy;
    int64_t m_nNumber;
    std::shared_ptr<const void> m_pAttachment;
};
