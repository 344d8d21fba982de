// The process-wide registry of lists of audio elements that another module
// of the same process hands to the layer by number: a list to play (request
// 10 "RemoteStream" with the list's and its lock's handles) or a list that a
// recording fills (request 11 with the same two handles). A handle is only a
// key: the layer refuses one it does not know and never takes a number for
// an address.
//
// The owner of a list never removes it while it holds the list's lock: a
// recording may be waiting for that lock to append.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "ClassTypes.h"

class ClassPlayElement;
class TarnLock;

class CLASS_API ClassStreamRegistry {
public:
    struct Handles {
        uint64_t list = 0;
        uint64_t lock = 0;
    };
    // One registered list (kept where the registry is).
    struct Entry;
    // Registers a list guarded by lock (both stay the caller's); handles
    // are never 0 and never given twice in a process.
    static Handles Add(std::list<ClassPlayElement*>* list, TarnLock* lock);
    // Forgets the list: once this returns nothing here touches it again.
    // Unknown handles are ignored.
    static void Remove(const Handles& handles);
    // Moves the registered list's elements, in order, to the back of out
    // (taken under the list's lock and the registry's); false, with nothing
    // moved, when the handles are not a registered pair.
    static bool Take(const Handles& handles, std::list<ClassPlayElement*>& out);
    // The registered list of the handles, for a recording to fill (null
    // when they are not a registered pair). One look-up per recording: the
    // appends need no lock of the registry's.
    static std::shared_ptr<Entry> Find(const Handles& handles);
    // Appends the element (taken over) to the back of the list, under the
    // list's lock; false, with the element deleted, once the owner has
    // removed the list.
    static bool Append(Entry& entry, ClassPlayElement* element);
    // Reads "list" and "lock" as decimal handles; false when either is not
    // a plain number.
    static bool Parse(const std::string& list, const std::string& lock, Handles& handles);
    static size_t GetSize();
};
