// The VARIABLE command's expression evaluator: precedence, unary signs,
// function words, channel and global variables, malformed input, division
// and remainder by zero, and input that must be bounded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "Calculator.h"
#include "ScriptRig.h"
#include "ChannelVariables.h"
#include "Globals.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TestSupport.h"
#include "VruLog.h"

namespace {

// Feeds expression strings to one Calculator and compares the text it returns and the last warning
// it kept. Names with $ are looked up in the fixture's map, names with @ in the global variables,
// and warnings also go to the engine log. Each test gets a new Globals with its own log and
// variables, so a test may delete them. An empty result means that no value could be computed, and
// the warning then tells why.
class CalculatorTest : public ::testing::Test {
protected:
    // Runs once before the first test; the log folder has to be there before SetUp makes a log in
    // it.
    static void SetUpTestSuite() {
        TarnGlobals::InitStatic();
        TarnLog::MakeDir("logs");
    }

    void SetUp() override {
        // A writable array, because argv holds char pointers and a string literal is const.
        char name[] = "brox-test";
        char* argv[] = {name, nullptr};
        // Comes first, since the log and @g below are stored in this object.
        g_pGlobals = new Globals(1, argv);
        m_pLog = new VruLog(0, "calc");
        m_pLog->SetLevel(VruLog::V_INFO);
        g_pGlobals->SetLog(m_pLog);
        m_Variables.values = {{"$n", "10"}, {"$text", "abc"}, {"$lead", " 12.5kg"}, {"$neg", "-3"}};
        g_pGlobals->SetVariable("@g", "10");
    }
    void TearDown() override {
        // Frees m_pLog as well. Deleting a null pointer does nothing, so a test that has already
        // deleted the globals and set null can pass here too.
        delete g_pGlobals;
        g_pGlobals = nullptr;
    }

    // Must stay above m_Calculator: members are built in this order, and the calculator is given
    // this one's address.
    rig::MapVariables m_Variables;
    Calculator m_Calculator{static_cast<const ChannelVariables*>(&m_Variables)};
    VruLog* m_pLog = nullptr;  // owned by g_pGlobals
};

struct Case {
    const char* expression;
    const char* result;
    const char* warning;  // a part of the last warning; "" when none is expected
};

// Powers group from the right: 2^3^2 is 2^9 = 512, not 8^2 = 64. Differences group from the left:
// 10-4-3 is 6-3 = 3. A sign binds tighter than a power, so -2^2 is (-2)^2 = 4, but looser than a
// remainder on its right when it is a subtraction: 0-7%3 is 0-1 = -1. A function word takes a
// primary without a sign, which is why "abs -4" fails and "abs(0-4)" works.
TEST_F(CalculatorTest, ExpressionsGiveTheirValues) {
    // Results are compared as text. Other values show six significant digits, but a whole number
    // that fits a 32-bit int is printed in full: -2147483648 fits, while 2147483647+1 is one too
    // large and gives 2.14748e+09. Remainders truncate first, so 7.9%3 is 7%3 = 1, and 5%0.5
    // becomes 5%0 and fails. The text " 12.5kg" counts as 12.5, which makes $lead*2 give 25.
    const Case cases[] = {
        // precedence and grouping
        {"2+3*4", "14", ""},
        {"10-4-3", "3", ""},
        {"2^3^2", "512", ""},
        {"2*3^2", "18", ""},
        {"7/2", "3.5", ""},
        {"1/3", "0.333333", ""},
        {"2*(3+4)", "14", ""},
        {"((2))", "2", ""},
        {" 2 \t+ 3 ", "5", ""},
        {"1\r\n", "1", ""},
        // remainder of the operands truncated to integers
        {"7%3", "1", ""},
        {"7.9%3", "1", ""},
        {"0-7%3", "-1", ""},
        // unary signs apply to the primary that follows
        {"-(2)", "-2", ""},
        {"+5", "5", ""},
        {"-2^2", "4", ""},
        {"2^-1", "0.5", ""},
        {"2*-3", "-6", ""},
        // function words
        {"int 3.9", "3", ""},
        {"int(0-3.9)", "-3", ""},
        {"abs(0-4)", "4", ""},
        {"sqrt 16", "4", ""},
        {"cbrt 27", "3", ""},
        {"cbrt(0-8)", "-2", ""},
        {"atanh 0.5", "0.549306", ""},
        {"asinh 1", "0.881374", ""},
        {"acosh 2", "1.31696", ""},
        {"log 1000", "3", ""},
        {"ln 1", "0", ""},
        {"cos 0+tan 0", "1", ""},
        {"sin(0)*5", "0", ""},
        // numbers that are not small whole numbers
        {"1e10", "1e+10", ""},
        {"2147483647+1", "2.14748e+09", ""},
        {"0-2147483648", "-2147483648", ""},
        {"1.5.7", "1.5", ""},
        // variables: the leading number of their value, 0 when none
        {"$n*2", "20", ""},
        {"$unset+1", "1", ""},
        {"$text+1", "1", ""},
        {"$lead*2", "25", ""},
        {"0-$neg", "3", ""},
        {"@g/4", "2.5", ""},
        {"@missing+1", "1", ""},
        // a missing closing parenthesis is reported, the value stands
        {"(1+2", "3", "Variable calculation - Unbalanced Parentheses"},
        // nothing to compute
        {"", "", "Variable calculation - no expression"},
        {"   ", "", "Variable calculation - no expression"},
        // malformed input gives no value
        {"abs -4", "", "calculating 'Syntax Error at token '-' type 0 last token 'abs''"},
        {"2+", "", "Syntax Error at token '' type 0 last token '+'"},
        {"2+x", "", "Syntax Error at token '' type 0"},
        {"*2", "", "Syntax Error at token '*' type 0"},
        {"2 3", "", "m_expression '2 3' calculating 'Syntax Error at token '3' type 3 last token '2''"},
        {"2)", "", "Syntax Error at token ')'"},
        {"2+3 x", "", "Syntax Error at token 'x'"},
        {"tx 1", "", "Syntax Error at token 'tx'"},
        {"SIN 1", "", "Syntax Error"},
        {"()", "", "Syntax Error at token ')'"},
        // division and remainder by zero, and values that are not numbers
        {"1/0", "", "m_expression '1/0' calculating 'Division by zero'"},
        {"1/(2-2)", "", "Division by zero"},
        {"5%0", "", "m_expression '5%0' calculating 'Remainder by zero'"},
        {"5%0.5", "", "Remainder by zero"},
        {"1e300%2", "", "out of range"},
        {"sqrt(0-1)", "", "not a finite number"},
        {"1e300*1e300", "", "not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("expression '") + c.expression + "'");
        EXPECT_EQ(m_Calculator.Calculate(c.expression), c.result);
        // An empty text is found in every string, so the search below would accept an unexpected
        // warning; this case needs equality.
        if (*c.warning == '\0') {
            EXPECT_EQ(m_Calculator.GetLastWarning(), "");
        } else {
            EXPECT_NE(m_Calculator.GetLastWarning().find(c.warning), std::string::npos)
                << m_Calculator.GetLastWarning();
        }
    }
}

TEST_F(CalculatorTest, WarningsGoToTheEngineLog) {
    EXPECT_EQ(m_Calculator.Calculate("1/0"), "");
    EXPECT_EQ(m_Calculator.Calculate("abs -4"), "");
    // The file is read while its log is still open, so both lines have to be on disk when
    // Calculate returns.
    const std::string text = vesk::test::ReadFile(m_pLog->GetFileName());
    EXPECT_NE(text.find("m_expression '1/0' calculating 'Division by zero'"), std::string::npos) << text;
    EXPECT_NE(text.find("Error calculating - 'Syntax Error at token '-' type 0 last token 'abs''"),
              std::string::npos)
        << text;
}

TEST_F(CalculatorTest, RandReplacesItsOperandByAFractionOfRandMax) {
    // A fixed seed gives the same 200 values on every run with the same C library.
    srand(7);
    for (int i = 0; i < 200; ++i) {
        const double value = std::strtod(m_Calculator.Calculate("rand 1000").c_str(), nullptr);
        // The operand 1000 is not a scale: the value is a fraction, and the bounds stay 0 and 1.
        ASSERT_GE(value, 0.0);
        ASSERT_LE(value, 1.0);
    }
}

TEST_F(CalculatorTest, LongTokensAreBounded) {
    // The longest accepted token, a number and a variable name.
    const std::string longest = std::string(Calculator::kMaxToken - 1, '0') + "7";
    // Exactly kMaxToken characters. Leading zeros count towards the length although they add
    // nothing to the value.
    EXPECT_EQ(m_Calculator.Calculate(longest.c_str()), "7");
    EXPECT_EQ(m_Calculator.GetLastWarning(), "");

    // One for each kind of token: a number, a channel variable, a global variable and a function
    // word. The number is one character over the limit, the others far over it.
    const std::string tooLong[] = {
        std::string(Calculator::kMaxToken, '0') + "7",
        "1+$" + std::string(5000, 'a'),
        "@" + std::string(100000, 'g'),
        "2*s" + std::string(2000, 'q'),
    };
    for (const std::string& expression : tooLong) {
        SCOPED_TRACE(expression.substr(0, 20));
        EXPECT_EQ(m_Calculator.Calculate(expression.c_str()), "");
        EXPECT_NE(m_Calculator.GetLastWarning().find("too long"), std::string::npos);
        // Holds for the expression of 100001 characters too, so a huge input cannot fill the log.
        EXPECT_LT(m_Calculator.GetLastWarning().size(), 400u);  // the expression is cut
    }

    // A long expression of short tokens is fine.
    std::string sum = "1";
    // Adds 4999 terms to the first 1, which gives 5000 from 9999 characters. The limit is on a
    // single token, not on the whole text.
    for (int i = 1; i < 5000; ++i) sum += "+1";
    EXPECT_EQ(m_Calculator.Calculate(sum.c_str()), "5000");
}

TEST_F(CalculatorTest, NestingIsBounded) {
    auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    // The limit itself is still accepted; the next call goes far beyond it.
    EXPECT_EQ(m_Calculator.Calculate(nested(Calculator::kMaxDepth).c_str()), "1");
    EXPECT_EQ(m_Calculator.Calculate(nested(100000).c_str()), "");
    EXPECT_NE(m_Calculator.GetLastWarning().find("nested too deeply"), std::string::npos);

    std::string powers = "1";
    // A power's right side is itself a power, so each ^ goes one level deeper, just as a
    // parenthesis does, and a chain without parentheses needs the same limit.
    for (int i = 0; i < 100000; ++i) powers += "^1";
    EXPECT_EQ(m_Calculator.Calculate(powers.c_str()), "");
    EXPECT_NE(m_Calculator.GetLastWarning().find("nested too deeply"), std::string::npos);
}

TEST_F(CalculatorTest, WorksWithoutChannelOrGlobals) {
    delete g_pGlobals;
    // Null again, or TearDown would delete the same object twice.
    g_pGlobals = nullptr;
    Calculator bare(static_cast<const ChannelVariables*>(nullptr));
    // Both names count as 0 without a place to look them up: 0+0+1 = 1.
    EXPECT_EQ(bare.Calculate("$n+@g+1"), "1");
    EXPECT_EQ(bare.Calculate(nullptr), "");
    // There is no engine log now, yet the calculator still keeps its own warning.
    EXPECT_EQ(bare.Calculate("1/0"), "");
    EXPECT_NE(bare.GetLastWarning().find("Division by zero"), std::string::npos);
}

}  // namespace
