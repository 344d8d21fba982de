#include "SipPromptCache.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include "TarnUtils.h"

namespace {

// Prompts kept at most (bytes of audio); past it, prompts no call plays
// any more are dropped, and a prompt that still does not fit is read for
// its caller alone.
constexpr size_t kMaxBytes = 64u << 20;

struct Kept {
    int64_t size;
    int64_t modified;
    SipPromptCache::Prompt prompt;
};

// Taken only when a channel plays a file it did not play last (or that
// changed), not once per call.
std::mutex g_Mutex;
std::unordered_map<std::string, Kept> g_Kept;
size_t g_Bytes = 0;

SipPromptCache::Prompt Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SipPromptCache::Prompt prompt;
    prompt.fileSize = static_cast<long>(file.size());
    int length = static_cast<int>(file.size());
    int format = 0;
    const char* audio = file.empty() ? file.data() : TarnUtils::WaveToUlaw(file.data(), length, format);
    prompt.audio = std::make_shared<const std::vector<char>>(audio, audio + (audio != nullptr ? length : 0));
    return prompt;
}

void DropUnused() {
    for (auto it = g_Kept.begin(); it != g_Kept.end();) {
        if (it->second.prompt.audio.use_count() > 1) {
            ++it;
            continue;
        }
        g_Bytes -= it->second.prompt.audio->size();
        it = g_Kept.erase(it);
    }
}

}  // namespace

bool SipPromptCache::Stat(const std::string& path, int64_t& size, int64_t& modified) {
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<int64_t>(info.st_size);
    modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return true;
}

SipPromptCache::Prompt SipPromptCache::Get(const std::string& path, Memo& memo) {
    int64_t size = 0;
    int64_t modified = 0;
    if (!Stat(path, size, modified)) return {};
    return Get(path, size, modified, memo);
}

SipPromptCache::Prompt SipPromptCache::Get(const std::string& path, int64_t size, int64_t modified, Memo& memo) {
    if (memo.prompt.audio != nullptr && memo.path == path && memo.size == size && memo.modified == modified) {
        return memo.prompt;
    }
    Prompt prompt;
    {
        std::lock_guard<std::mutex> hold(g_Mutex);
        auto found = g_Kept.find(path);
        if (found != g_Kept.end() && found->second.size == size && found->second.modified == modified) {
            prompt = found->second.prompt;
        }
    }
    if (prompt.audio == nullptr) {
        // Read outside the lock; two first readers of one file each read it.
        prompt = Read(path);
        if (prompt.audio == nullptr) return {};
        std::lock_guard<std::mutex> hold(g_Mutex);
        auto found = g_Kept.find(path);
        if (found != g_Kept.end()) {
            g_Bytes -= found->second.prompt.audio->size();
            g_Kept.erase(found);
        }
        if (g_Bytes + prompt.audio->size() > kMaxBytes) DropUnused();
        if (g_Bytes + prompt.audio->size() <= kMaxBytes) {
            g_Kept[path] = Kept{size, modified, prompt};
            g_Bytes += prompt.audio->size();
        }
    }
    memo = Memo{path, size, modified, prompt};
    return prompt;
}

size_t SipPromptCache::Entries() {
    std::lock_guard<std::mutex> hold(g_Mutex);
    return g_Kept.size();
}

void SipPromptCache::Clear() {
    std::lock_guard<std::mutex> hold(g_Mutex);
    g_Kept.clear();
    g_Bytes = 0;
}
