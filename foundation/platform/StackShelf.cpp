#include "StackShelf.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarn::plat {

namespace {

// Threads are spread over this many shelves (each with its own lock), as
// they come: no lock is shared by all the threads that borrow.
constexpr size_t kShelves = 16;  // the top four bits of a hash
// A shelf keeps warm one spare for every this many of its stacks out.
constexpr size_t kLentPerWarmSpare = 8;

size_t PageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// One mapping: a guard page, then the stack.
class Stack {
public:
    static std::unique_ptr<Stack> Map(size_t bytes) {
        const size_t guard = PageBytes();
        void* base = mmap(nullptr, bytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        if (mprotect(base, guard, PROT_NONE) != 0) {
            munmap(base, bytes + guard);
            return nullptr;
        }
        return std::make_unique<Stack>(base, guard, bytes);
    }

    Stack(void* base, size_t guard, size_t bytes) : m_pBase(base), m_nGuard(guard), m_nBytes(bytes) {}
    ~Stack() {
#if defined(__SANITIZE_THREAD__)
        if (m_pFiber != nullptr) __tsan_destroy_fiber(m_pFiber);
#endif
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(Low(), m_nBytes);
#endif
        munmap(m_pBase, m_nBytes + m_nGuard);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    void* Low() const { return static_cast<char*>(m_pBase) + m_nGuard; }
    size_t Bytes() const { return m_nBytes; }

    // Its pages go back; the mapping stays, and they come back zeroed.
    void GiveBack() { madvise(Low(), m_nBytes, MADV_DONTNEED); }

#if defined(__SANITIZE_THREAD__)
    void* Fiber() {
        if (m_pFiber == nullptr) m_pFiber = __tsan_create_fiber(0);
        return m_pFiber;
    }
#endif

private:
    void* m_pBase;
    size_t m_nGuard;
    size_t m_nBytes;
#if defined(__SANITIZE_THREAD__)
    void* m_pFiber = nullptr;
#endif
};

// What one run hands between the caller's context and the lent one.
struct Trip {
    ucontext_t back{};
    ucontext_t there{};
    const std::function<void()>* work = nullptr;
    std::exception_ptr error;
    const void* callerBottom = nullptr;
    size_t callerSize = 0;
    void* callerFiber = nullptr;
};

// The lent stack's first frame: runs the work, then resumes the caller.
// It never returns; nothing in it is left to destroy when it leaves.
void Enter(unsigned high, unsigned low) {
    Trip* trip = reinterpret_cast<Trip*>((static_cast<uintptr_t>(high) << 32) | low);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &trip->callerBottom, &trip->callerSize);
#endif
    try {
        (*trip->work)();
    } catch (...) {
        trip->error = std::current_exception();
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, trip->callerBottom, trip->callerSize);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(trip->callerFiber, 0);
#endif
    setcontext(&trip->back);
}

// Runs work on stack; false when the context could not be made. What the
// run hands between the two contexts (two saved contexts, 2 kB) lies at the
// top of the lent stack, not on the caller's: the caller's stack stays as
// shallow as it was.
bool RunOn(Stack& stack, const std::function<void()>& work) {
    const uintptr_t top = reinterpret_cast<uintptr_t>(stack.Low()) + stack.Bytes();
    const uintptr_t at = (top - sizeof(Trip)) & ~(uintptr_t{alignof(Trip)} - 1) & ~uintptr_t{63};
    const size_t below = at - reinterpret_cast<uintptr_t>(stack.Low());
#if defined(__SANITIZE_ADDRESS__)
    // What the last run left marked on the stack (frames it never
    // returned from) is not this run's.
    ASAN_UNPOISON_MEMORY_REGION(stack.Low(), stack.Bytes());
#endif
    std::unique_ptr<Trip, void (*)(Trip*)> trip(new (reinterpret_cast<void*>(at)) Trip, [](Trip* t) { t->~Trip(); });
    trip->work = &work;
    if (getcontext(&trip->there) != 0) return false;
    trip->there.uc_stack.ss_sp = stack.Low();
    trip->there.uc_stack.ss_size = below;
    trip->there.uc_link = nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(trip.get());
    makecontext(&trip->there, reinterpret_cast<void (*)()>(&Enter), 2, static_cast<unsigned>(address >> 32),
                static_cast<unsigned>(address & 0xffffffffu));
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack.Low(), below);
#endif
#if defined(__SANITIZE_THREAD__)
    trip->callerFiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(stack.Fiber(), 0);
#endif
    swapcontext(&trip->back, &trip->there);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    if (trip->error) std::rethrow_exception(trip->error);
    return true;
}

}  // namespace

struct StackShelf::State {
    struct Shelf {
        std::mutex lock;
        // Warm spares, the last one back on top; cold ones had their
        // pages given back.
        std::vector<std::unique_ptr<Stack>> warm;
        std::vector<std::unique_ptr<Stack>> cold;
        size_t lent = 0;
    };

    explicit State(size_t bytes) : stackBytes(bytes) {}

    // The caller's shelf, by a hash of its thread's id.
    Shelf& Own() {
        const uint64_t self = static_cast<uint64_t>(pthread_self());
        return shelves[(self * 0x9E3779B97F4A7C15ull) >> 60];
    }

    std::unique_ptr<Stack> Take(Shelf& shelf) {
        {
            std::lock_guard<std::mutex> hold(shelf.lock);
            ++shelf.lent;
            std::vector<std::unique_ptr<Stack>>& from = !shelf.warm.empty() ? shelf.warm : shelf.cold;
            if (!from.empty()) {
                std::unique_ptr<Stack> stack = std::move(from.back());
                from.pop_back();
                return stack;
            }
        }
        std::unique_ptr<Stack> stack = Stack::Map(stackBytes);
        if (stack) {
            made.fetch_add(1, std::memory_order_relaxed);
            return stack;
        }
        std::lock_guard<std::mutex> hold(shelf.lock);
        --shelf.lent;
        return nullptr;
    }

    void Return(Shelf& shelf, std::unique_ptr<Stack> stack) {
        std::vector<std::unique_ptr<Stack>> spares;
        {
            std::lock_guard<std::mutex> hold(shelf.lock);
            --shelf.lent;
            shelf.warm.push_back(std::move(stack));
            // The spares beyond what is out now go cold, the longest back
            // first.
            const size_t keep = shelf.lent / kLentPerWarmSpare;
            if (shelf.warm.size() <= keep) return;
            const size_t excess = shelf.warm.size() - keep;
            spares.assign(std::make_move_iterator(shelf.warm.begin()),
                          std::make_move_iterator(shelf.warm.begin() + static_cast<std::ptrdiff_t>(excess)));
            shelf.warm.erase(shelf.warm.begin(), shelf.warm.begin() + static_cast<std::ptrdiff_t>(excess));
        }
        for (std::unique_ptr<Stack>& spare : spares) spare->GiveBack();
        givenBack.fetch_add(spares.size(), std::memory_order_relaxed);
        std::lock_guard<std::mutex> hold(shelf.lock);
        for (std::unique_ptr<Stack>& spare : spares) shelf.cold.push_back(std::move(spare));
    }

    const size_t stackBytes;
    std::array<Shelf, kShelves> shelves;
    std::atomic<size_t> made{0};
    std::atomic<size_t> givenBack{0};
};

StackShelf::StackShelf(size_t stackBytes) {
    const size_t page = PageBytes();
    const size_t bytes = std::max<size_t>(stackBytes, 16 * page);
    m_pState = std::make_shared<State>((bytes + page - 1) / page * page);
}

StackShelf::~StackShelf() = default;

bool StackShelf::Run(const std::function<void()>& work) {
    // The state stays while a stack is out, even if the shelf goes.
    const std::shared_ptr<State> state = m_pState;
    State::Shelf& shelf = state->Own();
    std::unique_ptr<Stack> stack = state->Take(shelf);
    if (!stack) {
        work();
        return false;
    }
    bool ran = false;
    try {
        ran = RunOn(*stack, work);
    } catch (...) {
        state->Return(shelf, std::move(stack));
        throw;
    }
    state->Return(shelf, std::move(stack));
    if (!ran) work();
    return ran;
}

StackShelf::Counts StackShelf::GetCounts() const {
    Counts counts;
    counts.made = m_pState->made.load(std::memory_order_relaxed);
    counts.givenBack = m_pState->givenBack.load(std::memory_order_relaxed);
    for (State::Shelf& shelf : m_pState->shelves) {
        std::lock_guard<std::mutex> hold(shelf.lock);
        counts.lent += shelf.lent;
        counts.warm += shelf.warm.size();
    }
    return counts;
}

size_t StackShelf::GetStackBytes() const { return m_pState->stackBytes; }

}  // namespace tarn::plat
