// A prompt or fax file that the stream manager sends, read whole into
// memory once and shared by every client that plays it.
#pragma once

#include <string>
#include <vector>

class TolvanStreamFile {
public:
    // Reads the file; a file that cannot be read ends the engine.
    explicit TolvanStreamFile(const std::string& path);

    const std::string& GetPath() const { return m_sPath; }
    int GetSize() const { return m_nSize; }
    const char* GetData() const { return m_Data.data(); }

private:
    std::string m_sPath;
    int m_nSize = 0;
    std::vector<char> m_Data;
};
