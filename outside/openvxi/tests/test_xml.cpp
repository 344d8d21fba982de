// Parsed documents: a document parsed again comes from the trees kept, as a
// copy of its own, and the trees kept stay within their bound.
#include <gtest/gtest.h>

#include <string>

#include "ParsedDocuments.h"
#include "XmlTree.h"

using namespace vxi;

namespace {

std::string page(const std::string &text) {
  return "<?xml version='1.0'?><vxml version='2.1'><form><block>" + text + "<exit/></block></form></vxml>";
}

std::unique_ptr<XmlNode> parsed(const std::string &bytes) {
  std::unique_ptr<XmlNode> root;
  std::wstring error;
  EXPECT_TRUE(XmlTree::parse(bytes, L"page.vxml", root, error)) << std::string(error.begin(), error.end());
  return root;
}

const XmlNode &block(const XmlNode &root) { return *root.kids.at(0)->kids.at(0); }

}  // namespace

// Each call gets a tree of its own, whole and linked to its parents, and
// another document never answers for this one.
TEST(ParsedDocuments, ADocumentParsedAgainIsACopyOfItsOwn) {
  const std::string bytes = page("first");
  auto one = parsed(bytes);
  auto two = parsed(bytes);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one.get(), two.get());
  ASSERT_EQ(L"first", block(*two).kids.at(0)->text);
  EXPECT_EQ(L"exit", block(*two).kids.at(1)->name);
  EXPECT_EQ(L"2.1", two->get(L"version"));
  EXPECT_EQ(two.get(), two->kids.at(0)->parent);
  EXPECT_EQ(two->kids.at(0).get(), block(*two).parent);
  one->kids.at(0)->kids.at(0)->kids.at(0)->text = L"changed by its call";
  one->attrs[L"version"] = L"9";
  auto three = parsed(bytes);
  EXPECT_EQ(L"first", block(*three).kids.at(0)->text);
  EXPECT_EQ(L"2.1", three->get(L"version"));
  EXPECT_EQ(L"second", block(*parsed(page("second"))).kids.at(0)->text);
  std::unique_ptr<XmlNode> root;
  std::wstring error;
  EXPECT_FALSE(XmlTree::parse(page("<unclosed>"), L"page.vxml", root, error));
  EXPECT_FALSE(XmlTree::parse(page("<unclosed>"), L"page.vxml", root, error));
}

// Pages that differ on every call (a session id in each) never hold more
// than the bound.
TEST(ParsedDocuments, PagesThatDifferEveryCallStayWithinTheBound) {
  ParsedDocuments &kept = ParsedDocuments::shared();
  for (int call = 0; call < 20000; ++call) {
    auto root = parsed(page("call " + std::to_string(call) + std::string(200, ' ')));
    ASSERT_TRUE(root);
  }
  EXPECT_LE(kept.bytesHeld(), ParsedDocuments::kShards * ParsedDocuments::kShardBytes);
  EXPECT_GT(kept.bytesHeld(), 0u);
}
