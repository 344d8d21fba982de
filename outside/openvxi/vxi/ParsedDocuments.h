// Documents parsed before, shared by every interpreter of the process: a
// call that fetched the very bytes an earlier call parsed (the page every
// call of a service runs) gets its own copy of that tree instead of a parse.
// The documents are spread over shards by the hash of their bytes, each
// under its own lock, so calls on different documents never wait for each
// other and a lookup holds its shard only while it finds the tree. The
// shards hold a bounded amount: a full shard starts over.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "XmlTree.h"

namespace vxi {

class ParsedDocuments {
 public:
  static constexpr size_t kShards = 32;
  static constexpr size_t kShardBytes = 256u << 10;    // of documents' bytes, each shard
  static constexpr size_t kLargestDocument = 64u << 10;  // larger ones are parsed every time

  static ParsedDocuments &shared();

  // A copy of the tree parsed from these bytes, or none.
  std::unique_ptr<XmlNode> find(const std::string &bytes);
  // Keeps a copy of the tree parsed from these bytes.
  void keep(const std::string &bytes, const XmlNode &root);
  // Documents' bytes held, over all shards.
  size_t bytesHeld();

 private:
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const XmlNode>> trees;
    size_t bytes = 0;
  };
  Shard &shardOf(const std::string &bytes);

  Shard m_shards[kShards];
};

}  // namespace vxi
