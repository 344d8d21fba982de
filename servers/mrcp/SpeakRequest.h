// One queued piece of text to speak: the body of one part of a SPEAK.
#pragma once

#include <string>
#include <vector>

#include "TarnCounter.h"

class SpeakRequest : public TarnCounter {
public:
    SpeakRequest(std::string text, std::vector<std::string> headers, std::string sequence, std::string requestId)
        : TarnCounter("SpeakRequest"),
          m_sText(std::move(text)),
          m_Headers(std::move(headers)),
          m_sSequence(std::move(sequence)),
          m_sRequestId(std::move(requestId)) {}

    std::string GetAsString() override { return m_sText + ":" + m_sRequestId + ":" + m_sSequence; }

    const std::string m_sText;
    const std::vector<std::string> m_Headers;
    // The RTSP CSeq (version 1) or the MRCP request id (version 2).
    const std::string m_sSequence;
    const std::string m_sRequestId;
};
