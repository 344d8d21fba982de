/*
 * Looks up and stores parsed trees under the exact bytes of their document; find and keep copy
 * trees outside the lock, so a shard is held just for the map work.
 */
#include "ParsedDocuments.h"

#include <functional>
#include <string_view>

namespace vxi {

ParsedDocuments &ParsedDocuments::shared() {
  static ParsedDocuments documents;
  return documents;
}

ParsedDocuments::Shard &ParsedDocuments::shardOf(const std::string &bytes) {
  return m_shards[std::hash<std::string_view>{}(bytes) % kShards];
}

std::unique_ptr<XmlNode> ParsedDocuments::find(const std::string &bytes) {
  if (bytes.size() > kLargestDocument) return nullptr;
  // Shared ownership keeps the tree alive for the clone below, even if keep clears the shard in
  // between.
  std::shared_ptr<const XmlNode> tree;
  {
    Shard &shard = shardOf(bytes);
    std::lock_guard<std::mutex> g(shard.lock);
    auto it = shard.trees.find(bytes);
    if (it == shard.trees.end()) return nullptr;
    tree = it->second;
  }
  return tree->clone();
}

void ParsedDocuments::keep(const std::string &bytes, const XmlNode &root) {
  if (bytes.size() > kLargestDocument) return;
  std::shared_ptr<const XmlNode> tree = root.clone();
  Shard &shard = shardOf(bytes);
  std::lock_guard<std::mutex> g(shard.lock);
  if (shard.trees.count(bytes)) return;
  // With 250 KiB held, a document of 10 KiB would pass 256 KiB: the trees are dropped and the
  // count restarts from this one.
  if (shard.bytes + bytes.size() > kShardBytes) {
    shard.trees.clear();
    shard.bytes = 0;
  }
  shard.trees.emplace(bytes, std::move(tree));
  shard.bytes += bytes.size();
}

size_t ParsedDocuments::bytesHeld() {
  size_t total = 0;
  for (Shard &shard : m_shards) {
    std::lock_guard<std::mutex> g(shard.lock);
    total += shard.bytes;
  }
  return total;
}

}  // namespace vxi
