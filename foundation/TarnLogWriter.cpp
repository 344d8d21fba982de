#include "TarnLogWriter.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Clock.h"

namespace {

TarnLogWriter* g_pWriter = nullptr;
// The signals that end the process with a report: waiting lines are
// written before whoever handled them first (a crash report) runs.
constexpr int kEndSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kEndSignalCount = sizeof(kEndSignals) / sizeof(kEndSignals[0]);
struct sigaction g_Previous[kEndSignalCount];
// Set while a handler writes: a fault in that writing skips it and goes
// straight to the previous handler, so a broken block never costs the
// crash report.
std::atomic<bool> g_bWritingInSignal{false};

// In an end signal: tries done() every millisecond, for at most
// waitMillis; whether it came true (nanosleep only: signal-safe).
template <class Done>
bool WaitInSignal(int waitMillis, Done done) {
    for (int waited = 0; waited < waitMillis; ++waited) {
        if (done()) return true;
        const struct timespec millisecond {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    return done();
}

int EndSignalIndex(int signal) {
    for (int i = 0; i < kEndSignalCount; ++i) {
        if (kEndSignals[i] == signal) return i;
    }
    return -1;
}

}  // namespace

TarnLogWriter& TarnLogWriter::Instance() {
    // Lives until the process ends: logs still write while exit handlers run.
    static TarnLogWriter* writer = [] {
        auto* made = new TarnLogWriter();
        g_pWriter = made;
        std::atexit(&TarnLogWriter::WriteAllAtEnd);
        struct sigaction action {};
        action.sa_sigaction = &TarnLogWriter::OnEndSignal;
        // On the alternate stack where a thread has one (a stack overflow);
        // not deferred, so a fault while writing reaches the handler again.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kEndSignalCount; ++i) sigaction(kEndSignals[i], &action, &g_Previous[i]);
        return made;
    }();
    return *writer;
}

void TarnLogWriter::OnEndSignal(int signal, siginfo_t* info, void* context) {
    TarnLogWriter* writer = g_pWriter;
    // Whatever waits is written, unless the list stays held (then the
    // blocks stay where they are: nothing here waits long), or this is a
    // fault of that writing itself.
    if (writer != nullptr && !g_bWritingInSignal.load()) writer->AwaitWritingInSignal();
    if (writer != nullptr && !g_bWritingInSignal.exchange(true) && writer->LockListInSignal()) {
        for (Node* node = writer->m_pPushed.load(); node != nullptr; node = node->next) node->block->WriteInSignal();
        for (Node* node : writer->m_List) node->block->WriteInSignal();
        writer->m_ListMutex.unlock();
    }
    PassOn(signal, info, context);
}

void TarnLogWriter::PassOn(int signal, siginfo_t* info, void* context) {
    const int index = EndSignalIndex(signal);
    if (index < 0) return;
    const struct sigaction& previous = g_Previous[index];
    // Whoever handled the signal before (a crash report) takes it over.
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: abort raises again by itself once this returns; a
    // fault comes again at the same instruction; a signal sent by someone
    // is sent again.
    sigaction(signal, &previous, nullptr);
    if (signal != SIGABRT && info != nullptr && info->si_code <= 0) raise(signal);
}

TarnLogWriter::TarnLogWriter() : m_nPid(static_cast<int>(getpid())) {
    tarn::plat::Clock::AddMoveHook([this] {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        m_bMoved = true;
        m_Wake.notify_one();
    });
    m_Thread = std::thread([this] { Run(); });
}

bool TarnLogWriter::Enrol(std::shared_ptr<TarnLogBlock> block, int64_t lagMillis) {
    if (m_bStopped.load()) return false;
    const int64_t due = tarn::plat::Clock::MonoMicros() + lagMillis * 1000;
    auto* node = new Node{std::move(block), due, nullptr};
    Node* head = m_pPushed.load();
    do {
        node->next = head;
    } while (!m_pPushed.compare_exchange_weak(head, node));
    // Only a writer asleep until later than this block's due time needs
    // waking. The writer publishes its due time, then looks for pushed
    // blocks again: it sees this one, or this sees its due time.
    if (due < m_nWaitDue.load()) {
        std::lock_guard<std::mutex> hold(m_ListMutex);
        m_bWake = true;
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
        if (due.empty()) return;
        // Counted before the list is let go: an end signal that finds the
        // list without them knows they are being written.
        m_WritingThread.store(pthread_self());
        m_nWriting.fetch_add(1);
    }
    for (Node* node : due) {
        node->block->WriteDueBlock();
        delete node;
    }
    m_nWriting.fetch_sub(1);
}

void TarnLogWriter::AwaitWritingInSignal() {
    // Blocks taken off the list are out of the handler's reach: the pass
    // that took them gets a moment to write them before the process ends.
    // Not when this thread is that pass (it faulted writing them).
    if (pthread_equal(m_WritingThread.load(), pthread_self())) return;
    WaitInSignal(kSignalWaitMillis, [this] { return m_nWriting.load() == 0; });
}

bool TarnLogWriter::LockListInSignal() {
    // The list is held only for moments (a wake-up, an enrolment waking the
    // writer): an abort that lands in one must not lose every waiting line.
    // If the holder is the thread that ends the process, the lock never
    // comes, and the blocks stay where they are after the wait.
    return WaitInSignal(kSignalWaitMillis, [this] { return m_ListMutex.try_lock(); });
}

void TarnLogWriter::WriteAll() { WriteDue(INT64_MAX); }

void TarnLogWriter::Run() {
    std::unique_lock<std::mutex> hold(m_ListMutex);
    while (!m_bStop) {
        hold.unlock();
        WriteDue(tarn::plat::Clock::MonoMicros() + kSlackMillis * 1000);
        hold.lock();
        int64_t due = INT64_MAX;
        do {
            TakePushed();
            due = m_List.empty() ? INT64_MAX : m_List.front()->due;
            m_nWaitDue.store(due);
        } while (m_pPushed.load() != nullptr);
        if (m_bStop) break;
        auto woken = [this] { return m_bStop || m_bMoved || m_bWake; };
        if (due == INT64_MAX) {
            m_Wake.wait(hold, woken);
        } else {
            const int64_t wait = due - tarn::plat::Clock::MonoMicros();
            if (wait > 0) m_Wake.wait_for(hold, std::chrono::microseconds(wait), woken);
        }
        m_nWaitDue.store(INT64_MIN);  // awake: every enrolment is seen
        m_bMoved = false;
        m_bWake = false;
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
