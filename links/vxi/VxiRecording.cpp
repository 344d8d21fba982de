// The recording of one session (see VxiRecording.h).
#include "VxiRecording.h"

#include "ClassPlayElement.h"
#include "VxiSession.h"
#include "VxiWaveData.h"

namespace {

constexpr int kElementTag = 15902;
constexpr int kLongChunk = 10000;

}  // namespace

VxiRecording::VxiRecording(VxiSession& session) : m_Session(session), m_pRecorded(std::make_unique<VxiWaveData>()) {}

VxiRecording::~VxiRecording() = default;

std::string VxiRecording::TakeRecorded(size_t* chunks) {
    std::string data;
    size_t count = 0;
    // Elements come off the list one by one until it is empty, so audio appended while this loop
    // runs is taken too. Each element's bytes are copied into the buffer before the element is
    // deleted.
    for (ClassPlayElement* element = m_pRecorded->TakeFirst(); element != nullptr;
         element = m_pRecorded->TakeFirst()) {
        if (element->GetLength() > kLongChunk) {
            m_Session.log(10440, "!Long recorded buffer - %d bytes\n", element->GetLength());
        }
        data.append(element->GetData(), static_cast<size_t>(element->GetLength()));
        ClassPlayElement::Delete(element, kElementTag);
        ++count;
    }
    if (chunks != nullptr) *chunks = count;
    return data;
}

void VxiRecording::Clear() {
    m_bRecording = false;
    m_bRecordMaxTime = false;
    m_bRecordTimedOut = false;
    m_cRecordEndChar = 0;
    // The returned text is dropped: the call is there to empty the list and delete its elements,
    // so the next recording starts without old audio.
    TakeRecorded();
}
