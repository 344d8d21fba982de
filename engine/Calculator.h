// The arithmetic expressions of the VARIABLE command. Operands are numbers,
// channel variables ("$name") and global variables ("@name"); operators
// + - * / % ^ with the usual precedence (^ binds tightest and groups to the
// right), unary plus and minus, parentheses, and function words applied to
// the primary that follows them (tan atan tanh atanh cos acos cosh acosh sin
// asin sinh asinh log ln sqrt cbrt abs int rand). Each channel owns one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "BroxTypes.h"
#include "VruLog.h"

class BroxChannel;
struct ChannelVariables;

class BROX_API Calculator {
public:
    // Operator and function codes.
    enum ops {
        OP_PLUS = 0, OP_MINUS, OP_MULTIPLY, OP_DIVIDE, OP_POWER, OP_REMAINDER,
        OP_TAN, OP_ATAN, OP_TANH, OP_ATANH, OP_COS, OP_ACOS, OP_COSH, OP_ACOSH,
        OP_SIN, OP_ASIN, OP_SINH, OP_ASINH, OP_LOG, OP_LN, OP_SQRT, OP_CBRT,
        OP_ABS, OP_INT, OP_RAND, OP_NONE
    };
    // Token types.
    enum TokenType { T_DELIMITER = 0, T_CHANNEL_VARIABLE = 1, T_GLOBAL_VARIABLE = 2, T_NUMBER = 3 };

    // Variables and warnings through the channel (which is not owned).
    explicit Calculator(BroxChannel* channel);
    // Without a channel: "$" variables from variables (null: every one reads
    // as 0), warnings to the engine log.
    explicit Calculator(const ChannelVariables* variables);
    virtual ~Calculator() = default;
    Calculator(const Calculator&) = delete;
    Calculator& operator=(const Calculator&) = delete;

    // The value as "%ld" when it is a whole number that fits an int, else
    // "%lg"; "" when the expression is empty or cannot be computed (with a
    // warning).
    std::string Calculate(const char* expression);

    // The last warning of the last calculation ("" when none).
    const std::string& GetLastWarning() const { return m_sLastWarning; }

    // Longest token accepted (the token buffer holds this plus its end).
    static constexpr size_t kMaxToken = 1023;
    // Deepest nesting of parentheses and powers.
    static constexpr int kMaxDepth = 200;

private:
    void get_token();
    ops get_op(const std::string& word) const;
    void putback();
    static bool isdelim(char c);
    static bool iswhite(char c);
    double atom();
    double eval_exp();
    double eval_exp2();  // + -
    double eval_exp3();  // * / %
    double eval_exp4();  // ^
    double eval_exp5();  // unary + - and function words
    double eval_exp6();  // ( ) and atoms

    double ReadVariable(const std::string& name, bool global) const;
    static double LeadingNumber(const std::string& text);
    static double Apply(ops op, double value);
    // Stops the evaluation with this text (the first one raised stays).
    void Raise(const std::string& text);
    bool Failed() const { return !m_sRaised.empty(); }
    void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string_view m_Expression;
    size_t m_nPosition = 0;      // input position
    size_t m_nTokenStart = 0;    // where the current token began
    int m_nTokenType = T_DELIMITER;
    std::string m_sToken;
    std::string m_sPreviousToken;
    std::string m_sRaised;
    std::string m_sLastWarning;
    int m_nDepth = 0;
    bool m_bNoExpression = false;
    BroxChannel* m_pChannel = nullptr;
    const ChannelVariables* m_pVariables = nullptr;
};
