// A vendor adapter for the tests, built as lib_mrcp_adapter_acme.so: it
// fills in the MRCP version 2 message length, names two set-parameters and
// moves the channel's adapter state from 0 to 2 on a set-up request.
#include <cstdio>
#include <string>
#include <vector>

#include "ClassControllerMrcp.h"
#include "ManagerMsg.h"

namespace {

const char kLengthField[] = "$%#LEN$%^$";

// An outgoing set-up gives state 2; for an incoming message the 0 leaves the state as it is.
int ToSetUp(MrcpAdapter*, MrcpAdapter::StateHandlerData* data) { return data->incoming ? 0 : 2; }

class AcmeAdapter : public MrcpAdapter {
public:
    explicit AcmeAdapter(ClassChannel* channel) : MrcpAdapter(channel) {
        m_SetParamNames = {"speedvsaccuracy", "confidencelevel"};
    }
    void Initialize() override {
        MrcpAdapter::Initialize();
        AddTransition(0, 1, &ToSetUp);
    }
    std::string GetVersion() override { return "Acme MRCP adapter 2.1"; }
    int DetermineEvent(ManagerMsg* message, bool) override {
        const std::string& text = message->m_sPayload;
        return text.find("SETUP rtsp://") != std::string::npos || text.find("Placeholder Init") != std::string::npos
                   ? 1
                   : 0;
    }
    void ProcessOutgoing(ManagerMsg* message, MrcpMessageList& sendList, MrcpMessageList& receiveList) override {
        std::vector<std::string> items = message->GetItems();
        // Only a packet that still holds the length field is changed; version 1 packets and
        // messages without items pass through as they are.
        if (!items.empty() && items[0].find(kLengthField) != std::string::npos) {
            // This comes before the size is taken, because rewriting the header values may change
            // the size of the packet.
            ClassControllerMrcp::CorrectContentLength(items[0]);
            char length[16];
            // The field has 10 characters and the number is padded to 10 digits, so the size
            // measured with the field in place is still right after the replacement. The "- 1"
            // leaves out the array's closing zero.
            snprintf(length, sizeof(length), "%010zu", items[0].size());
            items[0].replace(items[0].find(kLengthField), sizeof(kLengthField) - 1, length);
            message->SetItems(items);
        }
        MrcpAdapter::ProcessOutgoing(message, sendList, receiveList);
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) MrcpAdapter* CreateObject(ClassChannel* channel) {
    return new AcmeAdapter(channel);
}
