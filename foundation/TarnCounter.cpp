/*
 * Keeps a register of counted objects by class name, so that they can be counted, listed, visited
 * and deleted by age. Construction finds the class's descriptor, first in a small cache of the
 * thread and then in the global map, and enters the object in one of the descriptor's shards;
 * destruction takes it out again. The map is guarded by m_pObjectMapLock, each shard by its own
 * mutex, and walks over a class by the descriptor's lock. Walks work on a snapshot of the shards,
 * so objects may come and go meanwhile.
 */
#include "TarnCounter.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "TarnLock.h"
#include "TarnLockHold.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnThread.h"
#include "TarnUtils.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

// The map is on the heap and is not deleted, so static objects destroyed at program exit can still
// reach it whatever the order of destruction.
std::map<std::string, TarnCounter::CounterDescriptor*>& TarnCounter::m_ObjectMap =
    *new std::map<std::string, TarnCounter::CounterDescriptor*>();
// While this is null, Register leaves objects out and GetDescriptor finds nothing.
TarnLock* TarnCounter::m_pObjectMapLock = nullptr;
std::atomic<bool> TarnCounter::m_bActive{true};
std::atomic<unsigned> TarnCounter::m_nStatMemoryCollections{0};
std::atomic<unsigned> TarnCounter::m_nDescriptorsMade{0};

namespace {
constexpr uint32_t kMagicAlive = 0x12345678;
constexpr uint32_t kMagicDead = 0x87654321;
// Objects made while counting is off draw serials from here, so they use up none of a class's own.
std::atomic<uint64_t> g_inactiveSerial{0};

time_t NowSeconds() { return static_cast<time_t>(tarn::plat::Clock::WallSeconds()); }

int64_t AtomicAdd(TarnCounter::Tally& value, int64_t delta) { return value.Add(delta); }
int64_t AtomicRead(const TarnCounter::Tally& value) { return value; }
int64_t AtomicRead(const TarnCounter::CounterDescriptor::LiveTally& value) { return value; }

// The count of all registered objects, kept per thread (a thread always
// counts in the same shard) and summed when read.
struct alignas(64) RefShard {
    // Signed, because an object made on one thread and destroyed on another leaves one shard too
    // high and the other too low, even below zero. A single shard means nothing by itself.
    std::atomic<int64_t> count{0};
};
constexpr size_t kRefShards = 16;
RefShard g_refs[kRefShards];

RefShard& RefsOfThisThread() {
    // The step through void* works whether pthread_t is an integer or a pointer.
    const auto self = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
    // The shift leaves the top 4 bits of the product, 0 to 15. With more than 16 shards the extra
    // ones would stay unused unless the shift changes too.
    return g_refs[static_cast<size_t>((self * 0x9E3779B97F4A7C15ull) >> 60) % kRefShards];
}

int64_t RefCount() {
    int64_t total = 0;
    // Shards are read one after another without a lock, so the sum is approximate while other
    // threads make or destroy objects.
    for (const RefShard& shard : g_refs) total += shard.count.load(std::memory_order_relaxed);
    return total;
}

// A thread's last descriptors by class name: making an object takes no
// registry lock once its class was seen by the thread. Trivially
// destructible, so objects destroyed late in a thread's exit still use it.
// Descriptors are never freed, so a cached one stays valid.
struct DescriptorCache {
    static constexpr size_t kEntries = 8;
    static constexpr size_t kNameBytes = 48;
    struct Entry {
        // Not NUL-terminated; length says how much of it counts.
        char name[kNameBytes];
        size_t length;
        TarnCounter::CounterDescriptor* descriptor;
    };
    Entry entries[kEntries];
    size_t next;

    TarnCounter::CounterDescriptor* Find(const std::string& name) {
        // Longer names are not cached and take the registry lock for each object made.
        if (name.size() >= kNameBytes) return nullptr;
        for (Entry& entry : entries) {
            if (entry.descriptor != nullptr && entry.length == name.size() &&
                memcmp(entry.name, name.data(), name.size()) == 0) {
                return entry.descriptor;
            }
        }
        return nullptr;
    }
    void Add(const std::string& name, TarnCounter::CounterDescriptor* descriptor) {
        if (name.size() >= kNameBytes || descriptor == nullptr) return;
        // Entries are replaced in turn: a ninth class overwrites the first, which is then looked
        // up in the registry again.
        Entry& entry = entries[next++ % kEntries];
        memcpy(entry.name, name.data(), name.size());
        entry.length = name.size();
        entry.descriptor = descriptor;
    }
};
// The empty braces zero every entry, and a null descriptor is what marks an entry as free.
thread_local DescriptorCache t_descriptors{};
}  // namespace

size_t TarnCounter::CounterDescriptor::ObjectTable::Home(const TarnCounter* object) const {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    // Drops the low 4 address bits, which alignment tends to leave equal, and keeps the top bits
    // of the product. Grow sets m_nShift to match the size: 16 slots shift by 60 and give 0 to 15.
    // The table must have slots before this is called.
    return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >> m_nShift);
}

size_t TarnCounter::CounterDescriptor::ObjectTable::Find(const TarnCounter* object) const {
    if (m_Slots.empty() || object == nullptr) return kNone;
    const size_t mask = m_Slots.size() - 1;
    // Walks from the home slot and wraps at the end. It stops because Set keeps at least half the
    // slots free.
    for (size_t at = Home(object);; at = (at + 1) & mask) {
        if (m_Slots[at].object == object) return at;
        if (m_Slots[at].object == nullptr) return kNone;
    }
}

// Enters an object, or replaces its time if it is already there. 16 slots hold 8 objects; the
// ninth call finds 9 * 2 > 16 and doubles the table first.
void TarnCounter::CounterDescriptor::ObjectTable::Set(TarnCounter* object, time_t made) {
    if (object == nullptr) return;
    // At most half full, so a look-up ends at a free slot soon.
    if ((m_nUsed + 1) * 2 > m_Slots.size()) Grow();
    const size_t mask = m_Slots.size() - 1;
    size_t at = Home(object);
    while (m_Slots[at].object != nullptr && m_Slots[at].object != object) at = (at + 1) & mask;
    if (m_Slots[at].object == nullptr) ++m_nUsed;
    m_Slots[at] = Slot{object, made};
}

bool TarnCounter::CounterDescriptor::ObjectTable::Erase(const TarnCounter* object) {
    size_t hole = Find(object);
    if (hole == kNone) return false;
    // Later objects of the run move back into the hole when their home
    // slot allows it, so that every object stays reachable from its home.
    const size_t mask = m_Slots.size() - 1;
    for (size_t next = (hole + 1) & mask; m_Slots[next].object != nullptr; next = (next + 1) & mask) {
        const size_t home = Home(m_Slots[next].object);
        // True when the home lies after the hole and not beyond next, counted around the table;
        // such an object must stay, or a look-up from its home would miss it. With 16 slots, hole
        // 14 and next 1, home 15 gives 1 <= 3 and stays, while home 13 gives 15 <= 3, which is
        // false, so the object moves to 14.
        const bool homeAfterHole = ((home - hole) & mask) <= ((next - hole) & mask) && home != hole;
        if (homeAfterHole) continue;
        m_Slots[hole] = m_Slots[next];
        hole = next;
    }
    m_Slots[hole] = Slot{};
    --m_nUsed;
    return true;
}

void TarnCounter::CounterDescriptor::ObjectTable::Grow() {
    std::vector<Slot> old;
    old.swap(m_Slots);
    // The size has to be a power of two, because look-ups wrap with size - 1 as a mask.
    const size_t size = old.empty() ? 16 : old.size() * 2;
    m_Slots.resize(size);
    // 16 slots have 4 trailing zero bits and give 60; 32 slots give 59.
    m_nShift = static_cast<unsigned>(64 - __builtin_ctzll(size));
    // Set counts the objects again as they return. Their homes change with the size, so the slots
    // cannot just be copied. At most a quarter of the new table fills, so Set does not call Grow
    // again from here.
    m_nUsed = 0;
    for (const Slot& slot : old) {
        if (slot.object != nullptr) Set(slot.object, slot.made);
    }
}

TarnCounter::CounterDescriptor::LiveTally::operator int64_t() const {
    int64_t total = 0;
    for (const Shard& shard : m_owner.m_Shards) total += shard.live.load(std::memory_order_relaxed);
    return total;
}

TarnCounter::CounterDescriptor::Shard& TarnCounter::CounterDescriptor::ShardOf(const TarnCounter* object) {
    const auto address = reinterpret_cast<uintptr_t>(object);
    // Depends on the address alone, so Register, Unregister and RunIteration agree on the shard,
    // and thus on the mutex, of an object.
    return m_Shards[((address >> 4) ^ (address >> 12)) % kShards];
}

// Locks one shard at a time, so the list is no picture of a single moment. An object in it may be
// destroyed as soon as its shard is released. The result is ordered by address.
std::vector<std::pair<TarnCounter*, time_t>> TarnCounter::CounterDescriptor::Objects() {
    std::vector<std::pair<TarnCounter*, time_t>> all;
    for (Shard& shard : m_Shards) {
        std::lock_guard<std::recursive_mutex> hold(shard.mutex);
        shard.objects.ForEach([&all](TarnCounter* object, time_t made) { all.emplace_back(object, made); });
    }
    std::sort(all.begin(), all.end());
    return all;
}

size_t TarnCounter::CounterDescriptor::ObjectCount() {
    size_t count = 0;
    for (Shard& shard : m_Shards) count += static_cast<size_t>(shard.live.load(std::memory_order_relaxed));
    return count;
}

TarnCounter::CounterDescriptor::CounterDescriptor(const std::string& className) : m_sClassName(className) {
    strcpy(m_sTag, "ctr_dscr");
    // The class TarnLock gets no lock of its own here; making one for each descriptor, that one
    // included, would have locks depend on themselves.
    if (className != "TarnLock") m_pLock = new TarnLock();
}

TarnCounter::CounterDescriptor::~CounterDescriptor() { delete m_pLock; }

TarnCounter::TarnCounter(const std::string& className) : m_sClassName(className) { Register(); }

// A copy is an object of its own: it takes the class name only and registers afresh, with its own
// serial and time.
TarnCounter::TarnCounter(const TarnCounter& other) : m_sClassName(other.m_sClassName) { Register(); }

void TarnCounter::Register() {
    // "ctr-" and at most 10 characters of the class name.
    const size_t cut = std::min<size_t>(m_sClassName.size(), 10);
    // The tag needs up to 15 bytes, the NUL included: "TarnParameters" becomes "ctr-TarnParame".
    memcpy(m_sCounterTag, "ctr-", 4);
    memcpy(m_sCounterTag + 4, m_sClassName.data(), cut);
    m_sCounterTag[4 + cut] = '\0';
    if (!m_bActive.load()) {
        m_nSerial = g_inactiveSerial++;
        return;
    }
    if (!m_pObjectMapLock) return;
    m_nMagic = kMagicAlive;
    CounterDescriptor* descriptor = t_descriptors.Find(m_sClassName);
    if (!descriptor) {
        descriptor = GetDescriptor(m_sClassName, true);
        // Add ignores null, so a failed look-up is tried again for the next object.
        t_descriptors.Add(m_sClassName, descriptor);
    }
    if (!descriptor) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to get counter descriptor to construct '%s'\n", m_sClassName.c_str());
        return;
    }
    // Kept so that Unregister needs no look-up by name.
    m_pDescriptor = descriptor;
    const time_t made = NowSeconds();
    {
        CounterDescriptor::Shard& shard = descriptor->ShardOf(this);
        std::lock_guard<std::recursive_mutex> hold(shard.mutex);
        // The serial is set before the object enters the table and under the same mutex, so a
        // visit under that mutex finds it filled in.
        m_nSerial = static_cast<uint64_t>(AtomicAdd(descriptor->m_nNextSerial, 1));
        shard.live.fetch_add(1, std::memory_order_relaxed);
        shard.objects.Set(this, made);
    }
    RefsOfThisThread().count.fetch_add(1, std::memory_order_relaxed);
}

TarnCounter::~TarnCounter() {
    if (!m_bUnregistered) Unregister();
}

// Lets a derived destructor take the object out while its own members still exist; in ~TarnCounter
// the derived part is already gone. The shard mutex makes it wait for a callback that is visiting
// the object on another thread. The flag then keeps ~TarnCounter from unregistering again.
void TarnCounter::UnregisterEarly() {
    if (m_bUnregistered) return;
    Unregister();
    m_bUnregistered = true;
}

void TarnCounter::Unregister() {
    RefsOfThisThread().count.fetch_sub(1, std::memory_order_relaxed);
    if (!m_bActive.load()) return;
    // A wrong mark is only reported; the removal still goes on.
    if (m_nMagic != kMagicAlive && g_pLog) {
        g_pLog->log(LOG_WARNING, "Magic number violation for '%s' - %ux\n", m_sClassName.c_str(), m_nMagic);
    }
    m_nMagic = kMagicDead;
    // The look-up by name does not create, so destroying an object never adds a class to the
    // registry.
    CounterDescriptor* descriptor = m_pDescriptor != nullptr ? m_pDescriptor : GetDescriptor(m_sClassName, false);
    if (!descriptor) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to get counter descriptor to destruct '%s'\n", m_sClassName.c_str());
        return;
    }
    bool found = false;
    {
        CounterDescriptor::Shard& shard = descriptor->ShardOf(this);
        std::lock_guard<std::recursive_mutex> hold(shard.mutex);
        // The live count drops only when the object was really in the table, which keeps the two
        // in step.
        if (shard.objects.Erase(this)) {
            shard.live.fetch_sub(1, std::memory_order_relaxed);
            found = true;
        }
    }
    // The report below is written after the shard mutex is released, so logging does not hold up
    // other objects of the shard.
    if (found || !g_pLog) return;
    // When reached from ~TarnCounter, GetAsString is the base version and gives "Generic counter".
    g_pLog->log(LOG_WARNING, "Unable to find '%s'-'%s' #%lld in the list\n", GetAsString().c_str(),
                m_sClassName.c_str(), static_cast<long long>(m_nSerial));
    // The level is raised for the two dumps and the saved one put back after them.
    LogLevel saved = g_pLog->GetLevel();
    g_pLog->SetLevel(LOG_VERBOSE);
    TarnUtils::Dump(m_sCounterTag, static_cast<int>(sizeof(m_sCounterTag) + sizeof(m_nSerial) + sizeof(m_nMagic)),
                    "Dump of the corrupted counter", g_pLog);
    TarnUtils::Dump(m_sClassName.data(), static_cast<int>(m_sClassName.size()), "Dump of the corrupted counter name",
                    g_pLog);
    g_pLog->SetLevel(saved);
}

std::string TarnCounter::GetAsString() { return "Generic counter"; }

TarnCounter::CounterDescriptor* TarnCounter::GetDescriptor(const std::string& className, bool create) {
    if (!m_pObjectMapLock) return nullptr;
    CounterDescriptor* made = nullptr;
    {
        // Search and insertion share one hold, so two threads that meet a new class together get
        // the same descriptor.
        TarnLockHold hold(m_pObjectMapLock, 9021);
        auto it = m_ObjectMap.find(className);
        if (it != m_ObjectMap.end()) return it->second;
        if (!create) return nullptr;
        made = new CounterDescriptor(className);
        m_ObjectMap[className] = made;
        ++m_nDescriptorsMade;
    }
    // Logged outside the registry lock: the log line may itself make the
    // first counted object of another class.
    if (g_pLog) g_pLog->log(LOG_INFO, "Allocated new counter descriptor '%s'\n", className.c_str());
    return made;
}

uint64_t TarnCounter::GetCount(const std::string& className) {
    CounterDescriptor* descriptor = GetDescriptor(className, false);
    if (!descriptor) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to get counter descriptor to construct '%s'\n", className.c_str());
        return 0;
    }
    // This counter only goes up as objects register: it tells how many were made, not how many are
    // alive.
    return static_cast<uint64_t>(AtomicRead(descriptor->m_nNextSerial));
}

void TarnCounter::RunIteration(CounterDescriptor* descriptor, TarnIterationCallback callback,
                               TarnParameters* params) {
    // Held for the whole walk, so walks over one class take turns. Objects made after the snapshot
    // are not visited.
    TarnLockHold hold(descriptor->m_pLock, 9020);
    // Walk a snapshot: a callback on this thread may make or destroy objects
    // of the class (the shard locks are re-entrant), which must not break
    // the walk. An object is visited under its shard's lock, so it cannot
    // leave the registry meanwhile.
    for (const auto& [object, made] : descriptor->Objects()) {
        CounterDescriptor::Shard& shard = descriptor->ShardOf(object);
        std::lock_guard<std::recursive_mutex> visit(shard.mutex);
        // The address is looked up before it is used, because the object may have been destroyed
        // since the snapshot. A new object of the class at the same address is visited in its
        // place.
        if (!shard.objects.Contains(object)) continue;
        callback(object, params);
    }
}

void TarnCounter::IterateWith(const std::string& className, TarnIterationCallback callback, TarnParameters* params) {
    if (!callback) return;
    CounterDescriptor* descriptor = GetDescriptor(className, false);
    if (!descriptor) return;
    RunIteration(descriptor, callback, params);
}

void TarnCounter::SetIterationCallback(const std::string& className, TarnIterationCallback callback,
                                       TarnParameters* params) {
    CounterDescriptor* descriptor = GetDescriptor(className, false);
    if (!descriptor) {
        if (g_pLog) g_pLog->log(LOG_WARNING, "Unable to find descriptor for '%s'\n", className.c_str());
        return;
    }
    TarnLockHold hold(descriptor->m_pLock, 9020);
    // Stored per thread: a second call replaces this thread's entry and leaves those of other
    // threads alone. Only the pointer to params is kept, so params must live until Iterate has
    // run.
    descriptor->m_Pending[tarn::plat::CurrentThreadId()] = CounterDescriptor::PendingIteration{callback, params};
}

// Runs what the same thread set with SetIterationCallback, once; a second call without a new
// callback does nothing.
void TarnCounter::Iterate(const std::string& className) {
    CounterDescriptor* descriptor = GetDescriptor(className, false);
    if (!descriptor) return;
    TarnLockHold hold(descriptor->m_pLock, 9020);
    auto it = descriptor->m_Pending.find(tarn::plat::CurrentThreadId());
    if (it == descriptor->m_Pending.end()) return;
    // Copied and erased before the run, so the callback may set the next iteration without losing
    // it.
    CounterDescriptor::PendingIteration pending = it->second;
    descriptor->m_Pending.erase(it);
    // The descriptor's lock is still held and RunIteration takes it again, so the lock must allow
    // a second hold by one thread.
    if (pending.callback) RunIteration(descriptor, pending.callback, pending.params);
}

// Callback for PrintObject. Item 0 is the serial as text and item 1 the class name. Serials are
// compared as text, so "7" matches object 7 and "007" does not.
void TarnCounter::FindObject(TarnCounter* object, TarnParameters* params) {
    if (!object || !params || params->m_Items.size() < 2) return;
    if (std::to_string(object->m_nSerial) != params->m_Items[0]) return;
    printf("Object '%s' #%d - '%s'\n", params->m_Items[1].c_str(), static_cast<int>(object->m_nSerial),
           object->GetAsString().c_str());
}

void TarnCounter::PrintObject(const std::string& className, const std::string& serial) {
    TarnParameters params(__FILE__, __LINE__);
    params.m_Items.push_back(serial);
    params.m_Items.push_back(className);
    // The walk ends before this returns, so params can live on the stack.
    IterateWith(className, FindObject, &params);
}

// Logs one summary line per class, then details by selector. An empty selector gives no details,
// "full" gives every object, and a class name, in upper or lower case, gives that class. A serial
// narrows a class to one object and adds its GetAsString text: "TarnThread" with "12" describes
// only thread object 12.
void TarnCounter::PrintAllocations(const std::string& selector, const std::string& serial) {
    if (!g_pLog || !m_pObjectMapLock) return;
    g_pLog->log(LOG_WARNING, "TARN allocations map\n");
    const time_t now = NowSeconds();
    const bool full = selector == "full";
    const bool hasSerial = !serial.empty();
    // atoll reads leading digits, so "12x" selects 12. The -1 is not compared, since hasSerial is
    // tested first.
    const long long wanted = hasSerial ? atoll(serial.c_str()) : -1;
    {
        TarnLockHold registry(m_pObjectMapLock, 9022);
        for (const auto& [name, descriptor] : m_ObjectMap) {
            const auto objects = descriptor->Objects();
            const size_t inMap = objects.size();
            g_pLog->log(LOG_WARNING, "%7d - %s%s - %14lld - %8lld\n", static_cast<int>(inMap), name.c_str(),
                        TarnUtils::UniformSpaces(27, name).c_str(),
                        static_cast<long long>(AtomicRead(descriptor->m_nNextSerial)),
                        static_cast<long long>(AtomicRead(descriptor->m_nLive)));
            if (selector.empty()) continue;
            const bool sameClass = strcasecmp(selector.c_str(), name.c_str()) == 0;
            TarnLockHold hold(descriptor->m_pLock, 9023);
            for (const auto& [object, made] : objects) {
                const long age = static_cast<long>(now - made);
                const long long objSerial = static_cast<long long>(object->m_nSerial);
                // With "full" both this and the next condition hold, so each object gets two
                // lines.
                if ((!hasSerial && sameClass) || full) {
                    g_pLog->log(LOG_WARNING, ":%8lld %s%s age %5ld at %p\n", objSerial, name.c_str(),
                                TarnUtils::UniformSpaces(30, name).c_str(), age, static_cast<void*>(object));
                }
                if ((hasSerial && wanted == objSerial && sameClass) || full) {
                    g_pLog->log(LOG_WARNING, ":%8lld %s%s age %5ld at 0x%p - '%s'\n", objSerial, name.c_str(),
                                TarnUtils::UniformSpaces(30, name).c_str(), age, static_cast<void*>(object),
                                object->GetAsString().c_str());
                }
            }
        }
    }
    g_pLog->log(LOG_WARNING, "Recovered %d allocations\n", static_cast<int>(m_nStatMemoryCollections.load()));
}

void TarnCounter::PrintThreads() {
    if (g_pLog) g_pLog->log(LOG_WARNING, "Thread information and loop counts\n");
    IterateWith("TarnThread", TarnThread::PrintThreads, nullptr);
}

// Deletes the objects of the named classes that are older than age seconds. The listed objects
// must come from new, and nobody may still use or delete them. Names must match exactly, case
// included; an empty list deletes nothing but still logs every class.
void TarnCounter::CollectGarbage(unsigned age, const std::list<std::string>& classNames) {
    if (!m_pObjectMapLock) return;
    const time_t now = NowSeconds();
    std::vector<TarnCounter*> doomed;
    {
        TarnLockHold registry(m_pObjectMapLock, 9024);
        for (const auto& [name, descriptor] : m_ObjectMap) {
            if (g_pLog) {
                g_pLog->log(LOG_INFO, "- %s%s - %9lld - %6lld\n", name.c_str(), TarnUtils::UniformSpaces(30, name).c_str(),
                            static_cast<long long>(AtomicRead(descriptor->m_nNextSerial)),
                            static_cast<long long>(AtomicRead(descriptor->m_nLive)));
            }
            bool listed = false;
            for (const auto& wanted : classNames) listed = listed || wanted == name;
            if (!listed) continue;
            TarnLockHold hold(descriptor->m_pLock, 9025);
            for (const auto& [object, made] : descriptor->Objects()) {
                const long objectAge = static_cast<long>(now - made);
                // Strictly older: with age 60, an object of 60 seconds stays and one of 61 goes.
                // The signed comparison keeps objects whose age is negative after the wall clock
                // was set back.
                if (objectAge <= static_cast<long>(age)) continue;
                if (g_pLog) {
                    g_pLog->log(LOG_WARNING, "Freeing '%s' #%lld age %lud\n", name.c_str(),
                                static_cast<long long>(object->m_nSerial), static_cast<unsigned long>(objectAge));
                }
                doomed.push_back(object);
            }
        }
    }
    // Deleted only after the registry and descriptor locks are released: each destructor runs
    // Unregister, and whatever else it does should not run under them.
    for (TarnCounter* object : doomed) delete object;
    if (g_pLog) {
        g_pLog->log(LOG_WARNING, "Garbage collection: %d objects of age > %d sec.\n", static_cast<int>(doomed.size()),
                    static_cast<int>(age));
    }
    m_nStatMemoryCollections += static_cast<unsigned>(doomed.size());
}

// Gives four numbers as text: the total of the per-thread counts, the descriptors made, then the
// classes in the map and the sum of their live counts, such as "12/3 3/12". The first two are read
// after the registry lock is released, so they may differ a little from the others. Without a
// registry lock the text is empty.
std::string TarnCounter::GetMapsSize() {
    if (!m_pObjectMapLock) return "";
    long long liveSum = 0;
    size_t classes;
    {
        TarnLockHold registry(m_pObjectMapLock, 2352);
        classes = m_ObjectMap.size();
        for (const auto& entry : m_ObjectMap) liveSum += AtomicRead(entry.second->m_nLive);
    }
    char text[100];
    snprintf(text, sizeof(text), "%d/%d %d/%lld", static_cast<int>(RefCount()),
             static_cast<int>(m_nDescriptorsMade.load()), static_cast<int>(classes), liveSum);
    return text;
}
