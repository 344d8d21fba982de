#include "TarnLogWriter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Clock.h"

TarnLogWriter& TarnLogWriter::Instance() {
    // Lives until the process ends: logs still write while exit handlers run.
    static TarnLogWriter* writer = [] {
        auto* made = new TarnLogWriter();
        std::atexit(&TarnLogWriter::WriteAllAtEnd);
        return made;
    }();
    return *writer;
}

TarnLogWriter::TarnLogWriter() : m_nPid(static_cast<int>(getpid())) {
    tarn::plat::Clock::AddMoveHook([this] {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        m_bMoved = true;
        m_Wake.notify_one();
    });
    m_Thread = std::thread([this] { Run(); });
}

bool TarnLogWriter::Enrol(std::shared_ptr<TarnLogBlock> block) {
    if (m_bStopped.load()) return false;
    auto* node = new Node{std::move(block), tarn::plat::Clock::MonoMicros() + kLagMillis * 1000, nullptr};
    Node* head = m_pPushed.load();
    do {
        node->next = head;
    } while (!m_pPushed.compare_exchange_weak(head, node));
    // Only a writer asleep with nothing to write needs waking: one that
    // waits for a due time comes back before this block falls due.
    if (head == nullptr && m_bIdle.load()) {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        m_Wake.notify_one();
    }
    // Pushed while the process's end stopped the writer: written here.
    if (m_bStopped.load()) WriteAll();
    return true;
}

void TarnLogWriter::TakePushed() {
    for (Node* node = m_pPushed.exchange(nullptr); node != nullptr; node = node->next) {
        m_List.push_back(node);
        std::push_heap(m_List.begin(), m_List.end(), &TarnLogWriter::DueLater);
    }
}

void TarnLogWriter::WriteDue(int64_t now) {
    std::vector<Node*> due;
    {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        TakePushed();
        // The list is a heap with the first due on top: a wake-up looks at
        // what is due, not at every waiting block.
        while (!m_List.empty() && m_List.front()->due <= now) {
            std::pop_heap(m_List.begin(), m_List.end(), &TarnLogWriter::DueLater);
            due.push_back(m_List.back());
            m_List.pop_back();
        }
    }
    for (Node* node : due) {
        node->block->WriteDueBlock();
        delete node;
    }
}

void TarnLogWriter::WriteAll() { WriteDue(INT64_MAX); }

void TarnLogWriter::Run() {
    std::unique_lock<std::mutex> hold(m_ListMutex);
    while (!m_bStop) {
        hold.unlock();
        const int64_t now = tarn::plat::Clock::MonoMicros();
        WriteDue(now);
        hold.lock();
        TakePushed();
        if (m_bStop) break;
        if (m_List.empty()) {
            m_bIdle = true;
            m_Wake.wait(hold, [this] { return m_bStop || m_pPushed.load() != nullptr; });
            m_bIdle = false;
            continue;
        }
        const int64_t wait = m_List.front()->due - tarn::plat::Clock::MonoMicros();
        if (wait <= 0) continue;
        m_Wake.wait_for(hold, std::chrono::microseconds(wait), [this] { return m_bStop || m_bMoved; });
        m_bMoved = false;
    }
}

void TarnLogWriter::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        m_bStop = true;
        m_Wake.notify_one();
    }
    // A child made by fork has no writer thread of its own to join.
    if (m_Thread.joinable() && static_cast<int>(getpid()) == m_nPid) m_Thread.join();
    m_bStopped = true;
    WriteAll();
}

void TarnLogWriter::WriteAllAtEnd() { Instance().Stop(); }
