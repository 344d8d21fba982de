// Arithmetic expressions of the VARIABLE command: a recursive-descent
// evaluator over a small tokenizer.
#include "Calculator.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BroxChannel.h"
#include "ChannelVariables.h"
#include "EngineLog.h"
#include "TarnLockHold.h"

namespace {

// Lock tag of the global variables read by the calculator.
constexpr int kTagGlobalVariables = 5468;

// Longest part of an expression quoted in a warning.
constexpr size_t kMaxShown = 256;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The one-character operator tokens and the letters that begin a function word.
constexpr const char* kOperators = "+-/*%^()";
// A word added to kFunctions must begin with one of these letters and hold lowercase letters only,
// otherwise get_token does not deliver it as one token.
constexpr const char* kWordStarts = "tancosilgr";

struct FunctionWord {
    const char* word;
    Calculator::ops code;
};

// get_op compares whole words, so the order of entries does not matter and "tan" is not mistaken
// for the start of "tanh".
constexpr FunctionWord kFunctions[] = {
    {"tan", Calculator::OP_TAN},   {"atan", Calculator::OP_ATAN},   {"tanh", Calculator::OP_TANH},
    {"atanh", Calculator::OP_ATANH}, {"cos", Calculator::OP_COS},   {"acos", Calculator::OP_ACOS},
    {"cosh", Calculator::OP_COSH}, {"acosh", Calculator::OP_ACOSH}, {"sin", Calculator::OP_SIN},
    {"asin", Calculator::OP_ASIN}, {"sinh", Calculator::OP_SINH},   {"asinh", Calculator::OP_ASINH},
    {"log", Calculator::OP_LOG},   {"ln", Calculator::OP_LN},       {"sqrt", Calculator::OP_SQRT},
    {"cbrt", Calculator::OP_CBRT}, {"abs", Calculator::OP_ABS},     {"int", Calculator::OP_INT},
    {"rand", Calculator::OP_RAND},
};

// A double's whole part as a 64-bit integer, when it has one.
bool Truncate(double value, long long& result) {
    // The limit lies just below 2 to the power 63, about 9.223e18, so the cast is always defined.
    // It also keeps the smallest 64-bit integer out, whose remainder by -1 would overflow.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return false;
    result = static_cast<long long>(value);
    return true;
}

}  // namespace

Calculator::Calculator(BroxChannel* channel) : m_pChannel(channel), m_pVariables(channel) {}

Calculator::Calculator(const ChannelVariables* variables) : m_pVariables(variables) {}

// Evaluates one expression and returns its text, or an empty string both for a failure and for an
// expression of blanks. All parsing state is reset first, so one object can be used again after an
// error. Failures are not thrown: Raise records the first one, and the loops and token reader stop
// once Failed reports it.
std::string Calculator::Calculate(const char* expression) {
    m_Expression = expression != nullptr ? std::string_view(expression) : std::string_view();
    m_nPosition = 0;
    m_nTokenStart = 0;
    m_nTokenType = T_DELIMITER;
    m_sToken.clear();
    m_sPreviousToken.clear();
    m_sRaised.clear();
    m_sLastWarning.clear();
    m_nDepth = 0;
    m_bNoExpression = false;

    const double result = eval_exp();
    const bool empty = m_bNoExpression;

    if (!Failed() && !empty) {
        // Only blanks and line ends may follow the expression.
        size_t rest = m_nPosition;
        while (rest < m_Expression.size() && std::strchr(" \t\r\n", m_Expression[rest]) != nullptr) ++rest;
        // eval_exp stops at the first token it cannot use. For "2 3" that is "3", which becomes a
        // syntax error here; a surplus ")" ends up here as well, while a missing one only gives a
        // warning.
        if (rest < m_Expression.size()) {
            // Saved before get_token shifts the tokens, so that the message names the last token
            // that was really used, "2" in "2 3".
            const std::string previous = m_sPreviousToken;
            m_nPosition = rest;
            get_token();
            if (!Failed()) {
                // A character that starts no token, such as "&", leaves the token empty and is
                // quoted itself.
                const std::string token = m_sToken.empty() ? std::string(1, m_Expression[rest]) : m_sToken;
                const std::string text = "Syntax Error at token '" + token + "' type " +
                                         std::to_string(m_nTokenType) + " last token '" + previous + "'";
                Warn("Error calculating - '%s'\n", text.c_str());
                Raise(text);
            }
        }
    }
    // Catches overflow and undefined results in one place, for example 2^5000 or sqrt(-1), so the
    // functions in Apply need no domain checks.
    if (!Failed() && !empty && !std::isfinite(result)) {
        Raise("Result is not a finite number");
    }
    if (Failed()) {
        // A very long expression is cut in the warning.
        std::string shown(m_Expression.substr(0, kMaxShown));
        if (m_Expression.size() > kMaxShown) shown += "...";
        Warn("m_expression '%s' calculating '%s'\n", shown.c_str(), m_sRaised.c_str());
        return "";
    }
    if (empty) {
        return "";
    }

    char buffer[64];
    // Whole results in the int range print without fraction or exponent; the range is tested
    // before the cast. Others get six significant digits: 10/4 gives "2.5" and 2147483648 gives
    // "2.14748e+09".
    if (result == std::trunc(result) && result >= INT_MIN && result <= INT_MAX) {
        snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(result));
    } else {
        snprintf(buffer, sizeof buffer, "%lg", result);
    }
    return buffer;
}

// ---------------------------------------------------------------------------
// Tokens

bool Calculator::iswhite(char c) { return c == ' ' || c == '\t'; }

// The NUL is tested apart for clarity of the rule that it delimits too; '\r' is included so that a
// number directly before a line end is cut off cleanly.
bool Calculator::isdelim(char c) { return std::strchr(" +-/*%^()\t\r", c) != nullptr || c == '\0'; }

// Reads the next token into m_sToken and its kind into m_nTokenType. The end of the text, an
// earlier failure and a character that starts no token all give an empty T_DELIMITER token, which
// no grammar rule accepts, so the evaluation winds down by itself.
void Calculator::get_token() {
    m_sPreviousToken = m_sToken;
    m_sToken.clear();
    m_nTokenType = T_DELIMITER;
    if (Failed()) {
        return;
    }
    while (m_nPosition < m_Expression.size() && iswhite(m_Expression[m_nPosition])) ++m_nPosition;
    // Remembered after the blanks are skipped; putback returns to this place.
    m_nTokenStart = m_nPosition;
    if (m_nPosition >= m_Expression.size()) {
        return;
    }

    const char c = m_Expression[m_nPosition];
    if (c == '\r') {
        // No grammar rule takes this token, so a line end closes the expression, and Calculate
        // then skips it as trailing space.
        m_sToken = "\r\n";
        m_nPosition += (m_nPosition + 1 < m_Expression.size() && m_Expression[m_nPosition + 1] == '\n') ? 2 : 1;
        return;
    }

    size_t end = m_nPosition;
    // The leading "$" or "@" stays in the token and is part of the name that ReadVariable looks
    // up.
    if (c == '$' || c == '@' || IsDigit(c) || c == '.') {
        m_nTokenType = c == '$' ? T_CHANNEL_VARIABLE : c == '@' ? T_GLOBAL_VARIABLE : T_NUMBER;
        ++end;
        while (end < m_Expression.size() && !isdelim(m_Expression[end])) ++end;
    } else if (std::strchr(kOperators, c) != nullptr) {
        ++end;
    } else if (std::strchr(kWordStarts, c) != nullptr) {
        // Digits end a word, so "sqrt16" is read as "sqrt" and "16" and gives 4. An unknown word
        // such as "sum" still becomes a token; atom reports it.
        ++end;
        while (end < m_Expression.size() && IsLower(m_Expression[end])) ++end;
    } else {
        return;  // not a token: the scan ends here
    }

    if (end - m_nPosition > kMaxToken) {
        Raise("Token of " + std::to_string(end - m_nPosition) + " characters is too long at position " +
              std::to_string(m_nPosition));
        m_nTokenType = T_DELIMITER;
        return;
    }
    m_sToken.assign(m_Expression.substr(m_nPosition, end - m_nPosition));
    m_nPosition = end;
}

// Maps an operator or function word to its code. Parentheses, the empty token and unknown words
// give OP_NONE. The two arrays run in parallel, so a new symbol needs its code at the same index.
Calculator::ops Calculator::get_op(const std::string& word) const {
    static constexpr char kSymbols[] = "+-*/^%";
    static constexpr ops kCodes[] = {OP_PLUS, OP_MINUS, OP_MULTIPLY, OP_DIVIDE, OP_POWER, OP_REMAINDER};
    if (word.size() == 1) {
        for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
            if (word[0] == kSymbols[i]) return kCodes[i];
        }
    }
    for (const FunctionWord& function : kFunctions) {
        if (word == function.word) return function.code;
    }
    return OP_NONE;
}

// Moves only the position back, by one token; m_sToken keeps its text until the next get_token
// reads the same token again.
void Calculator::putback() { m_nPosition = m_nTokenStart; }

// ---------------------------------------------------------------------------
// Grammar

double Calculator::eval_exp() {
    get_token();
    // The position test tells a text of blanks from one that starts with an unreadable character:
    // the first is only warned about, the second goes on to atom and fails.
    if (m_sToken.empty() && !Failed() && m_nPosition >= m_Expression.size()) {
        Warn("Variable calculation - no expression\n");
        m_bNoExpression = true;
        return 0;
    }
    const double result = eval_exp2();
    // The grammar always reads one token too far; giving it back lets Calculate check what follows
    // the expression.
    putback();
    return result;
}

// Lowest precedence, sums. Every grammar method expects its first token to be read already and
// leaves the first token it does not use in m_sToken. Each level fetches its operands from the
// next higher one, so 1+2*3 gives 7, and the loop groups from the left: 10-4-3 is 3.
double Calculator::eval_exp2() {
    double result = eval_exp3();
    while (!Failed() && m_nTokenType == T_DELIMITER && (m_sToken == "+" || m_sToken == "-")) {
        const bool add = m_sToken == "+";
        get_token();
        const double operand = eval_exp3();
        result = add ? result + operand : result - operand;
    }
    return result;
}

double Calculator::eval_exp3() {
    double result = eval_exp4();
    while (!Failed() && m_nTokenType == T_DELIMITER && (m_sToken == "*" || m_sToken == "/" || m_sToken == "%")) {
        // Saved now because get_token overwrites m_sToken before the operand is known.
        const ops op = get_op(m_sToken);
        get_token();
        const double operand = eval_exp4();
        // A failed operand reads as 0; leaving here keeps it from being treated as a divisor.
        if (Failed()) break;
        switch (op) {
        case OP_MULTIPLY:
            result *= operand;
            break;
        case OP_DIVIDE:
            if (operand == 0) {
                Raise("Division by zero");
                break;
            }
            result /= operand;
            break;
        // The remainder works on whole parts with the sign of the left side: 7.9 % 3.9 is 7 % 3,
        // so 1, and -7 % 3 is -1.
        default: {
            long long left = 0;
            long long right = 0;
            if (!Truncate(result, left) || !Truncate(operand, right)) {
                Raise("Remainder of a value out of range");
                break;
            }
            if (right == 0) {
                Raise("Remainder by zero");
                break;
            }
            result = static_cast<double>(left % right);
            break;
        }
        }
    }
    return result;
}

// Powers group from the right because the exponent is read by calling this method again: 2^3^2 is
// 2^9, or 512.
double Calculator::eval_exp4() {
    double result = eval_exp5();
    if (!Failed() && m_nTokenType == T_DELIMITER && m_sToken == "^") {
        // Chained powers and parentheses share one depth counter, which bounds the recursion on
        // the call stack. It is not lowered after the limit is hit, since the evaluation has
        // failed and Calculate resets it.
        if (++m_nDepth > kMaxDepth) {
            Raise("Expression nested too deeply");
            return 0;
        }
        get_token();
        const double exponent = eval_exp4();
        --m_nDepth;
        result = std::pow(result, exponent);
    }
    return result;
}

// Takes at most one prefix, and applies it before any power: -2^2 is (-2)^2, so 4. A second prefix
// needs parentheses, as in sin(-1), because eval_exp6 accepts none.
double Calculator::eval_exp5() {
    // An optional sign or function word applies to the primary that follows.
    ops op = OP_NONE;
    if (m_nTokenType == T_DELIMITER) {
        const ops found = get_op(m_sToken);
        // The range test relies on the function codes lying together from OP_TAN up to just below
        // OP_NONE; a function code outside that range would not be taken as a prefix.
        if (found == OP_PLUS || found == OP_MINUS || (found >= OP_TAN && found < OP_NONE)) {
            op = found;
            get_token();
        }
    }
    const double value = eval_exp6();
    return Failed() ? 0 : Apply(op, value);
}

double Calculator::eval_exp6() {
    if (m_nTokenType != T_DELIMITER || m_sToken != "(") {
        return atom();
    }
    if (++m_nDepth > kMaxDepth) {
        Raise("Expression nested too deeply");
        return 0;
    }
    get_token();
    const double result = eval_exp2();
    --m_nDepth;
    if (Failed()) {
        return 0;
    }
    if (m_nTokenType != T_DELIMITER || m_sToken != ")") {
        // Only a warning, so "(1+2" still gives 3. The token found instead of ")" is left for the
        // callers.
        Warn("Variable calculation - Unbalanced Parentheses\n");
    } else {
        get_token();
    }
    return result;
}

// Reads one variable or number and moves on to the next token. Anything else where a value is due,
// such as the missing operand in "1+", fails here.
double Calculator::atom() {
    if (Failed()) {
        return 0;
    }
    double value = 0;
    switch (m_nTokenType) {
    case T_CHANNEL_VARIABLE:
        value = ReadVariable(m_sToken, false);
        break;
    case T_GLOBAL_VARIABLE:
        value = ReadVariable(m_sToken, true);
        break;
    case T_NUMBER:
        value = LeadingNumber(m_sToken);
        break;
    default: {
        const std::string text = "Syntax Error at token '" + m_sToken + "' type " + std::to_string(m_nTokenType) +
                                 " last token '" + m_sPreviousToken + "'";
        Warn("Error calculating - '%s'\n", text.c_str());
        Raise(text);
        return 0;
    }
    }
    get_token();
    return value;
}

// ---------------------------------------------------------------------------
// Values

double Calculator::ReadVariable(const std::string& name, bool global) const {
    if (!global) {
        return m_pVariables != nullptr ? LeadingNumber(m_pVariables->GetVariable(name)) : 0;
    }
    if (g_pGlobals == nullptr) {
        return 0;
    }
    std::string value;
    {
        // The value is copied under the lock and converted after its release, so the lock is held
        // only for the lookup.
        TarnLockHold hold(g_pGlobals->GetVariablesLock(), kTagGlobalVariables);
        value = g_pGlobals->GetVariable(name);
    }
    return LeadingNumber(value);
}

// The extent is scanned by hand because from_chars takes no leading "+" or blanks and would accept
// words such as "inf". For example " +2.5e-3abc" gives 0.0025.
double Calculator::LeadingNumber(const std::string& text) {
    // Blanks, an optional sign, digits with an optional fraction, an
    // optional exponent; whatever follows is ignored, and no number reads 0.
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\r\n\f\v", text[i]) != nullptr && text[i] != '\0') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t start = i;
    // Counts digits on both sides of the point, so ".5" and "5." are numbers while "." alone reads
    // 0.
    size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) {
        return 0;
    }
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negativeExponent = text[j] == '-';
            ++j;
        }
        // An "e" without digits behind it is not an exponent: i stays in front of it and "3em"
        // reads 3.
        if (j < text.size() && IsDigit(text[j])) {
            i = j;
            while (i < text.size() && IsDigit(text[i])) ++i;
        } else {
            negativeExponent = false;
        }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + i, value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value unset when out of range and does not say which way, so the
        // exponent's sign decides: 1e400 becomes infinity, 1e-400 becomes 0.
        value = negativeExponent ? 0.0 : HUGE_VAL;
    } else if (error != std::errc()) {
        value = 0;
    }
    return negative ? -value : value;
}

// Trigonometric functions work in radians. A plus sign and OP_NONE fall to the default and leave
// the value as it is.
double Calculator::Apply(ops op, double value) {
    switch (op) {
    case OP_MINUS: return -value;
    case OP_TAN: return std::tan(value);
    case OP_ATAN: return std::atan(value);
    case OP_TANH: return std::tanh(value);
    case OP_ATANH: return std::atanh(value);
    case OP_COS: return std::cos(value);
    case OP_ACOS: return std::acos(value);
    case OP_COSH: return std::cosh(value);
    case OP_ACOSH: return std::acosh(value);
    case OP_SIN: return std::sin(value);
    case OP_ASIN: return std::asin(value);
    case OP_SINH: return std::sinh(value);
    case OP_ASINH: return std::asinh(value);
    case OP_LOG: return std::log10(value);
    case OP_LN: return std::log(value);
    case OP_SQRT: return std::sqrt(value);
    case OP_CBRT: return std::cbrt(value);
    case OP_ABS: return std::fabs(value);
    case OP_INT: return std::trunc(value);
    // The operand is ignored but the grammar still requires one, as in rand(1); the result lies
    // from 0 to 1, both included.
    case OP_RAND: return static_cast<double>(rand()) / RAND_MAX;
    default: return value;
    }
}

// ---------------------------------------------------------------------------
// Errors and warnings

void Calculator::Raise(const std::string& text) {
    // The first error wins, so later ones that follow from it do not hide the cause. An empty text
    // is replaced because a non-empty m_sRaised is what marks an error as raised.
    if (m_sRaised.empty()) {
        m_sRaised = text.empty() ? std::string("error") : text;
    }
}

void Calculator::Warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf only measures the length and uses up its argument list, so the second
    // pass needs a list of its own.
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    m_sLastWarning = text;
    if (m_pChannel != nullptr) {
        // Passed through "%s" because the finished text may quote an expression holding the
        // remainder operator "%", which must not be read as a format.
        m_pChannel->log(VruLog::V_WARNING, "%s", text.c_str());
    } else {
        EngineLogLine(VruLog::V_WARNING, "%s", text.c_str());
    }
}
