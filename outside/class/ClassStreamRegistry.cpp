#include "ClassStreamRegistry.h"

#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "ClassPlayElement.h"
#include "TarnLock.h"
#include "TarnLockHold.h"

struct ClassStreamRegistry::Entry {
    std::list<ClassPlayElement*>* list;
    TarnLock* lock;
    uint64_t lockHandle;
    // Held by an append for its whole length; cleared (under it) when the
    // owner removes the list, so no append starts after that.
    std::mutex mutex;
    bool alive = true;
};

namespace {

typedef ClassStreamRegistry::Entry Entry;

std::mutex g_Mutex;
std::map<uint64_t, std::shared_ptr<Entry>> g_Entries;  // by list handle
uint64_t g_nNext = 1;

constexpr int kTakeTag = 6301;
constexpr int kAppendTag = 6302;
constexpr int kDeleteTag = 6303;

bool ParseHandle(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    const char* last = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), last, value);
    return error == std::errc() && at == last && value != 0;
}

}  // namespace

ClassStreamRegistry::Handles ClassStreamRegistry::Add(std::list<ClassPlayElement*>* list, TarnLock* lock) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    Handles handles;
    handles.list = g_nNext++;
    handles.lock = g_nNext++;
    auto entry = std::make_shared<Entry>();
    entry->list = list;
    entry->lock = lock;
    entry->lockHandle = handles.lock;
    g_Entries[handles.list] = std::move(entry);
    return handles;
}

void ClassStreamRegistry::Remove(const Handles& handles) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> hold(g_Mutex);
        const auto found = g_Entries.find(handles.list);
        if (found == g_Entries.end() || found->second->lockHandle != handles.lock) return;
        entry = std::move(found->second);
        g_Entries.erase(found);
    }
    // An append under way ends first; none starts afterwards.
    std::lock_guard<std::mutex> hold(entry->mutex);
    entry->alive = false;
}

bool ClassStreamRegistry::Take(const Handles& handles, std::list<ClassPlayElement*>& out) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    const auto found = g_Entries.find(handles.list);
    if (found == g_Entries.end() || found->second->lockHandle != handles.lock) return false;
    const Entry& entry = *found->second;
    if (entry.list == nullptr) return true;
    TarnLockHold listHold(entry.lock, kTakeTag);
    out.splice(out.end(), *entry.list);
    return true;
}

std::shared_ptr<Entry> ClassStreamRegistry::Find(const Handles& handles) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    const auto found = g_Entries.find(handles.list);
    if (found == g_Entries.end() || found->second->lockHandle != handles.lock) return nullptr;
    return found->second;
}

bool ClassStreamRegistry::Append(Entry& entry, ClassPlayElement* element) {
    {
        std::lock_guard<std::mutex> hold(entry.mutex);
        if (entry.alive && entry.list != nullptr) {
            TarnLockHold listHold(entry.lock, kAppendTag);
            entry.list->push_back(element);
            return true;
        }
    }
    ClassPlayElement::Delete(element, kDeleteTag);
    return false;
}

bool ClassStreamRegistry::Parse(const std::string& list, const std::string& lock, Handles& handles) {
    return ParseHandle(list, handles.list) && ParseHandle(lock, handles.lock);
}

size_t ClassStreamRegistry::GetSize() {
    std::lock_guard<std::mutex> hold(g_Mutex);
    return g_Entries.size();
}
