// Counted objects: every object registers under its class name in a
// process-wide registry (live counts, serials, creation times).
//
// Making and destroying an object takes no process-wide lock: a thread
// finds a class's descriptor through its own small cache, the descriptor's
// counts are atomic, and its objects are spread over shards by address,
// each with its own lock; the count of all objects is kept per thread.
// Walks and listings visit the shards in turn and show the objects in
// address order.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TarnTypes.h"

class TarnLock;
class TarnParameters;
class TarnCounter;

typedef void (*TarnIterationCallback)(TarnCounter*, TarnParameters*);

class TARN_API TarnCounter {
public:
    // A count changed and read atomically, read as a plain number.
    class Tally {
    public:
        operator int64_t() const { return m_value.load(); }
        int64_t Add(int64_t delta) { return m_value.fetch_add(delta); }

    private:
        std::atomic<int64_t> m_value{0};
    };

    class TARN_API CounterDescriptor {
    public:
        explicit CounterDescriptor(const std::string& className);
        virtual ~CounterDescriptor();

        // The objects of one shard with their creation times, in open
        // addressing: listing an object allocates nothing, and an object
        // pointer is looked up without being read.
        class ObjectTable {
        public:
            // Lists object (or renews its time).
            void Set(TarnCounter* object, time_t made);
            bool Erase(const TarnCounter* object);
            bool Contains(const TarnCounter* object) const { return Find(object) != kNone; }
            template <typename Visit>
            void ForEach(Visit visit) const {
                for (const Slot& slot : m_Slots) {
                    if (slot.object != nullptr) visit(slot.object, slot.made);
                }
            }

        private:
            static constexpr size_t kNone = static_cast<size_t>(-1);
            struct Slot {
                TarnCounter* object = nullptr;
                time_t made = 0;
            };
            size_t Home(const TarnCounter* object) const;
            size_t Find(const TarnCounter* object) const;
            void Grow();

            std::vector<Slot> m_Slots;
            size_t m_nUsed = 0;
            unsigned m_nShift = 64;
        };

        static constexpr size_t kShards = 16;
        // Each on lines of its own: threads making objects of one class in
        // different shards never write one line.
        struct alignas(64) Shard {
            // Re-entrant: a walk's callback may make or destroy objects of
            // the class it walks.
            std::recursive_mutex mutex;
            ObjectTable objects;
            std::atomic<int64_t> live{0};  // changed under the mutex
        };

        // The class's live objects, summed over the shards when read.
        class LiveTally {
        public:
            explicit LiveTally(const CounterDescriptor& owner) : m_owner(owner) {}
            operator int64_t() const;

        private:
            const CounterDescriptor& m_owner;
        };

        char m_sTag[9];
        std::string m_sClassName;
        LiveTally m_nLive{*this};
        alignas(64) Tally m_nNextSerial;
        Shard m_Shards[kShards];
        TarnLock* m_pLock = nullptr;  // walks and pending callbacks; none for the class "TarnLock"
        // The callback set by SetIterationCallback, one per setting thread,
        // so that two threads that set and iterate at once never run each
        // other's callback.
        struct PendingIteration {
            TarnIterationCallback callback = nullptr;
            TarnParameters* params = nullptr;
        };
        std::map<long, PendingIteration> m_Pending;

        Shard& ShardOf(const TarnCounter* object);
        // The live objects with their creation times, in address order.
        std::vector<std::pair<TarnCounter*, time_t>> Objects();
        size_t ObjectCount();
    };

    explicit TarnCounter(const std::string& className);
    TarnCounter(const TarnCounter& other);
    TarnCounter& operator=(const TarnCounter&) { return *this; }
    virtual ~TarnCounter();

    virtual std::string GetAsString();

    uint64_t GetSerial() const { return m_nSerial; }
    const std::string& GetClassName() const { return m_sClassName; }

    static CounterDescriptor* GetDescriptor(const std::string& className, bool create);
    static uint64_t GetCount(const std::string& className);
    // Sets the callback and runs it over every live object of the class,
    // as one step (no other thread's callback can slip in between).
    static void IterateWith(const std::string& className, TarnIterationCallback callback,
                            TarnParameters* params);
    static void SetIterationCallback(const std::string& className, TarnIterationCallback callback,
                                     TarnParameters* params);
    static void Iterate(const std::string& className);
    static void FindObject(TarnCounter* object, TarnParameters* params);
    static void PrintObject(const std::string& className, const std::string& serial);
    static void PrintAllocations(const std::string& selector, const std::string& serial);
    static void PrintThreads();
    static void CollectGarbage(unsigned age, const std::list<std::string>& classNames);
    static std::string GetMapsSize();

    // Never destroyed: objects that die during exit still find it.
    static std::map<std::string, CounterDescriptor*>& m_ObjectMap;
    static TarnLock* m_pObjectMapLock;
    static std::atomic<bool> m_bActive;
    static std::atomic<unsigned> m_nStatMemoryCollections;
    static std::atomic<unsigned> m_nDescriptorsMade;

protected:
    // Leaves the registry at once. A class whose objects are reached by
    // registry walks (logs, threads) calls it first thing in its own
    // destructor, so that no walk can reach a half-destroyed object.
    void UnregisterEarly();

    char m_sCounterTag[16];
    std::string m_sClassName;
    uint64_t m_nSerial = 0;
    uint32_t m_nMagic = 0;

private:
    void Register();
    void Unregister();
    static void RunIteration(CounterDescriptor* descriptor, TarnIterationCallback callback, TarnParameters* params);

    bool m_bUnregistered = false;  // UnregisterEarly ran
    CounterDescriptor* m_pDescriptor = nullptr;  // where Register listed the object
};
