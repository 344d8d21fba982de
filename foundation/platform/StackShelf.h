// Stacks lent to a deep piece of work for its length.
//
// A thread that sleeps long between deep pieces of work (an interpreter
// running a page, then waiting for the next call) either keeps every stack
// page the work touched or gives them back after each piece, which costs a
// system call, the other cores' address caches and fresh zeroed pages the
// next time. Running the work on a lent stack instead keeps the thread's own
// stack as shallow as its wait, and the lent stack goes warm to the next
// piece of work of any thread. Stacks come back to the system only as fewer
// are lent: each shelf keeps warm at most one spare per eight stacks out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "../TarnTypes.h"

namespace tarn::plat {

class TARN_API StackShelf {
public:
    // Stacks of stackBytes (rounded up to whole pages), each with a guard
    // page below it.
    explicit StackShelf(size_t stackBytes);
    // Stacks still lent are unmapped by their last run.
    ~StackShelf();
    StackShelf(const StackShelf&) = delete;
    StackShelf& operator=(const StackShelf&) = delete;

    // Runs work on a lent stack, on the caller's thread, and returns when it
    // does; what work throws comes out here. When no stack can be mapped the
    // work runs on the caller's own stack: false.
    bool Run(const std::function<void()>& work);

    struct Counts {
        size_t made = 0;       // stacks mapped so far
        size_t lent = 0;       // out now
        size_t warm = 0;       // on the shelves with their pages
        size_t givenBack = 0;  // times a spare's pages went back
    };
    Counts GetCounts() const;
    size_t GetStackBytes() const;

    struct State;

private:
    std::shared_ptr<State> m_pState;
};

}  // namespace tarn::plat
