// VARIABLE: computes a value (Operation) and stores it in a channel
// ("$name") or global ("@name") variable.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandVariable : public CommandABC {
public:
    explicit CommandVariable(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;

private:
    // Called when a global variable is read while still empty.
    void RegisterGlobalVariable(const std::string& name) const;

    // The operations; each logs its own lines. A failed one gives "".
    std::string Convert(BroxChannel* channel, const std::string& value, const char* kind,
                        const std::string& name) const;
    std::string Substring(BroxChannel* channel, const std::string& value, const char* kind,
                          const std::string& name) const;
    // "+", "-", "*", "/" on the decimal values; false (result untouched)
    // on a zero divisor or an overflow.
    bool Arithmetic(BroxChannel* channel, const std::string& operation, const std::string& current,
                    const std::string& value, const char* kind, const std::string& name, std::string& result) const;
    void Modulo(BroxChannel* channel, const std::string& current, const std::string& value, const char* kind,
                const std::string& name, std::string& result) const;
    std::string Fill(BroxChannel* channel, const std::string& value, const std::string& name) const;
    // Sets $BROXOutputValue to the position of value in current at or after From.
    void Find(BroxChannel* channel, const std::string& current, const std::string& value) const;
    std::string Random(BroxChannel* channel, const char* kind, const std::string& name) const;
};
