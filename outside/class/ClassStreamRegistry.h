// The process-wide registry of play lists that another module of the same
// process hands to the layer by number (request 10 "RemoteStream" with the
// list's and its lock's handles). A handle is only a key: the layer refuses
// one it does not know and never takes a number for an address.
#pragma once

#include <cstdint>
#include <list>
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
    // Reads "list" and "lock" as decimal handles; false when either is not
    // a plain number.
    static bool Parse(const std::string& list, const std::string& lock, Handles& handles);
    static size_t GetSize();
};
