/*
 * Gathers audio in memory under the recording's mutex and puts it on disk block by block, opening
 * the file by its path each time. Write, Flush and Close all go through WriteWaiting, which makes
 * a new WAVE file in one write or else places the audio after the bytes already written and then
 * renews the header. A recording joins a process-wide sharded list once it is set up and leaves it
 * in its destructor; FlushAll walks that list. The shard's lock is taken before the recording's,
 * so code holding m_Mutex must not enlist or unlist.
 */
#include "TarnRecordingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>

#include "TarnLog.h"
#include "platform/Errors.h"

namespace {

// 12 bytes of RIFF and WAVE, 8 + 18 of the format chunk and 8 that head the data chunk; audio
// follows at offset 46.
constexpr int64_t kHeaderBytes = 46;
constexpr uint16_t kUlawTag = 7;
// The largest audio size a header can name (the RIFF size adds 38).
constexpr int64_t kMostHeaderAudio = INT_MAX - 38;

// Open recordings are listed in shards, so that recordings of many calls
// starting and ending at once do not queue on one lock.
constexpr size_t kShards = 64;

// The mutex guards head and also the m_pPrev and m_pNext of the recordings in this shard's list.
struct Shard {
    std::mutex mutex;
    TarnRecordingFile* head = nullptr;
};

Shard& ShardOf(const void* file) {
    // Lives until the process ends: recordings may close while exit
    // handlers run.
    static Shard* shards = new Shard[kShards];
    // Dropping the low 6 bits makes neighbouring 64-byte steps differ: address 0x1040 gives 65, so
    // shard 1. An object's address is fixed, so Unlist finds the shard Enlist used.
    return shards[(reinterpret_cast<uintptr_t>(file) >> 6) % kShards];
}

void PutLe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One pwrite may take only part, so it goes on from where the last one ended. written is right on
// failure too, which lets the caller drop just the bytes that reached the file. A return of 0
// counts as failure, or the loop could spin.
bool WriteAt(int fd, const char* data, size_t length, int64_t offset, size_t& written) {
    written = 0;
    while (written < length) {
        const ssize_t n = ::pwrite(fd, data + written, length - written, static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void TarnRecordingFile::FillHeader(unsigned char* header, uint16_t tag, uint32_t dataSize, bool stereo) {
    memcpy(header, "RIFF", 4);
    // The RIFF size counts what follows its own field: 46 - 8 = 38 header bytes plus the audio, so
    // 16384 audio bytes give 16422.
    PutLe32(header + 4, dataSize + 38);
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    // 18 and not 16, because this chunk ends with a two-byte extension size, written as 0 below.
    PutLe32(header + 16, 18);
    PutLe16(header + 20, tag);
    PutLe16(header + 22, stereo ? 2 : 1);
    PutLe32(header + 24, 8000);
    PutLe32(header + 28, stereo ? 16000 : 8000);
    PutLe16(header + 32, stereo ? 2 : 1);
    PutLe16(header + 34, 8);
    PutLe16(header + 36, 0);
    memcpy(header + 38, "data", 4);
    PutLe32(header + 42, dataSize);
}

TarnRecordingFile::TarnRecordingFile(const std::string& path, Kind kind) : m_sPath(path), m_eKind(kind) {}

std::unique_ptr<TarnRecordingFile> TarnRecordingFile::Create(const std::string& path, Kind kind) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::unique_ptr<TarnRecordingFile> file(new TarnRecordingFile(path, kind));
    const bool headed = file->WriteHeader(fd);
    // close and unlink may change errno, so the cause is kept here and put back for the caller.
    const int error = errno;
    ::close(fd);
    if (!headed) {
        // No header fits (a full disk): no file at all is left, rather than
        // an empty one that no reader takes for a recording.
        ::unlink(path.c_str());
        errno = error;
        return nullptr;
    }
    file->Enlist();
    return file;
}

std::unique_ptr<TarnRecordingFile> TarnRecordingFile::CreateAtFirstAudio(const std::string& path, Kind kind,
                                                                         bool keepEmpty) {
    std::unique_ptr<TarnRecordingFile> file(new TarnRecordingFile(path, kind));
    // Both flags are set before Enlist: from then on a FlushAll on another thread may use the
    // object.
    file->m_bMade = false;
    file->m_bKeepEmpty = keepEmpty;
    file->Enlist();
    return file;
}

// Waiting audio is not written here, so Close or Flush must come first. Unlist waits for a
// FlushAll that is busy in this shard.
TarnRecordingFile::~TarnRecordingFile() { Unlist(); }

int TarnRecordingFile::OpenNew() const {
    const int fd = ::open(m_sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != ENOENT) return fd;
    // The folder is made with the recording's first audio, not by every
    // call that starts one (a system call per call, the folder there all
    // along).
    const size_t slash = m_sPath.find_last_of('/');
    // A bare name, or a file directly under the root, has no folder to make.
    if (slash == std::string::npos || slash == 0) return fd;
    // EEXIST is fine: another recording may have made the folder since the open failed.
    if (::mkdir(m_sPath.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
        errno = ENOENT;
        return -1;
    }
    return ::open(m_sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int TarnRecordingFile::OpenToWrite() {
    // Without O_TRUNC the earlier blocks stay, and without O_CREAT a file removed between blocks
    // fails here instead of coming back with a hole where they were.
    if (m_bMade) return ::open(m_sPath.c_str(), O_WRONLY | O_CLOEXEC);
    const int fd = OpenNew();
    if (fd < 0) return -1;
    if (!WriteHeader(fd)) {
        // As Create: no empty file where the header does not fit.
        const int error = errno;
        ::close(fd);
        ::unlink(m_sPath.c_str());
        errno = error != 0 ? error : EIO;
        return -1;
    }
    m_bMade = true;
    return fd;
}

bool TarnRecordingFile::IsMade() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_bMade;
}

void TarnRecordingFile::Enlist() {
    Shard& shard = ShardOf(this);
    std::lock_guard<std::mutex> hold(shard.mutex);
    m_pNext = shard.head;
    if (m_pNext != nullptr) m_pNext->m_pPrev = this;
    shard.head = this;
}

void TarnRecordingFile::Unlist() {
    Shard& shard = ShardOf(this);
    std::lock_guard<std::mutex> hold(shard.mutex);
    // A recording never enlisted (Create failed) has no neighbours and is not the head, so this
    // changes nothing.
    if (m_pPrev != nullptr) m_pPrev->m_pNext = m_pNext;
    else if (shard.head == this) shard.head = m_pNext;
    if (m_pNext != nullptr) m_pNext->m_pPrev = m_pPrev;
    m_pPrev = m_pNext = nullptr;
}

void TarnRecordingFile::FlushAll() {
    for (size_t i = 0; i < kShards; ++i) {
        // Any address of shard i finds it.
        Shard& shard = ShardOf(reinterpret_cast<const void*>(i << 6));
        std::lock_guard<std::mutex> hold(shard.mutex);
        // The shard's lock is held through each Flush, so no recording in the list can finish its
        // destructor while it is being written.
        for (TarnRecordingFile* file = shard.head; file != nullptr; file = file->m_pNext) file->Flush();
    }
}

bool TarnRecordingFile::WriteHeader(int fd) const {
    // A raw recording has no header, which counts as success so that callers need not ask for the
    // kind.
    if (m_eKind == Kind::Raw) return true;
    unsigned char header[kHeaderBytes];
    const int64_t audio = std::min(m_nWritten, kMostHeaderAudio);
    FillHeader(header, kUlawTag, static_cast<uint32_t>(audio), m_eKind == Kind::WaveStereo);
    size_t written = 0;
    return WriteAt(fd, reinterpret_cast<const char*>(header), sizeof(header), 0, written);
}

bool TarnRecordingFile::MakeWithWaiting() {
    const int fd = OpenNew();
    if (fd < 0) return false;
    unsigned char header[kHeaderBytes];
    const int64_t audio = std::min(m_nWritten + static_cast<int64_t>(m_Waiting.size()), kMostHeaderAudio);
    FillHeader(header, kUlawTag, static_cast<uint32_t>(audio), m_eKind == Kind::WaveStereo);
    iovec parts[2] = {{header, sizeof(header)}, {m_Waiting.data(), m_Waiting.size()}};
    const size_t whole = sizeof(header) + m_Waiting.size();
    ssize_t done = -1;
    do {
        done = ::pwritev(fd, parts, 2, 0);
    } while (done < 0 && errno == EINTR);
    ::close(fd);
    // After a short write the members are unchanged, so WriteWaiting can open the file afresh and
    // write the same audio again.
    if (done < 0 || static_cast<size_t>(done) != whole) return false;
    m_bMade = true;
    m_nWritten += static_cast<int64_t>(m_Waiting.size());
    m_Waiting.clear();
    m_bFailed = false;
    return true;
}

bool TarnRecordingFile::WriteWaiting() {
    // Counted anew from every try, so a failed file waits for another 16384 offered bytes before
    // Write tries again.
    m_nOfferedSinceTry = 0;
    if (m_Waiting.empty()) return true;
    // A recording's first block (a short call's only one): made in one
    // write, not a header, the audio and the header again.
    if (!m_bMade && m_eKind != Kind::Raw && MakeWithWaiting()) return true;
    const int fd = OpenToWrite();
    bool ok = fd >= 0;
    int error = errno;
    if (ok) {
        // With one block of 16384 bytes written, the next starts at 16384 in a raw file and at
        // 16430 in a WAVE file.
        const int64_t start = (m_eKind == Kind::Raw ? 0 : kHeaderBytes) + m_nWritten;
        size_t written = 0;
        ok = WriteAt(fd, m_Waiting.data(), m_Waiting.size(), start, written);
        error = errno;
        m_nWritten += static_cast<int64_t>(written);
        // Only what reached the file is dropped; the rest keeps its order and waits for the next
        // try.
        m_Waiting.erase(m_Waiting.begin(), m_Waiting.begin() + static_cast<std::ptrdiff_t>(written));
        // Comes after the audio, and also after a partly failed write, so that the header names
        // the bytes that did land. An earlier audio error is kept over one from here.
        if (!WriteHeader(fd) && ok) {
            ok = false;
            error = errno;
        }
        ::close(fd);
    }
    // Logged once per run of failures: m_bFailed stays set until a write succeeds.
    if (!ok && !m_bFailed && g_pLog != nullptr)
        g_pLog->log(LOG_WARNING, "Unable to write the recording '%s': %s\n", m_sPath.c_str(),
                    tarn::plat::ErrorText(error).c_str());
    if (!ok && m_nError == 0) m_nError = error != 0 ? error : EIO;
    m_bFailed = !ok;
    return ok;
}

void TarnRecordingFile::Write(const void* data, size_t length) {
    if (data == nullptr || length == 0) return;
    const char* bytes = static_cast<const char*>(data);
    std::lock_guard<std::mutex> hold(m_Mutex);
    // With 1048000 bytes waiting, the limit of 1048576 leaves room for 576; of 1000 offered, 424
    // count as lost.
    const size_t room = kMostWaitingBytes - std::min(m_Waiting.size(), kMostWaitingBytes);
    const size_t kept = std::min(length, room);
    m_nLost += static_cast<int64_t>(length - kept);
    // Room for a block and the packet that fills it, made once.
    if (m_Waiting.capacity() == 0) m_Waiting.reserve(kBlockBytes + 2048);
    m_Waiting.insert(m_Waiting.end(), bytes, bytes + kept);
    // Counts lost bytes too, otherwise a full buffer would never reach the next try.
    m_nOfferedSinceTry += length;
    // A file that failed is tried again once another block was offered.
    if (m_Waiting.size() >= kBlockBytes && (!m_bFailed || m_nOfferedSinceTry >= kBlockBytes)) WriteWaiting();
}

bool TarnRecordingFile::Flush() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return WriteWaiting();
}

bool TarnRecordingFile::Close() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    bool ok = WriteWaiting();
    if (ok && !m_bMade && m_bKeepEmpty) {
        // No audio came, and the recording is to exist all the same.
        const int fd = OpenToWrite();
        ok = fd >= 0;
        if (ok) ::close(fd);
        else if (m_nError == 0) m_nError = errno != 0 ? errno : EIO;
        if (!ok && g_pLog != nullptr)
            g_pLog->log(LOG_WARNING, "Unable to write the recording '%s': %s\n", m_sPath.c_str(),
                        tarn::plat::ErrorText(m_nError).c_str());
    }
    if (m_nLost > 0 && g_pLog != nullptr)
        g_pLog->log(LOG_WARNING, "Recording '%s' lost %lld bytes it could not write\n", m_sPath.c_str(),
                    static_cast<long long>(m_nLost));
    // Swapping with an empty vector gives the memory back, which clear would not, even if the
    // object lives on.
    std::vector<char>().swap(m_Waiting);
    return ok;
}

int64_t TarnRecordingFile::Bytes() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nWritten + static_cast<int64_t>(m_Waiting.size());
}

int TarnRecordingFile::GetError() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nError;
}

int64_t TarnRecordingFile::LostBytes() const {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_nLost;
}
