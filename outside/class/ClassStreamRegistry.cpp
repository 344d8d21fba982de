/*
 * Lets one part of a process empty a list owned by another, using numbers instead of addresses.
 * Add issues a pair of handles for a list and its lock, Parse reads such a pair from text, Take
 * moves the elements out and Remove ends the registration. One mutex covers the map and the
 * counter.
 */
#include "ClassStreamRegistry.h"

#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "TarnLock.h"
#include "TarnLockHold.h"

namespace {

struct Entry {
    std::list<ClassPlayElement*>* list;
    TarnLock* lock;
    uint64_t lockHandle;
};

std::mutex g_Mutex;
std::map<uint64_t, Entry> g_Entries;  // by list handle
uint64_t g_nNext = 1;

constexpr int kTakeTag = 6301;

bool ParseHandle(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    const char* last = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), last, value);
    // The whole text must be digits: "12x" stops at the x and fails, as does a number too large
    // for 64 bits.
    return error == std::errc() && at == last && value != 0;
}

}  // namespace

ClassStreamRegistry::Handles ClassStreamRegistry::Add(std::list<ClassPlayElement*>* list, TarnLock* lock) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    Handles handles;
    // Both handles come from one counter, so the first list gets 1 and 2, the next 3 and 4.
    handles.list = g_nNext++;
    handles.lock = g_nNext++;
    g_Entries[handles.list] = Entry{list, lock, handles.lock};
    return handles;
}

void ClassStreamRegistry::Remove(const Handles& handles) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    const auto found = g_Entries.find(handles.list);
    if (found != g_Entries.end() && found->second.lockHandle == handles.lock) g_Entries.erase(found);
}

bool ClassStreamRegistry::Take(const Handles& handles, std::list<ClassPlayElement*>& out) {
    std::lock_guard<std::mutex> hold(g_Mutex);
    const auto found = g_Entries.find(handles.list);
    if (found == g_Entries.end() || found->second.lockHandle != handles.lock) return false;
    const Entry& entry = found->second;
    if (entry.list == nullptr) return true;
    // The lock order is registry, then list: a thread holding the list's lock must not call in
    // here, or both can deadlock.
    TarnLockHold listHold(entry.lock, kTakeTag);
    out.splice(out.end(), *entry.list);
    return true;
}

bool ClassStreamRegistry::Parse(const std::string& list, const std::string& lock, Handles& handles) {
    return ParseHandle(list, handles.list) && ParseHandle(lock, handles.lock);
}

size_t ClassStreamRegistry::GetSize() {
    std::lock_guard<std::mutex> hold(g_Mutex);
    return g_Entries.size();
}
