// libFuzzer target: the VoiceXML document reader on a document as a web
// server would send it. A document is read or refused, never more than
// 200 levels deep.
#include <cstddef>
#include <cstdint>
#include <string>

#include "XmlTree.h"

namespace {

int Depth(const vxi::XmlNode& node) {
    int deepest = 0;
    for (const auto& kid : node.kids) deepest = std::max(deepest, Depth(*kid));
    return deepest + (node.isText() ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<vxi::XmlNode> root;
    std::wstring error;
    if (vxi::XmlTree::parse(std::string(reinterpret_cast<const char*>(data), size), L"fuzz", root, error)) {
        if (root == nullptr || Depth(*root) > 200) __builtin_trap();
        root->allText();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
