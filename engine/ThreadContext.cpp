/*
 * Ties a context to its worker; copying from a null context gives one without a worker.
 */
#include "ThreadABC.h"

ThreadContext::ThreadContext(ThreadABC* worker) : TarnCounter("ThreadContext"), m_pWorker(worker) {}

ThreadContext::ThreadContext(const ThreadContext* other)
    : TarnCounter("ThreadContext"), m_pWorker(other != nullptr ? other->m_pWorker : nullptr) {}

ThreadContext::~ThreadContext() = default;
