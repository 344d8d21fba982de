// The keys of one session: the digits the caller pressed, the settings of
// the DTMF collection under way, and the grammars the recognizer interface
// loaded (DTMF grammars are matched here; a voice grammar is only named).
//
// Threads: the interpreter thread loads, activates and matches grammars
// and sets the collection; the channel's thread adds digits and reads the
// settings. The digit buffer, the grammar tables, the voice grammars and
// the option values have a lock each (all leaves).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VxiDigits {
public:
    // One DTMF grammar: the digits it takes and the name results give it;
    // a built-in grammar also keeps its parameters (with grammar_type and
    // grammar_name).
    struct DtmfGrammarData {
        int minimum = 0;  // 0: none
        int maximum = 0;
        int exact = 0;
        uint32_t number = 0;
        std::string name;
        std::optional<std::map<std::string, std::string>> parameters;
    };
    // The active DTMF grammar's settings for the next recognition.
    struct ActiveDtmf {
        std::string name;
        uint32_t number = 0;
        std::optional<std::map<std::string, std::string>> parameters;
        int activated = 0;  // DTMF grammars activated since the last result
    };
    // The collection's settings: digit counts (0: none), the terminator
    // key (0: none) and the time-outs in ms.
    struct Settings {
        int minimum = 0;
        int maximum = 0;
        int exact = 0;
        char terminator = 0;
        int initialMs = 0;
        int interdigitMs = 0;
        int terminatorMs = 0;
    };

    VxiDigits() = default;
    VxiDigits(const VxiDigits&) = delete;
    VxiDigits& operator=(const VxiDigits&) = delete;

    // ---- The digit buffer ----
    void AddDigit(char digit);
    std::string GetAllDigits();
    char GetDigit(bool remove, bool last);
    size_t GetDigitsSize();
    void ClearDigits();
    bool HaveTerminator(char digit);
    // The digits a recognition takes: those before the first terminator
    // (count of them), at most maximum or exact when set; the terminator
    // goes, the rest stay (left of them).
    std::string TakeDigits(char terminator, int maximum, int exact, bool& terminated, int& count, size_t& left);

    // ---- The collection ----
    Settings GetSettings() const;
    // The counts of a grammar, the times and terminator of a recognition.
    void SetCounts(int minimum, int maximum, int exact);
    void SetTimes(int initialMs, int interdigitMs, int terminatorMs, char terminator);
    // A digit from now on completes the collection (the digit handler).
    bool IsCollecting() const { return m_bCollecting.load(); }
    void SetCollecting(bool collecting) { m_bCollecting = collecting; }
    bool InitialTimerStarted() const { return m_bInitialTimerStarted.load(); }
    void SetInitialTimerStarted(bool started) { m_bInitialTimerStarted = started; }
    // The last grammar loaded was a DTMF one: the next recognition collects digits.
    bool IsDigitsGrammar() const { return m_bDigitsGrammar.load(); }
    void SetDigitsGrammar(bool digits) { m_bDigitsGrammar = digits; }

    // ---- Grammars ----
    // Handles of sized, built-in and voice grammars: never given twice
    // while the session lives; a load that keeps none gives its own back.
    uint32_t NewGrammarHandle() { return ++m_nGrammarCounter; }
    void TakeBackGrammarHandle() { --m_nGrammarCounter; }
    uint32_t GrammarCounter() const { return m_nGrammarCounter.load(); }
    // True when a grammar of that handle was there (it is replaced).
    bool StoreDtmfGrammar(uint32_t handle, std::unique_ptr<DtmfGrammarData> data);
    void StoreVoiceGrammar(uint32_t handle);
    std::optional<DtmfGrammarData> FindDtmfGrammar(uint32_t handle);
    // Activates the grammar: a DTMF one (its copy in data) sets the counts
    // and becomes the active one; another is named voiceName.
    bool ActivateGrammar(uint32_t handle, const std::string& voiceName, DtmfGrammarData& data);
    // The name of the grammar (voiceName when not DTMF); true when it was active.
    bool DeactivateGrammar(uint32_t handle, const std::string& voiceName, std::string& name);
    // True when a DTMF grammar went; left: how many stay.
    bool FreeGrammar(uint32_t handle, size_t& left);
    // The DTMF grammar the id names exactly, else the first whose name holds it.
    bool MatchGrammar(const std::string& id, uint32_t& handle);
    ActiveDtmf GetActiveDtmf();
    bool IsActiveGrammar(const std::string& name);
    // Forgets every grammar (the page ended).
    void ClearGrammars();
    // The recognition is done: no grammar is active, the settings are cleared.
    void EndRecognition();

    // ---- Voice grammars active for the next recognition ----
    void AddActiveVoiceGrammar(const std::string& name);
    std::vector<std::string> GetActiveVoiceGrammars();
    void ClearActiveVoiceGrammars();

    // ---- Option grammars (choice -> value) ----
    void AddOption(const std::string& choice, const std::string& value);
    // The value of the choice ("" when none); every option is forgotten.
    std::string TakeOptionValue(const std::string& choice);
    void ClearOptions();

    // The transaction is over: no digit, setting or grammar stays.
    void Clear();

private:
    std::mutex m_DigitLock;
    std::string m_sDigits;

    std::atomic<int> m_nMin{0};
    std::atomic<int> m_nMax{0};
    std::atomic<int> m_nExact{0};
    std::atomic<char> m_cTerminator{0};
    std::atomic<int> m_nInitialMs{0};
    std::atomic<int> m_nInterdigitMs{0};
    std::atomic<int> m_nTerminatorMs{0};
    std::atomic<bool> m_bCollecting{false};
    std::atomic<bool> m_bInitialTimerStarted{false};
    std::atomic<bool> m_bDigitsGrammar{false};

    std::atomic<uint32_t> m_nGrammarCounter{0};
    std::mutex m_GrammarLock;
    std::map<uint32_t, std::unique_ptr<DtmfGrammarData>> m_DtmfGrammars;  // null: a voice grammar
    std::set<std::string> m_ActiveGrammarNames;
    ActiveDtmf m_ActiveDtmf;

    std::mutex m_VoiceGrammarLock;
    std::vector<std::string> m_ActiveVoiceGrammars;
    std::mutex m_OptionLock;
    std::map<std::string, std::string> m_OptionValues;
};
