// Values: maps keep insertion order, clones are deep, contents share their bytes.
#include <gtest/gtest.h>

#include "VxiText.h"
#include "VXIvalue.h"

using namespace vxi;

namespace {

// Collects the keys in the order the iterator gives them. The first call already delivers a pair,
// so the loop stores before it advances. An empty map gives a null iterator and returns early,
// with nothing to destroy.
std::vector<std::wstring> keysOf(const VXIMap *m) {
  std::vector<std::wstring> keys;
  const VXIchar *k;
  const VXIValue *v;
  VXIMapIterator *it = VXIMapGetFirstProperty(m, &k, &v);
  if (!it) return keys;
  do keys.emplace_back(k);
  while (VXIMapGetNextProperty(it, &k, &v) == VXIvalue_RESULT_SUCCESS);
  VXIMapIteratorDestroy(&it);
  return keys;
}

}  // namespace

// The numbers are written out so that reordering the enum, or inserting a value in the middle,
// fails here.
TEST(Value, TypeNumbersAreFixed) {
  EXPECT_EQ(0, VALUE_INTEGER);
  EXPECT_EQ(1, VALUE_FLOAT);
  EXPECT_EQ(2, VALUE_STRING);
  EXPECT_EQ(3, VALUE_PTR);
  EXPECT_EQ(4, VALUE_MAP);
  EXPECT_EQ(5, VALUE_VECTOR);
  EXPECT_EQ(6, VALUE_CONTENT);
  EXPECT_EQ(7, VALUE_BOOLEAN);
}

TEST(Value, MapKeepsInsertionOrderAndReplacesInPlace) {
  MapHandle m(VXIMapCreate());
  for (const wchar_t *k : {L"zeta", L"alpha", L"mid"}) setString(m.get(), k, k);
  setInt(m.get(), L"alpha", 5);  // replaced, keeps its place
  EXPECT_EQ((std::vector<std::wstring>{L"zeta", L"alpha", L"mid"}), keysOf(m.get()));
  EXPECT_EQ(5, getInt(m.get(), L"alpha", 0));
  EXPECT_EQ(VXIvalue_RESULT_SUCCESS, VXIMapDeleteProperty(m.get(), L"zeta"));
  // The second delete of the same key finds nothing and says so, rather than reporting success
  // again.
  EXPECT_EQ(VXIvalue_RESULT_NOT_FOUND, VXIMapDeleteProperty(m.get(), L"zeta"));
  EXPECT_EQ((std::vector<std::wstring>{L"alpha", L"mid"}), keysOf(m.get()));
  MapHandle empty(VXIMapCreate());
  const VXIchar *k;
  const VXIValue *val;
  EXPECT_EQ(nullptr, VXIMapGetFirstProperty(empty.get(), &k, &val));
  // Refused arguments leave the map as it was and do not leak the value.
  VXIValue *v = asValue(VXIIntegerCreate(1));
  EXPECT_EQ(VXIvalue_RESULT_INVALID_ARGUMENT, VXIMapSetProperty(m.get(), L"", v));
  // After a refusal the value still belongs to the caller, so the test destroys it here.
  VXIValueDestroy(&v);
  EXPECT_EQ(2u, VXIMapNumProperties(m.get()));
}

TEST(Value, CloneIsDeep) {
  MapHandle m(VXIMapCreate());
  VXIMap *inner = VXIMapCreate();
  setString(inner, L"s", L"text");
  VXIMapSetProperty(m.get(), L"inner", asValue(inner));
  VXIVector *vec = VXIVectorCreate();
  VXIVectorAddElement(vec, asValue(VXIFloatCreate(1.5)));
  // Any nonzero input is stored as true: the 7 given here is read back as 1 below.
  VXIVectorAddElement(vec, asValue(VXIBooleanCreate(7)));
  VXIMapSetProperty(m.get(), L"vec", asValue(vec));
  MapHandle copy(VXIMapClone(m.get()));
  // Both changes go through the pointers kept from before the clone. A shallow copy would show
  // "changed" and an integer; a deep one still has "text" and the float.
  setString(inner, L"s", L"changed");
  VXIVectorSetElement(vec, 0, asValue(VXIIntegerCreate(3)));

  auto *ci = reinterpret_cast<const VXIMap *>(VXIMapGetProperty(copy.get(), L"inner"));
  EXPECT_EQ(L"text", getString(ci, L"s"));
  auto *cv = reinterpret_cast<const VXIVector *>(VXIMapGetProperty(copy.get(), L"vec"));
  ASSERT_EQ(2u, VXIVectorLength(cv));
  EXPECT_EQ(VALUE_FLOAT, VXIValueGetType(VXIVectorGetElement(cv, 0)));
  EXPECT_EQ(1, VXIBooleanValue(reinterpret_cast<const VXIBoolean *>(VXIVectorGetElement(cv, 1))));
  // Index 2 is one past the last of the two elements and gives null.
  EXPECT_EQ(nullptr, VXIVectorGetElement(cv, 2));
}

TEST(Value, StringCopiesAndCutsToBuffer) {
  VXIString *s = VXIStringCreate(L"h\u00e9llo");
  VXIchar buf[4];
  // The buffer size counts the terminator: 4 places hold 3 characters and the closing zero. The
  // string itself keeps its length of 5.
  EXPECT_STREQ(L"h\u00e9l", VXIStringValue(s, buf, 4));
  EXPECT_EQ(5u, VXIStringLength(s));
  EXPECT_EQ(0, VXIStringCompareC(s, L"h\u00e9llo"));
  VXIStringDestroy(&s);
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(nullptr, VXIStringCreate(nullptr));
}

namespace {
// Counts calls of the release callback. It is shared by the whole process, so a test sets it to 0
// before use.
int g_freed = 0;
void freeBytes(VXIbyte **b, void *) {
  delete[] *b;
  *b = nullptr;
  ++g_freed;
}
}  // namespace

TEST(Value, ContentBytesLiveUntilTheLastCopy) {
  g_freed = 0;
  auto *bytes = new VXIbyte[3]{1, 2, 3};
  VXIContent *c = VXIContentCreate(L"audio/basic", bytes, 3, freeBytes, nullptr);
  VXIValue *copy = VXIValueClone(asValue(c));
  VXIContentDestroy(&c);
  EXPECT_EQ(0, g_freed);
  const VXIchar *mime;
  const VXIbyte *data;
  VXIulong size;
  ASSERT_EQ(VXIvalue_RESULT_SUCCESS,
            VXIContentValue(reinterpret_cast<VXIContent *>(copy), &mime, &data, &size));
  EXPECT_STREQ(L"audio/basic", mime);
  EXPECT_EQ(3u, size);
  EXPECT_EQ(3, data[2]);
  VXIValueDestroy(&copy);
  // Exactly 1: the bytes are released with the last holder, and only once.
  EXPECT_EQ(1, g_freed);
}

TEST(Value, Utf8RoundTripAndBadBytes) {
  std::wstring w = L"a\u00e9\u20ac\U0001F600";
  // One, two, three and four byte sequences in turn, 10 bytes in all.
  EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", toUtf8(w));
  EXPECT_EQ(w, fromUtf8(toUtf8(w)));
  // C3 needs a continuation byte. The y is not one, so C3 alone is replaced and y survives.
  EXPECT_EQ(std::wstring(L"x\uFFFDy"), fromUtf8("x\xC3y"));
  // A sequence cut short gives one replacement for each of its bytes, here two.
  EXPECT_EQ(std::wstring(L"\uFFFD\uFFFD"), fromUtf8("\xE2\x82"));
}
