// One piece of audio (or the name of a prompt) on a channel's play path.
// The data is copied in; an element that is queued belongs to the queue.
#pragma once

#include <atomic>
#include <cstdint>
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
    // Deletes an element (null does nothing); tag names the caller in logs.
    static void Delete(ClassPlayElement* element, int tag);

    ~ClassPlayElement() override;
    ClassPlayElement(const ClassPlayElement&) = delete;
    ClassPlayElement& operator=(const ClassPlayElement&) = delete;

    std::string GetAsString() override;

    const char* GetData() const { return m_Data.data(); }
    int GetLength() const { return static_cast<int>(m_Data.size()); }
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
    bool m_bLast;
    std::wstring m_sName;
    std::string m_sOrigin;
    int64_t m_nSerial;
    int64_t m_nCount = 0;

    static std::atomic<int64_t> m_nSerials;
};
