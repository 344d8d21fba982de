// One console command line of the engine.
#pragma once

#include <string>
#include <vector>

#include "BroxTypes.h"

class BROX_API UserCommand {
public:
    UserCommand() = default;
    explicit UserCommand(const std::string& line);
    virtual ~UserCommand() = default;

    void Process();
    void ThreadCommand();
    std::string GetAsString() const { return m_sLine; }
    const std::vector<std::string>& GetWords() const { return m_Words; }

private:
    bool Dispatch();
    void HandleDisplay();
    void HandleSet();
    void HandleHelp();
    [[noreturn]] void HandleKill();
    void HandleLoad();
    void HandleAssign();
    void HandleExit();
    std::string Word(size_t i) const { return i < m_Words.size() ? m_Words[i] : std::string(); }

    std::vector<std::string> m_Words;  // lower-cased
    std::vector<std::string> m_Typed;  // as typed (file names keep their case)
    std::string m_sLine;
};
