// The keys of a session (see VxiDigits.h).
#include "VxiDigits.h"

// ---------------------------------------------------------------------------
// The digit buffer

void VxiDigits::AddDigit(char digit) {
    // The digit buffer has its own lock, apart from those for grammars, voice grammars and
    // options. Every access to the buffer takes it.
    std::lock_guard<std::mutex> hold(m_DigitLock);
    m_sDigits += digit;
}

std::string VxiDigits::GetAllDigits() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits;
}

// Returns 0 on an empty buffer. With "123", last set gives '3' and otherwise '1'; the digit stays
// in the buffer unless remove is set.
char VxiDigits::GetDigit(bool remove, bool last) {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    if (m_sDigits.empty()) return 0;
    const char digit = last ? m_sDigits.back() : m_sDigits.front();
    if (remove) {
        if (last) {
            m_sDigits.pop_back();
        } else {
            m_sDigits.erase(0, 1);
        }
    }
    return digit;
}

size_t VxiDigits::GetDigitsSize() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits.size();
}

void VxiDigits::ClearDigits() {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    m_sDigits.clear();
}

bool VxiDigits::HaveTerminator(char digit) {
    // Zero stands for no terminator, so it is never searched for.
    if (digit == 0) return false;
    std::lock_guard<std::mutex> hold(m_DigitLock);
    return m_sDigits.find(digit) != std::string::npos;
}

// Takes digits from the front, up to the terminator if there is one. With "12#34" and '#', count
// is 2, "12" is returned and "34" stays. With a maximum of 1, "1" is returned and "234" stays,
// while count is still 2: it reports what was available, not what was taken.
std::string VxiDigits::TakeDigits(char terminator, int maximum, int exact, bool& terminated, int& count,
                                   size_t& left) {
    std::lock_guard<std::mutex> hold(m_DigitLock);
    const size_t at = terminator != 0 ? m_sDigits.find(terminator) : std::string::npos;
    terminated = at != std::string::npos;
    count = static_cast<int>(terminated ? at : m_sDigits.size());
    int take = count;
    // Zero means no limit for both values; when both are set, the smaller wins.
    if (maximum != 0 && maximum < take) take = maximum;
    if (exact != 0 && exact < take) take = exact;
    const std::string taken = m_sDigits.substr(0, static_cast<size_t>(take));
    // The terminator must go first. It lies at or after the end of the taken digits, so erasing it
    // does not shift them; in the other order its index would be stale.
    if (terminated) m_sDigits.erase(at, 1);
    m_sDigits.erase(0, static_cast<size_t>(take));
    left = m_sDigits.size();
    return taken;
}

// ---------------------------------------------------------------------------
// The collection

VxiDigits::Settings VxiDigits::GetSettings() const {
    // Each value is loaded separately and no lock is held, so a concurrent SetCounts or SetTimes
    // can leave old and new values mixed in the result.
    Settings settings;
    settings.minimum = m_nMin.load();
    settings.maximum = m_nMax.load();
    settings.exact = m_nExact.load();
    settings.terminator = m_cTerminator.load();
    settings.initialMs = m_nInitialMs.load();
    settings.interdigitMs = m_nInterdigitMs.load();
    settings.terminatorMs = m_nTerminatorMs.load();
    return settings;
}

void VxiDigits::SetCounts(int minimum, int maximum, int exact) {
    m_nMin = minimum;
    m_nMax = maximum;
    m_nExact = exact;
}

void VxiDigits::SetTimes(int initialMs, int interdigitMs, int terminatorMs, char terminator) {
    m_nInitialMs = initialMs;
    m_nInterdigitMs = interdigitMs;
    m_nTerminatorMs = terminatorMs;
    m_cTerminator = terminator;
}

// ---------------------------------------------------------------------------
// Grammars

bool VxiDigits::StoreDtmfGrammar(uint32_t handle, std::unique_ptr<DtmfGrammarData> data) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    // Must be looked up before the assignment, which creates the entry. A handle stored earlier as
    // a voice grammar also counts as replaced.
    const bool replaced = m_DtmfGrammars.count(handle) != 0;
    m_DtmfGrammars[handle] = std::move(data);
    return replaced;
}

void VxiDigits::StoreVoiceGrammar(uint32_t handle) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    // A null entry marks the handle as a voice grammar. The lookups below test for null to tell
    // the kinds apart, and a DTMF grammar stored under the same handle is dropped.
    m_DtmfGrammars[handle] = nullptr;
}

std::optional<VxiDigits::DtmfGrammarData> VxiDigits::FindDtmfGrammar(uint32_t handle) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    auto found = m_DtmfGrammars.find(handle);
    if (found == m_DtmfGrammars.end() || found->second == nullptr) return std::nullopt;
    // Returns a copy, so the caller's data stays valid if the grammar is freed once the lock is
    // released.
    return *found->second;
}

// An unknown handle is treated like a voice grammar: only voiceName becomes active, data is left
// alone and the result is false. For DTMF the grammar's counts replace the current ones, so the
// last one activated decides them.
bool VxiDigits::ActivateGrammar(uint32_t handle, const std::string& voiceName, DtmfGrammarData& data) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    auto found = m_DtmfGrammars.find(handle);
    if (found == m_DtmfGrammars.end() || found->second == nullptr) {
        m_ActiveGrammarNames.insert(voiceName);
        return false;
    }
    data = *found->second;
    SetCounts(data.minimum, data.maximum, data.exact);
    m_ActiveDtmf.name = data.name;
    m_ActiveDtmf.number = handle;
    m_ActiveDtmf.parameters = data.parameters;
    ++m_ActiveDtmf.activated;
    m_ActiveGrammarNames.insert(data.name);
    return true;
}

// Reports through name which name was removed, and returns false if it was not active. The
// collection counts and m_ActiveDtmf keep their values; EndRecognition resets the counts.
bool VxiDigits::DeactivateGrammar(uint32_t handle, const std::string& voiceName, std::string& name) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    auto found = m_DtmfGrammars.find(handle);
    const bool dtmf = found != m_DtmfGrammars.end() && found->second != nullptr;
    name = dtmf ? found->second->name : voiceName;
    return m_ActiveGrammarNames.erase(name) != 0;
}

bool VxiDigits::FreeGrammar(uint32_t handle, size_t& left) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    const bool erased = m_DtmfGrammars.erase(handle) != 0;
    // Voice grammar entries are included in this number.
    left = m_DtmfGrammars.size();
    return erased;
}

bool VxiDigits::MatchGrammar(const std::string& id, uint32_t& handle) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    // The first pass accepts only a full match, with or without the "session:" prefix; the second
    // accepts id anywhere in the prefixed name. So "menu" finds a grammar of that name even if
    // "mainmenu" is stored too.
    for (bool exact : {true, false}) {
        for (const auto& [number, data] : m_DtmfGrammars) {
            if (data == nullptr) continue;
            const std::string full = "session:" + data->name;
            if (exact ? (full == id || data->name == id) : full.find(id) != std::string::npos) {
                handle = data->number;
                return true;
            }
        }
    }
    return false;
}

VxiDigits::ActiveDtmf VxiDigits::GetActiveDtmf() {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    return m_ActiveDtmf;
}

bool VxiDigits::IsActiveGrammar(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_GrammarLock);
    return m_ActiveGrammarNames.count(name) != 0;
}

void VxiDigits::ClearGrammars() {
    {
        // The inner block releases this lock before the calls below take theirs, so no two of
        // these locks are held together.
        std::lock_guard<std::mutex> hold(m_GrammarLock);
        m_DtmfGrammars.clear();
        m_ActiveGrammarNames.clear();
        m_ActiveDtmf = ActiveDtmf();
    }
    ClearActiveVoiceGrammars();
    ClearOptions();
}

void VxiDigits::EndRecognition() {
    {
        std::lock_guard<std::mutex> hold(m_GrammarLock);
        // Only the activation state ends here: stored grammars, and the name, number and
        // parameters in m_ActiveDtmf, remain.
        m_ActiveDtmf.activated = 0;
        m_ActiveGrammarNames.clear();
    }
    SetCounts(0, 0, 0);
    SetTimes(0, 0, 0, 0);
}

// ---------------------------------------------------------------------------
// Voice grammars and options

void VxiDigits::AddActiveVoiceGrammar(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_VoiceGrammarLock);
    // Duplicates are kept, in order of activation.
    m_ActiveVoiceGrammars.push_back(name);
}

std::vector<std::string> VxiDigits::GetActiveVoiceGrammars() {
    std::lock_guard<std::mutex> hold(m_VoiceGrammarLock);
    return m_ActiveVoiceGrammars;
}

void VxiDigits::ClearActiveVoiceGrammars() {
    std::lock_guard<std::mutex> hold(m_VoiceGrammarLock);
    m_ActiveVoiceGrammars.clear();
}

void VxiDigits::AddOption(const std::string& choice, const std::string& value) {
    std::lock_guard<std::mutex> hold(m_OptionLock);
    m_OptionValues[choice] = value;
}

// Taking one value empties the whole table, even when the choice is not found, so a second call
// returns an empty string until options are added again.
std::string VxiDigits::TakeOptionValue(const std::string& choice) {
    std::lock_guard<std::mutex> hold(m_OptionLock);
    auto found = m_OptionValues.find(choice);
    std::string value = found != m_OptionValues.end() ? found->second : std::string();
    m_OptionValues.clear();
    return value;
}

void VxiDigits::ClearOptions() {
    std::lock_guard<std::mutex> hold(m_OptionLock);
    m_OptionValues.clear();
}

void VxiDigits::Clear() {
    // Each step locks for itself, so another thread can see the session partly cleared.
    ClearDigits();
    SetCounts(0, 0, 0);
    SetTimes(0, 0, 0, 0);
    m_bCollecting = false;
    m_bInitialTimerStarted = false;
    m_bDigitsGrammar = false;
    ClearGrammars();
}
