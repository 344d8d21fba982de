// A test object service for wellhost, loaded by name (Handler="objectsim"):
// it offers the capabilities of its configuration ("Object,lookup") on
// Capacity sessions and answers each object executed on one of them with
// the event of an object's answer:
//   detail.status=ok, detail.params.<name>=<value> per parameter,
//   classid=<class id>
// A parameter answer=none gets no answer at all (a silent service), and
// answer=failure answers *ObjectFailure*. The end of the object's
// transaction puts the session back on the free list.
#include <memory>
#include <string>
#include <vector>

#include "ClientInterface.h"
#include "Manager.h"
#include "ManagerMsg.h"
#include "VeskLog.h"
#include "VeskSession.h"

namespace {

class ObjectService : public ClientInterface {
public:
    explicit ObjectService(Manager* manager) : ClientInterface(manager) {
        const int capacity = manager->Capacity > 0 ? manager->Capacity : 1;
        for (int number = 0; number < capacity; ++number) {
            m_Sessions.push_back(std::make_unique<VeskSession>(manager, number));
            manager->AddSession(m_Sessions.back().get());
        }
        AnnounceAvailability();
    }
    ~ObjectService() override {
        // The sessions leave the manager's table before it goes.
        m_Sessions.clear();
    }

    void HandleClientRequest(ManagerMsg* message, const std::string& sessionId) override {
        VeskSession* session = m_pManager->FindSession(sessionId);
        if (session == nullptr) {
            m_pManager->GetLog()->log(0, nullptr, "!Object message for unknown session '%s'\n", sessionId.c_str());
            return;
        }
        const std::vector<std::string> items = message->GetItems();
        if (message->m_nType == MM_END_TRANSACTION) {
            session->TransactionEnd();
            return;
        }
        // [request name, "ExecuteObject", kind word, class id, name=value...]
        if (message->m_nType != MM_REQUEST || items.size() < 4 || items[1] != "ExecuteObject") return;
        std::vector<std::string> answer = {"CE_OBJECT_RESPONSE", "detail.status=ok"};
        for (size_t i = 4; i < items.size(); ++i) {
            if (items[i] == "answer=none") return;
            if (items[i] == "answer=failure") answer.push_back("*ObjectFailure*");
            answer.push_back("detail.params." + items[i]);
        }
        answer.push_back("classid=" + items[3]);
        m_pManager->GetLog()->log(0, session, "Object '%s' answered with %d values\n", items[3].c_str(),
                                  static_cast<int>(answer.size() - 1));
        m_pManager->FindAndSend(session, new ManagerMsg(MM_CHANNEL_EVENT, session, &answer));
    }

private:
    std::vector<std::unique_ptr<VeskSession>> m_Sessions;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ClientInterface* CreateObject(Manager* manager) {
    return new ObjectService(manager);
}
