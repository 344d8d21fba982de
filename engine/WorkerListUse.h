// The workers (and their channels) as threads other than the main thread
// and the workers see them: the message exchangers and the status pages.
// A use holds the list while it looks a channel or worker up and acts on
// it; the main thread closes the list (waiting for the uses in progress)
// before it frees or rebuilds the workers, and opens it again once the
// next run's list is complete. A use of a closed list gets nothing.
#pragma once

class WorkerListUse {
public:
    WorkerListUse();
    ~WorkerListUse();
    WorkerListUse(const WorkerListUse&) = delete;
    WorkerListUse& operator=(const WorkerListUse&) = delete;

    // Whether the list may be used.
    explicit operator bool() const { return m_bIn; }

    // Main thread: no use starts after this, and those in progress end
    // first.
    static void Close();
    static void Open();

private:
    static void Leave();
    bool m_bIn = false;
};
