/*
 * Computes a new value for a script variable and stores it. State reads the current value, picks
 * the operation by name, and writes the result back to the same place: the globals for a name
 * starting with '@', otherwise the channel. Each operation has a helper or a short branch, and one
 * that fails leaves the result empty, so the variable is emptied. For a global variable one lock
 * covers the whole span from read to store. Find differs, as its answer goes to $BROXOutputValue.
 */
#include "CommandVariable.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BroxChannel.h"
#include "Calculator.h"
#include "CommandHelpers.h"
#include "EngineLog.h"
#include "Globals.h"
#include "TarnLock.h"
#include "TarnUtils.h"

using brox::cmd::ToInt;
using brox::cmd::ToLongLong;

namespace {

constexpr int kTagGlobalVariables = 5471;
// Convert writes at most this many characters (the end included).
constexpr size_t kConvertBuffer = 100;

// The global-variables lock, held from the read of a global variable's
// current value to the store of its new one.
class GlobalsHold {
public:
    // Does nothing when there are no globals or no lock; m_pLock then stays null and Release has
    // nothing to undo.
    void Take() {
        if (g_pGlobals != nullptr && g_pGlobals->GetVariablesLock() != nullptr) {
            m_pLock = g_pGlobals->GetVariablesLock();
            m_pLock->GetLockWait(kTagGlobalVariables);
        }
    }
    void Release() {
        if (m_pLock != nullptr) {
            m_pLock->Unlock(kTagGlobalVariables);
            // Cleared so that the destructor does not unlock a second time after an explicit
            // Release.
            m_pLock = nullptr;
        }
    }
    // Covers the ways out of State that do not reach the explicit Release, such as an exception.
    ~GlobalsHold() { Release(); }

private:
    // Null while the lock is not held.
    TarnLock* m_pLock = nullptr;
};

// The argument kind a Convert format must take.
enum class ArgKind { Integer, String };

// True when format holds exactly one conversion and it takes kind: flags,
// a width and a precision written as digits, no length modifier; "%%" is
// plain text. "%n", "*" widths and every other conversion are refused.
bool FormatFits(const std::string& format, ArgKind kind) {
    // For Integer, "%05d" fits, "%d%d" has two conversions and is refused, and "%ld" is refused
    // because the 'l' is taken for the conversion.
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        ++i;
        if (i < format.size() && format[i] == '%') {
            continue;
        }
        while (i < format.size() && std::strchr("-+ #0'", format[i]) != nullptr) ++i;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) ++i;
        }
        // The format ended inside a conversion, as in "50%" or "%05".
        if (i >= format.size()) {
            return false;
        }
        const char conversion = format[i];
        const bool fits = kind == ArgKind::String ? conversion == 's'
                                                  : std::strchr("diouxXc", conversion) != nullptr;
        if (!fits || ++conversions > 1) {
            return false;
        }
    }
    // Plain text without a conversion is refused too.
    return conversions == 1;
}

// A number read as floating point and cut to an int (0 when it is not a
// number, the nearest bound when it is out of range).
int TruncatedInt(const std::string& text) {
    // strtod reads the leading number and gives 0 when there is none, so "3.9" becomes 3, "-3.9"
    // becomes -3 and "abc" becomes 0.
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value)) {
        return 0;
    }
    // The bounds are tested before the cast, because casting a double that does not fit an int is
    // undefined behaviour.
    if (value >= 2147483647.0) {
        return 2147483647;
    }
    if (value <= -2147483648.0) {
        // Written as a difference because 2147483648 does not fit an int, so its negation would
        // not be an int constant.
        return -2147483647 - 1;
    }
    return static_cast<int>(value);
}

bool IsArithmetic(const std::string& operation) {
    return operation == "+" || operation == "-" || operation == "*" || operation == "/";
}

}  // namespace

CommandVariable::CommandVariable(const OptionMap& options) : CommandABC(options) {}

std::string CommandVariable::GetAsString() const { return "Variable command: " + CommandABC::GetAsString(); }

void CommandVariable::RegisterGlobalVariable(const std::string& name) const {
    // Only logs; the variable is not created here. State calls this whenever the value read is
    // empty, so a variable that was set to an empty string is reported as well.
    EngineLogLine(VruLog::V_VERBOSE, "Global variable '%s' is used before it was set\n", name.c_str());
}

void CommandVariable::State(BroxChannel* channel) const {
    // Read before PrepareState and put back after it, so that the options resolved below can still
    // refer to the output of the previous command.
    const std::string outputValue = channel->GetVariable("$BROXOutputValue");
    if (!PrepareState(channel)) {
        return;
    }
    channel->SetVariable("$BROXOutputValue", outputValue);

    // Taken as written, not through GetValue: the name itself is needed, as its first character
    // decides where the variable lives.
    const std::string name = GetOption("VariableName");
    const std::string operation = GetValue("Operation", channel, true);
    const std::string value = GetValue("Value", channel, true);
    // Without globals a name starting with '@' is treated as a channel variable.
    const bool global = !name.empty() && name[0] == '@' && g_pGlobals != nullptr;
    const char* kind = global ? "Global" : "Local";

    GlobalsHold globalsLock;
    std::string current;
    if (global) {
        // Locked before the read: otherwise two channels adding 1 to a global 5 could both read 5
        // and both store 6.
        globalsLock.Take();
        current = g_pGlobals->GetVariable(name);
        if (current.empty()) {
            RegisterGlobalVariable(name);
        }
    } else {
        current = channel->GetVariable(name);
    }
    current = GetValue(current, channel, false);

    // Stays empty unless an operation fills it, and is stored below in either case.
    std::string result;
    bool arithmeticDone = false;
    if (operation == "Set") {
        result = value;
        channel->log(VruLog::V_INFO, "Set - %s variable '%s' is set to '%s'\n", kind, name.c_str(), result.c_str());
    } else if (operation == "Expr") {
        result = channel->GetCalculator()->Calculate(value.c_str());
        channel->log(VruLog::V_INFO, "Calculator %s variable '%s' is set to '%s', expr '%s'\n", kind, name.c_str(),
                     result.c_str(), value.c_str());
    } else if (operation == "Convert") {
        result = Convert(channel, value, kind, name);
    } else if (operation == "Substring") {
        result = Substring(channel, value, kind, name);
    } else if (IsArithmetic(operation)) {
        // On failure result is left untouched, hence empty.
        arithmeticDone = Arithmetic(channel, operation, current, value, kind, name, result);
    } else if (operation == "Concat") {
        result = current + value;
    } else if (operation == "Mod") {
        Modulo(channel, current, value, kind, name, result);
    } else if (operation == "Fill") {
        result = Fill(channel, value, name);
    } else if (operation == "Find") {
        // The variable gets its own value back, since the store below runs for Find too; the
        // position is reported separately.
        result = current;
        Find(channel, current, value);
    } else if (operation == "Random") {
        result = Random(channel, kind, name);
    } else {
        // The command still goes on to the store, so an unknown operation empties the variable.
        channel->log(VruLog::V_WARNING, "Operation '%s' is not supported\n", operation.c_str());
    }

    // Looks at successful arithmetic only, so setting this counter to 1 with Set gives no warning.
    if (arithmeticDone && name == "@sender calls" && result == "1") {
        channel->log(VruLog::V_WARNING, "Ctr reset to 1, was '%s'\n", current.c_str());
    }

    if (global) {
        g_pGlobals->SetVariable(name, result);
        // Released before the event, so the script does not move on with the lock for all global
        // variables still held.
        globalsLock.Release();
    } else {
        channel->SetVariable(name.c_str(), result);
    }
    Event(EventAbstr::E_ARTIFICIAL, channel, "");
}

std::string CommandVariable::Convert(BroxChannel* channel, const std::string& value, const char* kind,
                                     const std::string& name) const {
    const std::string format = GetValue("Format", channel, true);
    const std::string valueType = brox::cmd::ValueOrEmpty(*this, "ValueType", channel);
    // Every ValueType other than "String" is formatted as an int, so the format must then hold an
    // integer conversion.
    const ArgKind argKind = valueType == "String" ? ArgKind::String : ArgKind::Integer;
    // The format comes from the script and snprintf gets exactly one argument; a conversion that
    // does not match it would be undefined behaviour.
    if (!FormatFits(format, argKind)) {
        channel->log(VruLog::V_WARNING, "Convert format '%s' does not fit value type '%s'\n", format.c_str(),
                     valueType.c_str());
        return std::string();
    }

    // snprintf cuts longer output, so a result has at most 99 characters: "%200d" gives 99 of its
    // 200.
    char buffer[kConvertBuffer];
    if (argKind == ArgKind::String) {
        snprintf(buffer, sizeof buffer, format.c_str(), value.c_str());
    } else {
        // Stays 0 for a ValueType that is none of the known words. A Float "7.8" with format
        // "%03d" gives "007".
        int argument = 0;
        if (valueType == "Float") {
            argument = TruncatedInt(value);
        } else if (valueType == "Integer" || valueType.empty()) {
            argument = ToInt(value);
        }
        snprintf(buffer, sizeof buffer, format.c_str(), argument);
    }
    std::string result = buffer;
    channel->log(VruLog::V_INFO, "Converted %s variable '%s' is set to '%s'\n", kind, name.c_str(), result.c_str());
    return result;
}

std::string CommandVariable::Substring(BroxChannel* channel, const std::string& value, const char* kind,
                                       const std::string& name) const {
    const long long from = ToLongLong(GetValue("From", channel, true));
    const long long length = ToLongLong(GetValue("Length", channel, true));
    // A From equal to the size is allowed and gives an empty result; beyond it substr would throw.
    if (from < 0 || length < 0 || from > static_cast<long long>(value.size())) {
        channel->log(VruLog::V_WARNING, "Substring from %lld, length %lld is outside '%s'\n", from, length,
                     value.c_str());
        return std::string();
    }
    // substr stops at the end of the text: From 4, Length 10 on "abcdef" gives "ef".
    std::string result = value.substr(static_cast<size_t>(from), static_cast<size_t>(length));
    // Long pieces are kept out of the log; the test is on the requested length, not on that of the
    // result.
    if (length < 700) {
        channel->log(VruLog::V_INFO, "Substringed %s variable '%s' is set to '%s'\n", kind, name.c_str(),
                     result.c_str());
    }
    return result;
}

bool CommandVariable::Arithmetic(BroxChannel* channel, const std::string& operation, const std::string& current,
                                 const std::string& value, const char* kind, const std::string& name,
                                 std::string& result) const {
    // Both operands are cut to whole numbers before the calculation, so the result is always a
    // whole number.
    const long long a = ToLongLong(current);
    const long long b = ToLongLong(value);
    long long computed = 0;
    bool failed = false;
    // The first character is enough, because State calls this only for the four operators
    // IsArithmetic accepts; default is therefore "/".
    switch (operation[0]) {
        // The builtins return true when the exact result does not fit a long long, without the
        // undefined behaviour of a plain signed overflow.
        case '+': failed = __builtin_add_overflow(a, b, &computed); break;
        case '-': failed = __builtin_sub_overflow(a, b, &computed); break;
        case '*': failed = __builtin_mul_overflow(a, b, &computed); break;
        default:
            if (b == 0) {
                channel->log(VruLog::V_WARNING, "Division by zero, %s variable '%s' is emptied\n", kind,
                             name.c_str());
                return false;
            }
            // The one quotient that does not fit: the negation of LLONG_MIN is one more than
            // LLONG_MAX. Other divisions cut towards zero, so -7 / 2 gives -3.
            failed = a == LLONG_MIN && b == -1;
            computed = failed ? 0 : a / b;
            break;
    }
    if (failed) {
        channel->log(VruLog::V_WARNING, "Result of '%s' overflows, %s variable '%s' is emptied\n",
                     operation.c_str(), kind, name.c_str());
        return false;
    }
    result = std::to_string(computed);
    channel->log(VruLog::V_INFO, "'%s' %s variable '%s' is set to '%s'\n", operation.c_str(), kind, name.c_str(),
                 result.c_str());
    return true;
}

void CommandVariable::Modulo(BroxChannel* channel, const std::string& current, const std::string& value,
                             const char* kind, const std::string& name, std::string& result) const {
    const long long a = ToLongLong(current);
    const long long b = ToLongLong(value);
    // Returning without touching result leaves it empty, which is what State then stores.
    if (b == 0) {
        channel->log(VruLog::V_WARNING, "Mod by zero, %s variable '%s' is emptied\n", kind, name.c_str());
        return;
    }
    // a % -1 is 0 (and LLONG_MIN % -1 would trap).
    result = std::to_string(b == -1 ? 0 : a % b);
    // The remainder takes the sign of the current value: -7 Mod 3 gives -1.
    channel->log(VruLog::V_INFO, "Mod - %s variable '%s' was '%s' is set to '%s'\n", kind, name.c_str(),
                 current.c_str(), result.c_str());
}

std::string CommandVariable::Fill(BroxChannel* channel, const std::string& value, const std::string& name) const {
    // Value is a file name below db/files, relative to the working directory.
    const std::string path = "db" + Globals::sep + "files" + Globals::sep + value;
    char* buffer = nullptr;
    int length = 0;
    TarnUtils::LoadBuffer(buffer, path.c_str(), length, true, true);
    std::string result;
    // A null buffer, the state it starts in, leaves the result empty, and the variable is emptied.
    if (buffer != nullptr) {
        // The block ends with the NUL that LoadBuffer adds.
        result.assign(buffer, length > 0 ? static_cast<size_t>(length - 1) : 0);
        // The text has been copied into result by now, so the block can be given back.
        TarnUtils::tarn_delete(buffer, true, __FILE__, __LINE__);
    }
    channel->log(VruLog::V_INFO, "Read %d chars from '%s' into variable '%s'\n", static_cast<int>(result.size()),
                 path.c_str(), name.c_str());
    return result;
}

void CommandVariable::Find(BroxChannel* channel, const std::string& current, const std::string& value) const {
    const long long from = ToLongLong(GetValue("From", channel, true));
    long long position = -1;
    // A From equal to the size may still match, as an empty Value is found at the very end. A From
    // outside the text gives -1, the same as not found.
    if (from >= 0 && from <= static_cast<long long>(current.size())) {
        const size_t found = current.find(value, static_cast<size_t>(from));
        position = found == std::string::npos ? -1 : static_cast<long long>(found);
    }
    // Positions count from 0 at the start of the text, not from From: "bc" in "abcabc" from 2
    // gives 4.
    channel->SetVariable("$BROXOutputValue", std::to_string(position));
    channel->log(VruLog::V_INFO, "'%s' is contained in source at position %d, from %d\n", value.c_str(),
                 static_cast<int>(position), static_cast<int>(from));
}

std::string CommandVariable::Random(BroxChannel* channel, const char* kind, const std::string& name) const {
    const int minimum = ToInt(GetValue("MinValue", channel, true));
    const int maximum = ToInt(GetValue("MaxValue", channel, true));
    // Also keeps span at 1 or more, so the remainder below never divides by zero.
    if (maximum < minimum) {
        channel->log(VruLog::V_WARNING, "Random range min %d, max %d is empty, %s variable '%s' is emptied\n",
                     minimum, maximum, kind, name.c_str());
        return std::string();
    }
    // Computed as long long, since the full int range has 4294967296 values and would overflow an
    // int.
    const long long span = static_cast<long long>(maximum) - minimum + 1;
    // Both bounds are included: for 3 to 5 span is 3, the remainder is 0 to 2 and the result 3 to
    // 5.
    const std::string result = std::to_string(minimum + static_cast<long long>(rand()) % span);
    channel->log(VruLog::V_INFO, "Random - %s variable '%s' is set to '%s' - min %d, max %d\n", kind, name.c_str(),
                 result.c_str(), minimum, maximum);
    return result;
}
