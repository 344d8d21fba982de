// A recording file written in blocks: audio waits in memory and is appended
// (open, write, close) when a block is full, on Flush and when the
// recording is closed, so a recording that lasts a long call holds no
// descriptor between its blocks.
//
// A WAVE recording keeps its first 46 bytes for the header (8-bit u-law,
// 8 kHz, mono or two channels). The header is written with the sizes so far
// whenever a block is appended: the file on disk is a whole recording at
// the end of every block, also when the process ends before the recording
// does. FlushAll writes the waiting blocks of every open recording (the
// process's end). The file at the end is the one the whole-file writer
// (TarnUtils::AddHeaderCloseFile) made: the same audio, the same header.
//
// One thread at a time may write a recording (its owner's lock); FlushAll
// may run beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnTypes.h"

class TARN_API TarnRecordingFile {
public:
    enum class Kind { Raw, Wave, WaveStereo };
    // Audio waits in memory until this much is there (2 s of u-law).
    static constexpr size_t kBlockBytes = 16384;
    // A file that cannot be written keeps this much waiting; audio beyond
    // it is counted as lost.
    static constexpr size_t kMostWaitingBytes = 64 * kBlockBytes;

    // Makes (or empties) the file at path, with an empty header for a WAVE
    // recording. Null when the file cannot be made whole (errno tells why;
    // a file it began, a full disk's empty one, is removed again).
    static std::unique_ptr<TarnRecordingFile> Create(const std::string& path, Kind kind);
    // A recording whose file is made when its first block of audio is
    // written (a full block, Flush or Close): a recording that gets no
    // audio makes no file, unless keepEmpty, when Close makes an empty one
    // (the header alone for a WAVE recording). A file that cannot be made
    // fails the write as any other (GetError; no empty file is left), and
    // the next block tries again.
    static std::unique_ptr<TarnRecordingFile> CreateAtFirstAudio(const std::string& path, Kind kind,
                                                                  bool keepEmpty);
    // Writes the waiting block of every recording open in the process.
    static void FlushAll();
    // Fills the 46 bytes at header: format tag (1 PCM, 6 A-law, 7 u-law),
    // 8-bit samples at 8 kHz, mono or two channels, dataSize audio bytes.
    static void FillHeader(unsigned char* header, uint16_t tag, uint32_t dataSize, bool stereo);

    ~TarnRecordingFile();
    TarnRecordingFile(const TarnRecordingFile&) = delete;
    TarnRecordingFile& operator=(const TarnRecordingFile&) = delete;

    // Appends length bytes; a full block is written at once.
    void Write(const void* data, size_t length);
    // Writes what waits. False when the file could not be written (the
    // audio keeps waiting for the next try).
    bool Flush();
    // Writes what waits and the final header. False as Flush.
    bool Close();
    // The file is on disk (made by Create, or by the first block written).
    bool IsMade() const;

    const std::string& Path() const { return m_sPath; }
    // Audio bytes in the recording (written and waiting, the header not
    // counted), and those offered that could not be kept.
    int64_t Bytes() const;
    int64_t LostBytes() const;
    // Why audio could not be written (the system's error number of the
    // first write that failed), 0 while every write went. A recording that
    // failed stays a whole recording of the audio written before.
    int GetError() const;

private:
    TarnRecordingFile(const std::string& path, Kind kind);
    // Under m_Mutex.
    bool WriteWaiting();
    // A WAVE file not made yet is made with its header, already naming the
    // audio that waits, and that audio in one write; false (nothing kept,
    // the file left to WriteWaiting's own steps) when not all of it went.
    bool MakeWithWaiting();
    bool WriteHeader(int fd) const;
    // Opens the file to append to, making it (with its header) when it is
    // not made yet; -1 with errno when it cannot be.
    int OpenToWrite();
    // Makes the file afresh (empty); its folder too when that is missing
    // (one level, as a recording's owner names it). -1 with errno when it
    // cannot be.
    int OpenNew() const;
    void Enlist();
    void Unlist();

    const std::string m_sPath;
    const Kind m_eKind;
    mutable std::mutex m_Mutex;
    std::vector<char> m_Waiting;
    int64_t m_nWritten = 0;
    int64_t m_nLost = 0;
    size_t m_nOfferedSinceTry = 0;
    bool m_bFailed = false;
    int m_nError = 0;
    bool m_bMade = true;
    bool m_bKeepEmpty = true;
    // The process's open recordings (one list per shard, linked through
    // these under the shard's lock).
    TarnRecordingFile* m_pPrev = nullptr;
    TarnRecordingFile* m_pNext = nullptr;
};
