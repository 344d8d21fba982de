// The recognizer interface with the interpreter's calls made by the test:
// grammars as a table (what each definition becomes), handles, DTMF
// results of the built-in grammars and of choices, the fixed results of
// completion causes, a voice recognition against the recording speech
// controller, silent recognizers, and recordings.
#include <atomic>
#include <functional>
#include <thread>

#include "ClassPlayElement.h"
#include "TarnUtils.h"
#include "TcpPeer.h"
#include "VeskVxiPrompt.h"
#include "VeskVxiRec.h"
#include "VxiFixture.h"
#include "VxiRecognition.h"
#include "VxiWaveData.h"

namespace {

using vxitest::Properties;
using vxitest::Request;
using vxitest::VxiFixture;

// A grammar handle is a plain number carried in the pointer value itself; nothing here ever
// follows the pointer. A null pointer reads as handle 0, which the tests take to mean that no
// grammar was given.
uint32_t HandleOf(VXIrecGrammar* grammar) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(grammar)); }
VXIrecGrammar* GrammarOf(uint32_t handle) { return reinterpret_cast<VXIrecGrammar*>(static_cast<uintptr_t>(handle)); }

// The NLSML text of a recognition result.
std::string Nlsml(VXIrecRecognitionResult* result) {
    // A recognition without a result reads as an empty text, which Said() then shows as "?", so it
    // can never pass for "noinput" or "nomatch".
    if (result == nullptr || result->xmlresult == nullptr) return "";
    const VXIchar* mime = nullptr;
    const VXIbyte* bytes = nullptr;
    VXIulong size = 0;
    VXIContentValue(result->xmlresult, &mime, &bytes, &size);
    // The content is wide characters but its size counts bytes, hence the division. The text is
    // copied out, so it may be used after the result is destroyed.
    return TarnUtils::w2t(std::wstring(reinterpret_cast<const VXIchar*>(bytes), size / sizeof(VXIchar)));
}

// What a result says: the value keyed, or "noinput" / "nomatch".
std::string Said(const std::string& nlsml) {
    // The two fixed results are looked for first; only a text with neither of them is read for its
    // keys.
    if (nlsml.find("<noinput/>") != std::string::npos) return "noinput";
    if (nlsml.find("<nomatch/>") != std::string::npos) return "nomatch";
    const size_t at = nlsml.find("<input mode=\"dtmf\">");
    // No DTMF input at all: the whole text comes back behind a "?", so a failed comparison prints
    // what really arrived.
    if (at == std::string::npos) return "?" + nlsml;
    // 19 is the length of the tag just found, so start is the first character of the value. Were
    // the closing tag missing, the count would be huge and substr would give the rest of the text.
    const size_t start = at + 19;
    return nlsml.substr(start, nlsml.find("</input>", start) - start);
}

// Calls the recognizer interface through its function table, as the interpreter does, with the
// interface itself as first argument. The helpers turn handles into numbers, so tests can compare
// them and look them up in the session's digits.
class VxiRecTest : public VxiFixture {
protected:
    VXIrecInterface* Rec(VxiSession* session) { return session->GetResources()->rec; }
    // Moves the clock on in small steps until done: a pause that starts
    // only after the test moved the clock is ended by the next step.
    bool AdvanceUntil(const std::function<bool()>& done) {
        // Each poll moves the clock 50 ms before it looks, so done may find the clock up to one
        // step past the moment it waited for. Tests that need an exact limit call Advance
        // themselves.
        return vesk::test::Eventually([&] {
            Advance(50);
            return done();
        });
    }
    // A field's properties as the interpreter gives them.
    static void FieldProperties(Properties& properties) {
        // The timer values are the ones the tests count against: 5000 ms without a key is no
        // input, 3000 ms after a key ends the digits. "#" ends the digits too and is not part of
        // the value. A test may set a property again afterwards to replace it.
        properties.Set(L"inputmodes", L"dtmf voice")
            .Set(L"vxi.rec.terminatorChar", L"#")
            .Set(L"vxi.rec.timeout", 5000)
            .Set(L"vxi.rec.timeoutInterdigit", 3000)
            .Set(L"vxi.rec.timeoutTerminator", 0)
            .Set(L"xml:lang", L"en-US");
    }
    // Returns 0 if the load wrote no grammar, since the pointer starts as null. The result code
    // goes only to a caller that passes rc.
    uint32_t LoadUri(VxiSession* session, const std::wstring& uri, Properties& properties, int* rc = nullptr) {
        VXIrecGrammar* grammar = nullptr;
        const int result = Rec(session)->LoadGrammarURI(Rec(session), properties.map, L"application/srgs+xml",
                                                        uri.c_str(), nullptr, &grammar);
        if (rc != nullptr) *rc = result;
        return HandleOf(grammar);
    }
    // Empty for a handle that has no DTMF entry; callers that go on to read the lengths must check
    // it or know the handle is stored.
    std::optional<VxiDigits::DtmfGrammarData> Stored(VxiSession* session, uint32_t handle) {
        return session->Digits().FindDtmfGrammar(handle);
    }
    // One recognition with the digits already keyed.
    std::string RecognizeKeyed(VxiSession* session, const std::vector<uint32_t>& grammars, const std::string& keyed,
                               Properties& properties) {
        // Recognize runs on the calling thread and nothing moves the clock meanwhile, so the keys
        // must complete the collection by themselves: with "#", with an exact length or with the
        // maximum. Keys that need a timer belong in a test that recognizes on a thread of its own.
        for (uint32_t handle : grammars) Rec(session)->ActivateGrammar(Rec(session), properties.map, GrammarOf(handle));
        // Keyed before Recognize starts, as a caller typing ahead; keys the grammar does not use
        // stay in the session's digits.
        for (char key : keyed) session->Digits().AddDigit(key);
        VXIrecRecognitionResult* result = nullptr;
        EXPECT_EQ(Rec(session)->Recognize(Rec(session), properties.map, &result), VXIrec_RESULT_SUCCESS);
        for (uint32_t handle : grammars) Rec(session)->DeactivateGrammar(Rec(session), GrammarOf(handle));
        // The text has to be taken before the result is destroyed, as the content belongs to the
        // result.
        const std::string text = Nlsml(result);
        if (result != nullptr) result->Destroy(&result);
        return text;
    }
};

// Loads each definition and compares the stored lengths. A grammar has either an exact length,
// with minimum and maximum 0, or a range, with exact 0: length=4 is stored as 0, 0, 4, and
// minlength=3;maxlength=5 as 3, 5, 0.
TEST_F(VxiRecTest, WhatEachGrammarBecomes) {
    Start(1);
    VxiSession* session = InCall();
    struct Row {
        const wchar_t* uri;
        const wchar_t* inputModes;
        const wchar_t* builtinRec;
        bool recognizer;
        bool handle;
        // Expected lengths of the stored entry; not looked at in rows that expect no handle.
        int minimum, maximum, exact;
        const char* why;
    };
    // A range without lengths of its own is 1 to 30. The last three rows get no handle: two have
    // no recognizer to turn to, and the third has one but allows only "dtmf" as input.
    const Row rows[] = {
        {L"builtin:dtmf/digits?length=4", L"dtmf voice", L"", false, true, 0, 0, 4, "an exact length"},
        {L"builtin:dtmf/digits?minlength=0", L"dtmf voice", L"", false, true, 1, 30, 0, "a zero minimum keeps 1"},
        {L"builtin:dtmf/digits?minlength=3;maxlength=5", L"dtmf voice", L"", false, true, 3, 5, 0, "both lengths"},
        {L"builtin:dtmf/digits", L"dtmf voice", L"", false, true, 1, 30, 0, "digits by default"},
        {L"builtin:dtmf/date", L"dtmf", L"", false, true, 1, 8, 0, "a date"},
        {L"builtin:dtmf/time", L"dtmf", L"", false, true, 0, 0, 4, "a time"},
        {L"builtin:dtmf/boolean", L"dtmf", L"", false, true, 0, 0, 1, "a boolean"},
        {L"builtin:dtmf/currency", L"dtmf", L"", false, true, 1, 30, 0, "a currency"},
        {L"builtin:dtmf/boolean", L"dtmf voice", L"true", true, true, 0, 0, 1, "built-in recognition asked for"},
        {L"builtin:KorvaneVESK/dtmf?minlength=2;maxlength=6", L"dtmf", L"", true, true, 2, 6, 0, "a sized grammar"},
        {L"builtin:grammar/digits", L"dtmf voice", L"", false, false, 0, 0, 0, "speech built-in, no recognizer"},
        {L"http://127.0.0.1/g.grxml", L"dtmf voice", L"", false, false, 0, 0, 0, "a voice grammar for digits only"},
        {L"http://127.0.0.1/g.grxml", L"dtmf", L"", true, false, 0, 0, 0, "voice refused by the input modes"},
    };
    for (const Row& row : rows) {
        // The service is entered for each row under the same name, and only the second argument
        // says whether it can recognize, so a row's expectation does not rest on the row before
        // it.
        if (row.recognizer) {
            AddSpeechService("asr", "Recognize", "asr-a");
        } else {
            AddSpeechService("asr", "Nothing", "asr-a");
        }
        Properties properties;
        properties.Set(L"inputmodes", row.inputModes).Set(L"builtin_rec", row.builtinRec);
        // Read before the load, because a load that gives no handle must leave the counter at this
        // value.
        const uint32_t counter = session->Digits().GrammarCounter();
        const uint32_t handle = LoadUri(session, row.uri, properties);
        EXPECT_EQ(handle != 0, row.handle) << row.why;
        if (!row.handle) {
            EXPECT_EQ(session->Digits().GrammarCounter(), counter) << row.why << ": the counter is taken back";
            continue;
        }
        const std::optional<VxiDigits::DtmfGrammarData> data = Stored(session, handle);
        // Ends the test here if there is no entry, since the lines below read through the
        // optional.
        ASSERT_TRUE(data) << row.why;
        EXPECT_EQ(data->minimum, row.minimum) << row.why;
        EXPECT_EQ(data->maximum, row.maximum) << row.why;
        EXPECT_EQ(data->exact, row.exact) << row.why;
        EXPECT_EQ(data->name, "com.korvane.vesk.gram-" + std::to_string(handle)) << row.why;
    }
    // Holds for the rows with a recognizer as well: their DTMF grammars are kept in the session,
    // and the voice grammar is refused before any request.
    EXPECT_TRUE(Requests(0).empty()) << "nothing goes to a recognizer";
}

// Follows grammars through their whole life: loaded from a choice or a URI, replaced, freed, and
// found again by the name a result carries.
TEST_F(VxiRecTest, ChoicesAndHandles) {
    Start(1);
    VxiSession* session = InCall();
    Properties properties;
    properties.Set(L"inputmodes", L"dtmf");
    // A DTMF choice without a recognizer: one key, named by it, its hash its handle.
    VXIrecGrammar* grammar = nullptr;
    ASSERT_EQ(Rec(session)->LoadGrammarString(Rec(session), properties.map, REC_MIME_CHOICE_DTMF, L"8", &grammar), 0);
    const uint32_t eight = HandleOf(grammar);
    // The handle follows from the text of the key, so loading the same key again gives the same
    // number.
    EXPECT_EQ(eight, TarnUtils::GetHash("8"));
    const std::optional<VxiDigits::DtmfGrammarData> choice = Stored(session, eight);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->exact, 1);
    // The name ends in the key, not in the handle. For grammars loaded by URI it ends in the
    // handle, so the way back from name to handle differs between the two kinds.
    EXPECT_EQ(choice->name, "com.korvane.vesk.gram-8");
    // The same choice again takes the place of the first.
    ASSERT_EQ(Rec(session)->LoadGrammarString(Rec(session), properties.map, REC_MIME_CHOICE_DTMF, L"8", &grammar), 0);
    EXPECT_EQ(HandleOf(grammar), eight);
    // Handles are never given twice, whatever was freed before.
    const uint32_t a = LoadUri(session, L"builtin:dtmf/digits", properties);
    // The second and third grammars stay loaded while the first is freed, so a handle handed out
    // again would be seen to collide with one of them.
    const uint32_t b = LoadUri(session, L"builtin:dtmf/date", properties);
    const uint32_t c = LoadUri(session, L"builtin:dtmf/time", properties);
    VXIrecGrammar* freed = GrammarOf(a);
    Rec(session)->FreeGrammar(Rec(session), &freed);
    // Freeing also clears the caller's pointer.
    EXPECT_EQ(freed, nullptr);
    // Were handles numbered by the grammars still loaded, this one could get a number in use: with
    // 1, 2 and 3 given and 1 freed, two are left and the next would be 3 again, which is c.
    const uint32_t d = LoadUri(session, L"builtin:dtmf/boolean", properties);
    EXPECT_NE(d, b);
    EXPECT_NE(d, c);
    // The exact lengths tell the entries apart: 0 for the date, 4 for the time, 1 for the boolean.
    // Had the new grammar overwritten the date, this would read 1.
    EXPECT_EQ(Stored(session, b)->exact, 0) << "the date kept its own entry";
    EXPECT_EQ(Stored(session, c)->exact, 4);
    EXPECT_EQ(Stored(session, d)->exact, 1);
    // A handle never given: logged, nothing else.
    VXIrecGrammar* unknown = GrammarOf(999);
    // Freeing an unknown handle must not touch the counter, which is compared with this value
    // below.
    const uint32_t counter = session->Digits().GrammarCounter();
    Rec(session)->FreeGrammar(Rec(session), &unknown);
    EXPECT_EQ(session->Digits().GrammarCounter(), counter);
    EXPECT_TRUE(WaitLog("Grammar 999 does not exist or is voice"));
    // The matched grammar of a result maps back to its handle.
    VXIrecGrammar* matched = nullptr;
    // The name is given with "session:" in front, as it stands in the grammar attribute of a
    // result. This one ends in a key and has to lead to the hash; the next ends in the handle
    // itself.
    Rec(session)->GetMatchedGrammar(Rec(session), L"session:com.korvane.vesk.gram-8", &matched);
    EXPECT_EQ(HandleOf(matched), eight);
    Rec(session)->GetMatchedGrammar(Rec(session), (L"session:com.korvane.vesk.gram-" + std::to_wstring(c)).c_str(),
                                    &matched);
    EXPECT_EQ(HandleOf(matched), c);
}

// Each row keys its digits ahead, recognizes once and checks three things: the value said, the
// grammar named and the keys left over.
TEST_F(VxiRecTest, DigitsAgainstBuiltinGrammars) {
    Start(1);
    VxiSession* session = InCall();
    struct Row {
        const wchar_t* uri;
        const char* keyed;
        const char* said;
        const char* left;
    };
    const Row rows[] = {
        {L"builtin:dtmf/date", "12#", "??????12", ""},
        {L"builtin:dtmf/currency", "12*5#", "12.50", ""},
        {L"builtin:dtmf/number", "12*5#", "12.5", ""},
        {L"builtin:dtmf/phone", "555*12#", "555x12", ""},
        {L"builtin:dtmf/time", "1230", "1230?", ""},
        {L"builtin:dtmf/boolean", "1", "true", ""},
        {L"builtin:dtmf/boolean", "2", "false", ""},
        {L"builtin:dtmf/boolean", "3", "nomatch", ""},
        {L"builtin:dtmf/boolean?y=7;n=9", "9", "false", ""},
        {L"builtin:dtmf/digits?length=4", "1234", "1234", ""},
        {L"builtin:dtmf/digits?length=4", "12#", "nomatch", ""},
        {L"builtin:dtmf/digits?minlength=3;maxlength=5", "12#", "nomatch", ""},
        {L"builtin:dtmf/digits?minlength=3;maxlength=5", "12345", "12345", ""},
        {L"builtin:dtmf/digits", "#", "noinput", ""},
        {L"builtin:dtmf/digits", "12#34", "12", "34"},
        {L"builtin:dtmf/digits?maxlength=2", "123", "12", "3"},
    };
    for (const Row& row : rows) {
        // Some rows leave keys behind on purpose, such as "34" after "12#34"; without this they
        // would be the first keys of the next row.
        session->Digits().ClearDigits();
        Properties properties;
        FieldProperties(properties);
        const uint32_t handle = LoadUri(session, row.uri, properties);
        ASSERT_NE(handle, 0u) << TarnUtils::w2t(row.uri);
        const std::string text = RecognizeKeyed(session, {handle}, row.keyed, properties);
        EXPECT_EQ(Said(text), row.said) << TarnUtils::w2t(row.uri) << " keyed " << row.keyed;
        // Only a match names a grammar, so the name is not looked for in "nomatch" and "noinput".
        // A row whose value is already wrong is not reported a second time.
        if (Said(text) == row.said && std::string(row.said) != "nomatch" && std::string(row.said) != "noinput") {
            EXPECT_NE(text.find("grammar=\"session:com.korvane.vesk.gram-" + std::to_string(handle) + "\""),
                      std::string::npos)
                << text;
        }
        // What follows the terminator or the maximum length is kept for the next recognition:
        // "123" with maxlength=2 says "12" and leaves "3". The "#" itself is used up.
        EXPECT_EQ(session->Digits().GetAllDigits(), row.left) << TarnUtils::w2t(row.uri) << " keyed " << row.keyed;
        VXIrecGrammar* grammar = GrammarOf(handle);
        Rec(session)->FreeGrammar(Rec(session), &grammar);
    }
}

// Compares two ways to offer choices: several grammars of one key each, where the grammar named
// tells the choice, and one grammar for a whole menu, where the instance tells it.
TEST_F(VxiRecTest, ChoicesByKeyAndTheirValues) {
    Start(1);
    VxiSession* session = InCall();
    Properties properties;
    FieldProperties(properties);
    // Replaces the "dtmf voice" set by FieldProperties, so the choices are for keys alone.
    properties.Set(L"inputmodes", L"dtmf");
    // Three choice grammars of one key each: the result names the key's grammar.
    std::vector<uint32_t> handles;
    for (const wchar_t* key : {L"1", L"2", L"3"}) {
        VXIrecGrammar* grammar = nullptr;
        Rec(session)->LoadGrammarString(Rec(session), properties.map, REC_MIME_CHOICE_DTMF, key, &grammar);
        handles.push_back(HandleOf(grammar));
    }
    // All three grammars are active together and each wants a single key, so "2" completes the
    // collection without any timer.
    const std::string three = RecognizeKeyed(session, handles, "2", properties);
    EXPECT_NE(three.find("grammar=\"session:com.korvane.vesk.gram-2\""), std::string::npos) << three;
    EXPECT_EQ(Said(three), "2");
    // One option grammar of a menu: the value of the key is the instance.
    VXIVector* choices = VXIVectorCreate();
    VXIVector* values = VXIVectorCreate();
    // Keys and values go into two vectors and belong together by position: "2" is the second key
    // and "support" the second value.
    for (const auto& [key, value] : {std::pair{L"1", L"sales"}, std::pair{L"2", L"support"}}) {
        // The vector takes over the string added to it, so only the two vectors are destroyed
        // below.
        VXIVectorAddElement(choices, reinterpret_cast<VXIValue*>(VXIStringCreate(key)));
        VXIVectorAddElement(values, reinterpret_cast<VXIValue*>(VXIStringCreate(value)));
    }
    VXIrecGrammar* grammar = nullptr;
    Rec(session)->LoadGrammarOption(Rec(session), properties.map, choices, values, nullptr, 1, &grammar);
    // Destroyed before the recognition: the loaded grammar has to get along without the caller's
    // vectors.
    VXIVectorDestroy(&choices);
    VXIVectorDestroy(&values);
    ASSERT_NE(grammar, nullptr);
    const std::string menu = RecognizeKeyed(session, {HandleOf(grammar)}, "2", properties);
    EXPECT_NE(menu.find("<instance>support</instance>"), std::string::npos) << menu;
    VXIrecGrammar* matched = nullptr;
    // 9 is the length of the text searched for, so at is the first character of the name. The name
    // from the result is then given back unchanged and must lead to the same grammar.
    const size_t at = menu.find("grammar=\"") + 9;
    Rec(session)->GetMatchedGrammar(Rec(session), TarnUtils::t2w(menu.substr(at, menu.find('"', at) - at)).c_str(),
                                    &matched);
    EXPECT_EQ(matched, grammar);
}

// The keys arrive here while Recognize already waits, so the order of keys and clock steps decides
// the outcome. One grammar of two to four digits serves all four cases.
TEST_F(VxiRecTest, DigitsThatArriveCompleteTheCollectionAndTimersEndIt) {
    Start(1);
    VxiSession* session = InCall();
    Properties properties;
    FieldProperties(properties);
    const uint32_t handle = LoadUri(session, L"builtin:dtmf/digits?minlength=2;maxlength=4", properties);
    // Recognizes on a thread of its own and runs caller only once the session waits for
    // completion. Moving the clock earlier could spend the time before the timers have started,
    // and the recognition would then never end.
    auto recognize = [&](const std::function<void()>& caller) {
        Rec(session)->ActivateGrammar(Rec(session), properties.map, GrammarOf(handle));
        VXIrecRecognitionResult* result = nullptr;
        std::thread waiter([&] { Rec(session)->Recognize(Rec(session), properties.map, &result); });
        EXPECT_TRUE(vesk::test::Eventually([&] { return session->Endpoints().CompletionEvent().IsWaiting(); }));
        caller();
        // result is written by the other thread, so it is read only after the join.
        waiter.join();
        const std::string said = Said(Nlsml(result));
        if (result != nullptr) result->Destroy(&result);
        return said;
    };
    // Keys one digit as the channel reports it: the digit is put into the channel first, so that
    // it is there when the event announces it. The code is the number 0 to 9, not its character.
    auto key = [&](int code) {
        Channel(0)->AddDigit(static_cast<unsigned char>(code));
        Event(0, "CE_DIGIT_AVAIL", {std::to_string(code)});
    };
    // The fourth key completes at once.
    EXPECT_EQ(recognize([&] { for (int code : {4, 3, 2, 1}) key(code); }), "4321");
    EXPECT_FALSE(session->Digits().IsCollecting()) << "the collection ends with its result";
    // Nothing keyed: no input once the no-input time is over.
    EXPECT_EQ(recognize([&] {
                  // 4980 ms is just short of the 5000 ms for no input and must release nothing; 40
                  // ms more make 5020 and end the wait.
                  Advance(4980);
                  EXPECT_FALSE(session->Endpoints().CompletionEvent().IsReleased());
                  Advance(40);
              }),
              "noinput");
    // Two keys, then the inter-digit time: the minimum is there, they match.
    EXPECT_EQ(recognize([&] {
                  key(7);
                  key(8);
                  // Just over the 3000 ms between digits and well short of the 5000 ms for no
                  // input, so it is the inter-digit time that ends the collection.
                  Advance(3020);
              }),
              "78");
    // One key and the inter-digit time: too few, no match.
    EXPECT_EQ(recognize([&] {
                  key(7);
                  // The same timer as above, but one key is below the minimum of two. As something
                  // was keyed, the result is no match and not no input.
                  Advance(3020);
              }),
              "nomatch");
}

// The number of the completion cause decides. Some causes replace the whole text by a fixed result
// and leave the code at 0, others leave the text and set a code, and the remaining ones change
// neither.
TEST_F(VxiRecTest, SpecialResultsByCompletionCause) {
    struct Row {
        const char* cause;
        const char* text;  // "" unchanged
        int code;
    };
    // Causes 001 and 006 become no match, 002 and 003 no input. Causes 007 to 010 only set a code;
    // 000, 004 and 011 leave both as they were.
    const Row rows[] = {
        {"000 success", "", 0},        {"001 no-match", "nomatch", 0}, {"002 no-input-timeout", "noinput", 0},
        {"003 hotword", "noinput", 0}, {"004 x", "", 0},               {"006 too-much", "nomatch", 0},
        {"007 error", "", 1},          {"008 speech-timeout", "", 59}, {"009 uri-failure", "", 64},
        {"010 language", "", 56},      {"011 other", "", 0},
    };
    for (const Row& row : rows) {
        const std::wstring given = TarnUtils::s2w(std::string("MRCP/1.0 1 200 COMPLETE\r\nCompletion-Cause: ") +
                                                  row.cause + "\r\n\r\n<result/>");
        // The call changes the text in place, so it works on a copy and given stays for the
        // comparison.
        std::wstring text = given;
        int code = 0;
        VxiRecognition::ApplySpecialResult(text, code, nullptr);
        const std::string expected = std::string(row.text).empty()           ? TarnUtils::w2t(given)
                                     : std::string(row.text) == "nomatch" ? TarnUtils::w2t(VxiRecognition::NoMatchResult())
                                                                          : TarnUtils::w2t(VxiRecognition::NoInputResult());
        EXPECT_EQ(TarnUtils::w2t(text), expected) << row.cause;
        EXPECT_EQ(code, row.code) << row.cause;
    }
    // The DTMF cause lines read the same way.
    std::wstring text = TarnUtils::s2w(VxiRecognition::kDtmfNoInputCause);
    int code = 0;
    // Returns true here, where the text is replaced by the no-input result; the rows above do not
    // look at the return value.
    EXPECT_TRUE(VxiRecognition::ApplySpecialResult(text, code, nullptr));
    EXPECT_EQ(text, VxiRecognition::NoInputResult());
}

// Checks the three calculations behind a recording without making a call: how many bytes to cut
// off the end, where the file goes, and what the audio looks like when handed over.
TEST_F(VxiRecTest, CutOffEndAndRecordingFileNames) {
    struct Cut {
        long ms;
        size_t size;
        size_t cut;
    };
    // One millisecond is 8 bytes, so 500 ms cut 4000. At most 80000 bytes go, the 10 seconds that
    // 20000 ms are held to. At least one byte is kept: 20000 ms of 1000 bytes cut 999. Zero or
    // negative times and an empty recording cut nothing.
    for (const Cut& row : {Cut{20000, 200000, 80000}, Cut{20000, 1000, 999}, Cut{500, 8000, 4000}, Cut{0, 8000, 0},
                           Cut{-5, 8000, 0}, Cut{100, 0, 0}}) {
        EXPECT_EQ(VxiRecognition::CutOffBytes(row.ms, row.size), row.cut) << row.ms << " ms of " << row.size;
    }
    struct Name {
        const char* pattern;
        const char* path;
    };
    // $(CN), $(TID) and $(COD) stand for the last three arguments. Slash, backslash and colon each
    // become "_", and so does the first of two dots, so "../x" ends up as "_._x" inside the
    // recordings folder. An empty pattern gives an empty path.
    for (const Name& row : {Name{"a_$(CN).wav", "recordings/a_7.wav"}, Name{"/tmp/x", "recordings/_tmp_x"},
                            Name{"../x", "recordings/_._x"}, Name{"..", "recordings/_."},
                            Name{"c:\\x.$(COD)", "recordings/c__x.wav"}, Name{"$(TID).wav", "recordings/t-1.wav"},
                            Name{"", ""}}) {
        EXPECT_EQ(VxiRecognition::RecordingPath(row.pattern, 7, "t-1", "wav"), row.path) << row.pattern;
    }
    // The audio handed over: a header for a wave type, none for raw u-law.
    const std::string data(16000, 'x');
    // 1000 ms are 8000 bytes, so half of the 16000 is cut off and the rest is handed over bare.
    EXPECT_EQ(VxiRecognition::WithHeader(data, "audio/basic", 1000, nullptr), std::string(8000, 'x'));
    const std::string wave = VxiRecognition::WithHeader(data, "audio/x-wav", 0, nullptr);
    // Nothing is cut here; the header adds 46 bytes in front of the 16000.
    EXPECT_EQ(wave.size(), 46u + 16000u);
    EXPECT_EQ(wave.compare(0, 4, "RIFF"), 0);
}

// Plays the recognizer's part by hand: each blocking call runs on its own thread while the test
// waits for the requests it sends and answers them. The steps are a load, two activations and one
// recognition, in that order.
TEST_F(VxiRecTest, VoiceGrammarAndRecognitionOnTheRecognizer) {
    Start(1);
    VxiSession* session = InCall();
    ASSERT_TRUE(AttachRecognizer(0));
    Properties properties;
    FieldProperties(properties);
    properties.Set(L"vxi.rec.language", L"en-US");
    // Counted after the recognizer is attached, so requests made by attaching do not shift the
    // positions checked below.
    const size_t first = Requests(0).size();
    // The load waits for the recognizer's answer.
    VXIrecGrammar* grammar = nullptr;
    int loaded = -1;
    std::thread loader([&] {
        loaded = Rec(session)->LoadGrammarString(Rec(session), properties.map, L"application/srgs+xml",
                                                 L"<grammar><rule>coffee</rule></grammar>", &grammar);
    });
    // The answer may only be given once the request is out, as until then nobody is waiting for
    // it.
    ASSERT_TRUE(WaitRequests(0, first + 1));
    // The load arrives as application/srgs+xml but goes out as application/grammar+xml. The
    // content id is the name built from handle 1, and the language travels as a header line.
    EXPECT_EQ(Requests(0)[first],
              (Request{0, CCR_RECOGNIZER,
                       {"VeskLoadGrammar", "<grammar><rule>coffee</rule></grammar>",
                        "ContentType=\"application/grammar+xml\" ContentId=\"com.korvane.vesk.gram-1\" "
                        "ServerType=\"speechrecognizer\" ",
                        "Speech-Language: en-US\r\n"},
                       ""}));
    // The status is 200 and the request is complete, yet the completion cause makes the load fail:
    // the cause counts, not the status.
    Reply(0, CE_RECOGNIZER_RESPONSE, "MRCP/1.0 102 200 COMPLETE\r\nCompletion-Cause: 004 unsupported\r\n\r\n");
    loader.join();
    EXPECT_EQ(loaded, VXIrec_RESULT_UNSUPPORTED_FORMAT) << "cause 4: the format is not supported";
    ASSERT_EQ(HandleOf(grammar), 1u) << "the handle is written all the same";
    // Activated twice, listed twice.
    for (int twice = 0; twice < 2; ++twice) Rec(session)->ActivateGrammar(Rec(session), properties.map, grammar);
    {
        EXPECT_EQ(session->Digits().GetActiveVoiceGrammars(),
                  (std::vector<std::string>{"com.korvane.vesk.gram-1", "com.korvane.vesk.gram-1"}));
    }
    const size_t recognizeAt = Requests(0).size();
    VXIrecRecognitionResult* result = nullptr;
    std::atomic<bool> done{false};
    std::thread recognizer([&] {
        Rec(session)->Recognize(Rec(session), properties.map, &result);
        done = true;
    });
    // The order matters: the stream is opened and the recording of the caller started before the
    // recognizer is told to listen.
    ASSERT_TRUE(WaitRequests(0, recognizeAt + 3));
    const std::vector<Request> sent = RequestsFrom(0, recognizeAt);
    EXPECT_EQ(sent[0], (Request{0, CCR_STREAM, {"BeginStream", "ServerOut"}, ""}));
    EXPECT_EQ(sent[1], (Request{0, CCR_RECORD, {"", "", "audio/basic"}, ""}));
    ASSERT_EQ(sent[2].items.size(), 4u);
    EXPECT_EQ(sent[2].items[0], "VeskRecognize");
    EXPECT_EQ(sent[2].items[1], "session:com.korvane.vesk.gram-1\r\n\r\nsession:com.korvane.vesk.gram-1");
    EXPECT_NE(sent[2].items[3].find("DTMF-Interdigit-Timeout: 3000\r\n"), std::string::npos) << sent[2].items[3];
    EXPECT_NE(sent[2].items[3].find("No-Input-Timeout: 5000\r\n"), std::string::npos);
    // Nothing plays: the recognizer's timers start after 200 ms.
    ASSERT_TRUE(AdvanceUntil([&] { return Requests(0).size() >= recognizeAt + 4; }));
    EXPECT_EQ(Requests(0)[recognizeAt + 3].items.at(0), "StartRecogTimers");
    Reply(0, CE_RECOGNIZER_RESPONSE,
          "RECOGNITION-COMPLETE 103 COMPLETE MRCP/1.0\r\nCompletion-Cause: 000 success\r\n"
          "Content-Type: application/x-nlsml\r\n\r\n<result><interpretation grammar=\"session:com.korvane.vesk.gram-1\" "
          "confidence=\"90\"><input mode=\"speech\">coffee</input><instance>coffee</instance></interpretation></result>");
    ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }));
    recognizer.join();
    const std::string text = Nlsml(result);
    // The result must begin with the XML declaration: the MRCP lines and headers in front of the
    // result are gone.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?> <result>", 0), 0u) << text;
    EXPECT_NE(text.find("<input mode=\"speech\">coffee</input>"), std::string::npos) << text;
    if (result != nullptr) result->Destroy(&result);
    // The channel relays what the recognizer submitted on its own thread.
    ASSERT_TRUE(WaitRequests(0, recognizeAt + 6));
    const std::vector<Request> after = RequestsFrom(0, recognizeAt + 4);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], (Request{0, CCR_STREAM, {"EndStream", "ServerOut"}, ""}));
    EXPECT_EQ(after[1].code, CCR_STOP_MEDIA);
    EXPECT_EQ(after[1].value, 4);
    EXPECT_TRUE(session->Digits().GetActiveVoiceGrammars().empty()) << "activated again before each recognition";
}

// Two limits with different ends: a load without an answer is given up and the call goes on, while
// a recognition without an answer ends the call.
TEST_F(VxiRecTest, SilentRecognizerEndsTheCallAndAnUnansweredLoadGoesOn) {
    Start(1);
    VxiSession* session = InCall();
    ASSERT_TRUE(AttachRecognizer(0));
    Properties properties;
    FieldProperties(properties);
    VXIrecGrammar* grammar = nullptr;
    std::thread loader([&] {
        Rec(session)->LoadGrammarURI(Rec(session), properties.map, L"application/srgs+xml",
                                     L"http://127.0.0.1/g.grxml", nullptr, &grammar);
    });
    // The clock may move only once the load is waiting; otherwise the time would pass before its
    // limit began to count.
    ASSERT_TRUE(vesk::test::Eventually([&] { return session->Endpoints().CompletionEvent().IsWaiting(); }));
    // 209990 ms are 10 short of the limit and the load still waits; 20 more pass the 210000 and
    // let it go on.
    Advance(209990);
    EXPECT_EQ(grammar, nullptr);
    Advance(20);
    loader.join();
    EXPECT_NE(grammar, nullptr) << "an unanswered load goes on";
    EXPECT_TRUE(WaitLog("load not answered in 210000 ms, going on"));
    Rec(session)->ActivateGrammar(Rec(session), properties.map, grammar);
    VXIrecRecognitionResult* result = nullptr;
    std::atomic<bool> done{false};
    std::thread recognizer([&] {
        Rec(session)->Recognize(Rec(session), properties.map, &result);
        done = true;
    });
    // Recognize has a pause on the process clock on its way to this wait, so the clock is moved
    // while the test looks for it.
    ASSERT_TRUE(AdvanceUntil([&] { return session->Endpoints().CompletionEvent().IsWaiting(); }));
    // One long step that must not yet end the call; what remains is covered in steps of 50 ms
    // until Recognize returns.
    Advance(599800);
    EXPECT_FALSE(session->IsHangup());
    ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }));
    recognizer.join();
    EXPECT_TRUE(session->IsHangup()) << "the session is torn down";
    EXPECT_TRUE(WaitLog("Recognizer failed to asnswer on time."));
    // The interpreter still gets a result to go on with, although the session is already hung up.
    EXPECT_EQ(Said(Nlsml(result)), "nomatch") << "no completion: no match";
    if (result != nullptr) result->Destroy(&result);
}

// A call handler on another host (its service's address is not this
// host's): a wave prompt streams out over a socket it names, and a
// recording streams in over another, ended by the handler closing it.
TEST_F(VxiRecTest, AWaveAndARecordingStreamWithARemoteCallHandler) {
    Start(1);
    VxiSession* session = InCall();
    RemoteService handler;
    handler.m_sName = "front";
    handler.m_sKind = "chanbridge";
    handler.m_sAddress = "192.0.2.10";
    handler.m_Capabilities = {"CallHandler"};
    // Makes this service the one the session answers to; that its address is another host's is
    // what turns both streams below into remote ones.
    session->SetReplyService(handler);
    std::string wave;
    // The bytes count up and start again after 251, so lost, doubled or swapped pieces would show
    // in the comparison. 321 is not a multiple of 160, so the wave also has an uneven end.
    for (int i = 0; i < 321; ++i) wave += static_cast<char>(i % 251);
    std::filesystem::create_directories("prompts");
    vesk::test::WriteFile("prompts/greeting.ulaw", wave);
    // The wave: played out to the call handler's streamer.
    VXIpromptInterface* prompt = session->GetResources()->prompt;
    Properties speak;
    speak.Set(L"server_speak", L"true");
    ASSERT_EQ(prompt->Queue(prompt, L"application/synthesis+ssml", nullptr,
                            L"<speak><audio src=\"local:greeting.ulaw\"/></speak>", speak.map),
              VXIprompt_RESULT_SUCCESS);
    prompt->Play(prompt);
    ASSERT_TRUE(WaitRequests(0, 2));
    EXPECT_EQ(Requests(0)[1], (Request{0, CCR_PLAY, {"RemoteStream"}, ""})) << "no handles for another host";
    EXPECT_TRUE(session->Talk().IsWaveStreaming());
    vesk::test::TcpPeer out;
    ASSERT_NE(out.Port(), 0);
    // Tells the session where the streamer listens, host and port first; the session then connects
    // and the test accepts.
    Event(0, "CE_STREAM_STARTED", {"127.0.0.1", std::to_string(out.Port()), "7"});
    ASSERT_TRUE(out.Accept());
    // Reading to the end returns only when the other side closes, so this line also proves that
    // the session closes the stream after the last byte.
    EXPECT_EQ(out.ReadToEnd(), wave) << "every byte, then the session closes the stream";
    EXPECT_TRUE(WaitLog("Finished streaming out the wave"));
    EXPECT_FALSE(session->Talk().IsWaveStreaming());
    // Ends the prompt before the recording begins.
    Event(0, "CE_PLAY_DONE", {"1", "End of Data"});
    // The recording: streamed in, the last element of the list empty.
    Properties properties;
    properties.Set(L"@rectype", L"audio/basic");
    const size_t first = Requests(0).size();
    VXIrecRecordResult* result = nullptr;
    std::thread recorder([&] { Rec(session)->Record(Rec(session), properties.map, &result); });
    ASSERT_TRUE(WaitRequests(0, first + 1));
    const Request request = Requests(0)[first];
    EXPECT_EQ(request.code, CCR_RECORD);
    EXPECT_EQ(request.items.at(1), "RemoteStream");
    vesk::test::TcpPeer in;
    Event(0, "CE_RECORD_STARTED", {"127.0.0.1", std::to_string(in.Port()), "9"});
    ASSERT_TRUE(in.Accept());
    const std::string caller(1000, 'c');
    in.Send(caller);
    in.ClosePeer();
    // The stop event below must not come before the session has read the stream to its end, or
    // audio still on its way could be missing from the recording.
    ASSERT_TRUE(WaitLog("Closed socket for sess 0"));
    // The audio (in one piece or more), then the empty element flagged
    // last: the recording holds exactly the audio, nothing of the marker.
    EXPECT_GE(session->Talk().GetStreamedInCount(), 2u);
    Event(0, "CE_RECORD_STOPPED", {"not saved", "", ""});
    recorder.join();
    ASSERT_NE(result, nullptr);
    const VXIchar* mime = nullptr;
    const VXIbyte* bytes = nullptr;
    VXIulong size = 0;
    VXIContentValue(result->waveform, &mime, &bytes, &size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), caller);
    // 8 bytes are one millisecond, so 1000 bytes last 125 ms.
    EXPECT_EQ(result->duration, 1000 / 8);
    // Once the recording is handed over, no streamed-in elements are left behind for a later one.
    EXPECT_EQ(session->Talk().GetStreamedInCount(), 0u);
    result->Destroy(&result);
    EXPECT_TRUE(WaitLog("This is remote stream - 'front:192.0.2.10'"));
}

// Records one second of audio three times and ends it in a different way each time. The cut-off of
// 100 ms from the configuration applies to every row, to the audio handed over as well as to the
// file.
TEST_F(VxiRecTest, RecordingEndsByKeyBySilenceAndByMaximumTime) {
    Start(1, "", "CutOffEnd=\"100\"");
    VxiSession* session = InCall();
    struct Row {
        std::vector<std::string> stopped;  // event 23's items; empty: the maximum time runs out
        char termchar;
        bool maxtime;
    };
    // The second item names the key and the third the reason. With "Final Silence" as the reason
    // the "A" is not a key of the caller, so termchar stays 0.
    const Row rows[] = {
        {{"not saved", "#", ""}, '#', false},
        {{"not saved", "A", "Final Silence"}, 0, false},
        {{}, 0, true},
    };
    for (const Row& row : rows) {
        // All rows write the same file name; removing the folder makes sure that the file read
        // below is this row's.
        std::filesystem::remove_all("recordings");
        Properties properties;
        properties.Set(L"@rectype", L"audio/basic")
            .Set(L"@maxtime", L"10s")
            .Set(L"@finalsilence", L"1500ms")
            .Set(L"@dtmfterm", L"true")
            .Set(L"rec_filename", L"../m_$(CN).wav");
        const size_t first = Requests(0).size();
        VXIrecRecordResult* result = nullptr;
        std::thread recorder([&] { Rec(session)->Record(Rec(session), properties.map, &result); });
        ASSERT_TRUE(WaitRequests(0, first + 1));
        const Request request = Requests(0)[first];
        EXPECT_EQ(request.code, CCR_RECORD);
        ASSERT_EQ(request.items.size(), 6u);
        EXPECT_EQ(request.items[1], "LocalStream");
        EXPECT_EQ(request.items[2], "audio/basic");
        // A local recording names the list the audio goes into by its handle, unlike a remote one,
        // whose audio comes over a socket.
        EXPECT_EQ(request.items[3], std::to_string(session->Recording().GetRecorded()->GetListHandle()));
        // The final silence is passed on in milliseconds, without the unit. The maximum time is
        // not in this item; the session watches it itself, as the last row shows.
        EXPECT_EQ(request.items[5], "finalsilence:1500,dtmfterm:true");
        // The layer fills the registered list: one second of audio.
        for (int i = 0; i < 50; ++i) session->Recording().GetRecorded()->Add(ClassPlayElement::New(std::string(160, 'v').data(), 160, false, L"", ""));
        if (row.stopped.empty()) {
            // Just past the 10 s of @maxtime: the session asks for the stop itself, and the
            // recording ends only with the stop event sent below.
            Advance(10010);
            ASSERT_TRUE(WaitRequests(0, first + 2));
            EXPECT_EQ(Requests(0)[first + 1].code, CCR_STOP_MEDIA);
            EXPECT_EQ(Requests(0)[first + 1].value, 4);
            Event(0, "CE_RECORD_STOPPED", {"not saved", "", ""});
        } else {
            Event(0, "CE_RECORD_STOPPED", row.stopped);
        }
        recorder.join();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->termchar, static_cast<VXIchar>(row.termchar));
        EXPECT_EQ(result->maxtime != 0, row.maxtime);
        // 1000 ms were recorded and 100 cut off, which leaves 900.
        EXPECT_EQ(result->duration, 1000 - 100) << "the cut-off end is not handed over";
        const VXIchar* mime = nullptr;
        const VXIbyte* bytes = nullptr;
        VXIulong size = 0;
        VXIContentValue(result->waveform, &mime, &bytes, &size);
        // The same cut in bytes: 8000 less 800. The audio handed over has no header, as its type
        // is audio/basic.
        EXPECT_EQ(size, 7200u);
        EXPECT_EQ(std::wstring(mime), L"audio/basic");
        result->Destroy(&result);
        // The file stays in the recordings folder and is a wave file.
        const std::string file = vesk::test::ReadFile("recordings/_._m_0.wav");
        // The file has the 46 bytes of header that the audio handed over lacks, and the same 7200
        // bytes after the cut.
        ASSERT_EQ(file.size(), 46u + 7200u);
        EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    }
}

}  // namespace
