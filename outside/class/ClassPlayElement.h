// One piece of audio (or the name of a prompt) on a channel's play path.
// The data is copied in, or (shared audio, such as a prompt every call
// plays) referred to; an element that is queued belongs to the queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClassTypes.h"
#include "TarnCounter.h"

class CLASS_API ClassPlayElement : public TarnCounter {
public:
    // A new element holding a copy of length bytes of data (none when
    // length is 0: the element then names a prompt through its name, or
    // through data as a NUL-terminated wide text when the name is empty).
    static ClassPlayElement* New(const void* data, int length, bool last, const std::wstring& name,
                                 const std::string& text);
    // A new element that plays length bytes of audio from offset without
    // copying them: whoever plays it takes them piece bytes at a time
    // (TakeRun). The audio is shared (never changed) and lives while an
    // element or a taken run holds it.
    static ClassPlayElement* NewShared(std::shared_ptr<const std::vector<char>> audio, size_t offset, size_t length,
                                       int piece);
    // Deletes an element (null does nothing); tag names the caller in logs.
    static void Delete(ClassPlayElement* element, int tag);

    ~ClassPlayElement() override;
    ClassPlayElement(const ClassPlayElement&) = delete;
    ClassPlayElement& operator=(const ClassPlayElement&) = delete;

    std::string GetAsString() override;

    // The audio not played yet.
    const char* GetData() const { return m_pShared ? m_pShared->data() + m_nOffset : m_Data.data(); }
    int GetLength() const { return static_cast<int>(m_pShared ? m_nLength : m_Data.size()); }
    // Shared audio longer than one piece: every piece but the last, at once
    // (data, length, piece, and keep, which keeps the audio alive while it
    // is played); the element keeps its last piece, to be played whole
    // like any other element. False otherwise.
    bool TakeRun(const char*& data, size_t& length, int& piece, std::shared_ptr<const std::vector<char>>& keep);
    bool IsLast() const { return m_bLast; }
    void SetLast(bool last) { m_bLast = last; }
    const std::wstring& GetName() const { return m_sName; }
    // The text given with the element: its tag, or where it came from.
    const std::string& GetOrigin() const { return m_sOrigin; }
    void SetOrigin(const std::string& origin) { m_sOrigin = origin; }
    int64_t GetSerial() const { return m_nSerial; }
    // A number the caller attaches (the talk item of a play).
    int64_t GetCount() const { return m_nCount; }
    void SetCount(int64_t count) { m_nCount = count; }

private:
    ClassPlayElement(const void* data, int length, bool last, const std::wstring& name, const std::string& text);

    std::vector<char> m_Data;
    std::shared_ptr<const std::vector<char>> m_pShared;  // instead of m_Data
    size_t m_nOffset = 0;
    size_t m_nLength = 0;
    int m_nPiece = 0;
    bool m_bLast;
    std::wstring m_sName;
    std::string m_sOrigin;
    int64_t m_nSerial;
    int64_t m_nCount = 0;

    static std::atomic<int64_t> m_nSerials;
};
