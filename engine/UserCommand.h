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

    // Carries the command out (console commands are serialised).
    void Process();
    // Hands the command to every worker thread.
    void ThreadCommand();
    std::string GetAsString() const { return m_sLine; }
    const std::vector<std::string>& GetWords() const { return m_Words; }

    // Expands a chan-list ("all", or items "n" and "n-m" joined by commas).
    static std::vector<int> GetBroxChannels(const std::string& list);

private:
    bool Dispatch();
    void HandleDisplay();
    void HandleDisplayChannels();
    void HandleSet();
    void HandleSetLog();
    void HandleHelp();
    [[noreturn]] void HandleKill();
    void HandleLog();
    void HandleLoad();
    void HandleAssign();
    void HandleExit();
    // UserCommandServices.cpp
    void HandleStream();
    void HandleXMLSend();
    void CallMonitorStep();
    std::string Word(size_t i) const { return i < m_Words.size() ? m_Words[i] : std::string(); }

    std::vector<std::string> m_Words;  // lower-cased
    std::vector<std::string> m_Typed;  // as typed (file names keep their case)
    std::string m_sLine;
};
