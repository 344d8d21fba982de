// A task for a channel's strand: any callable taking no arguments, kept in
// place when it is small enough (no allocation of its own, unlike
// std::function, which allocates for all but the smallest captures), else
// on the heap. Move-only, so a task may own what it captures.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

class ClassTask {
public:
    // Enough for an event with its items and reply, or a request with its bag.
    static constexpr size_t kInlineBytes = 96;

    ClassTask() noexcept = default;
    ClassTask(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::function
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ClassTask> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    ClassTask(F&& callable) {  // NOLINT(google-explicit-constructor): a lambda converts, as to std::function
        using Callable = std::decay_t<F>;
        if constexpr (sizeof(Callable) <= kInlineBytes && alignof(Callable) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Callable>) {
            new (m_Storage) Callable(std::forward<F>(callable));
            m_pOps = &InlineOps<Callable>;
        } else {
            new (m_Storage) Callable*(new Callable(std::forward<F>(callable)));
            m_pOps = &HeapOps<Callable>;
        }
    }
    ClassTask(ClassTask&& other) noexcept { MoveFrom(other); }
    ClassTask& operator=(ClassTask&& other) noexcept {
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    ClassTask& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    ClassTask(const ClassTask&) = delete;
    ClassTask& operator=(const ClassTask&) = delete;
    ~ClassTask() { Reset(); }

    void operator()() { m_pOps(Op::Run, this, nullptr); }
    explicit operator bool() const noexcept { return m_pOps != nullptr; }

private:
    enum class Op { Run, Move, Destroy };
    typedef void (*Ops)(Op, ClassTask*, ClassTask*);

    template <class C>
    static void InlineOps(Op op, ClassTask* self, ClassTask* to) {
        C* callable = std::launder(reinterpret_cast<C*>(self->m_Storage));
        switch (op) {
            case Op::Run:
                (*callable)();
                break;
            case Op::Move:
                new (to->m_Storage) C(std::move(*callable));
                callable->~C();
                break;
            case Op::Destroy:
                callable->~C();
                break;
        }
    }

    template <class C>
    static void HeapOps(Op op, ClassTask* self, ClassTask* to) {
        C* callable = *std::launder(reinterpret_cast<C**>(self->m_Storage));
        switch (op) {
            case Op::Run:
                (*callable)();
                break;
            case Op::Move:
                new (to->m_Storage) C*(callable);
                break;
            case Op::Destroy:
                delete callable;
                break;
        }
    }

    void MoveFrom(ClassTask& other) noexcept {
        if (other.m_pOps == nullptr) return;
        other.m_pOps(Op::Move, &other, this);
        m_pOps = other.m_pOps;
        other.m_pOps = nullptr;
    }

    // The callable goes after the task is empty: its captures may post.
    void Reset() noexcept {
        const Ops ops = m_pOps;
        if (ops == nullptr) return;
        m_pOps = nullptr;
        ops(Op::Destroy, this, nullptr);
    }

    alignas(std::max_align_t) unsigned char m_Storage[kInlineBytes];
    Ops m_pOps = nullptr;
};
