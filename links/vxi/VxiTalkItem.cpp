/*
 * Turns a prompt's text into audio cut into play elements, and holds that audio until the player
 * takes it. LoadAudio picks the name out of the src attribute, fetches it or reads it from the
 * prompts folder, and passes the bytes to MakeWaveData. That asks BlockSize for the element size
 * of the session's coder and lets CutWave do the cutting. The item owns the resulting wave until
 * TakeWaveData hands it over.
 */
#include "VxiTalkItem.h"

#include "ClassChannel.h"
#include "ClassGlobals.h"
#include "ClassPlayElement.h"
#include "TarnUtils.h"
#include "VxiSession.h"
#include "VxiWaveData.h"

namespace {

constexpr int kDefaultBlock = 160;

// Releases the loaded bytes on every way out of LoadAudio, early returns included; a null pointer
// is left alone.
struct TrackedBuffer {
    char* data = nullptr;
    ~TrackedBuffer() {
        if (data != nullptr) TarnUtils::tarn_delete(data, true, __FILE__, __LINE__);
    }
};

// Judges the name as text, without touching the disk: "a/../b" is refused, "a..b" passes. Any
// backslash is refused, so only forward slashes need checking for "..".
bool LeavesFolder(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return true;
    return name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
           (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
}

}  // namespace

VxiTalkItem::VxiTalkItem(VxiSession* session, const std::wstring& text, bool bargeable, int bargeableDelay,
                         int initialDelay, const std::string& headers)
    : TarnCounter("VxiTalkItem"),
      m_pSession(session),
      m_sText(text),
      m_bBargeable(bargeable),
      m_sHeaders(headers),
      m_nInitialDelay(initialDelay),
      m_nBargeableDelay(bargeableDelay) {}

VxiTalkItem::~VxiTalkItem() { delete m_pWaveData; }

std::string VxiTalkItem::GetAsString() { return TarnUtils::w2t(m_sText); }

VxiWaveData* VxiTalkItem::TakeWaveData() {
    // The member is cleared so that the destructor does not delete a wave the caller now owns; a
    // second call returns null.
    VxiWaveData* wave = m_pWaveData;
    m_pWaveData = nullptr;
    return wave;
}

// Names are matched exactly, lower case included; any other name, even an empty one, gets 160.
int VxiTalkItem::BlockSize(const std::string& coder) {
    if (coder == "gsm") return 33;
    if (coder == "g723") return 24;
    if (coder == "g729") return 20;
    return kDefaultBlock;
}

VxiWaveData* VxiTalkItem::CutWave(const char* buffer, int length, int block, int* total) {
    auto* wave = new VxiWaveData();
    int added = 0;
    for (int offset = 0; offset < length; offset += block) {
        // With 400 bytes and a block of 160 the sizes are 160, 160 and 80, and only the third is
        // flagged last. A length of 0 adds no element, so nothing carries the flag.
        const int size = std::min(block, length - offset);
        const bool last = offset + size >= length;
        wave->Add(ClassPlayElement::New(buffer + offset, size, last, L"VXIP I", ""));
        added += size;
    }
    if (total != nullptr) *total = added;
    return wave;
}

void VxiTalkItem::MakeWaveData(const char* buffer, int length) {
    if (m_pWaveData != nullptr) {
        m_pSession->log(15902, "!Wave data already exists\n");
        delete m_pWaveData;
    }
    int total = 0;
    m_pWaveData = CutWave(buffer, length, BlockSize(m_pSession->GetCoderName()), &total);
    m_pSession->log(15902, "~Added %d bytes of data to wave in %d elements\n", total,
                    static_cast<int>(m_pWaveData->GetCount()));
    m_pSession->log(15902, "Added %d bytes total to wave\n", total);
}

int VxiTalkItem::LoadAudio(const std::string& base) {
    const size_t src = m_sText.find(L"src=\"");
    if (src == std::wstring::npos) {
        m_pSession->log(10590, "Talk item '%s' does not contain src element\n", GetAsString().c_str());
        return 1;
    }
    // Skips src=" (5 characters), or 11 when "local:" follows it: src="local:a.ulaw" gives a.ulaw.
    const size_t start = src + (m_sText.find(L"local:") != std::wstring::npos ? 11 : 5);
    const size_t end = start <= m_sText.size() ? m_sText.find(L'"', start) : std::wstring::npos;
    if (end == std::wstring::npos) {
        m_pSession->log(10590, "Talk item '%s', unterminated quote after src\n", GetAsString().c_str());
        return 1;
    }
    const std::wstring name = m_sText.substr(start, end - start);
    TrackedBuffer buffer;
    int length = 0;
    ClassChannel* channel = m_pSession->GetChannel();
    if (name.compare(0, 4, L"http") == 0) {
        const std::string url = TarnUtils::w2t(TarnUtils::GetAbsoluteUri(name, base));
        if (ClassGlobals::m_HttpFetcher == nullptr || channel == nullptr) {
            m_pSession->log(10590, "!Inet option is not configured\n");
            // With no way to fetch, a stock prompt is loaded instead, so the call can still return
            // 0.
            TarnUtils::LoadBuffer(buffer.data, ("prompts" + TarnUtils::sep + "missing-prompt.ulaw").c_str(), length);
        } else {
            channel->GetHttpData(url, buffer.data, length, nullptr, nullptr);
        }
    } else {
        const std::string file = TarnUtils::w2t(name);
        if (LeavesFolder(file)) {
            m_pSession->log(10590, "!Audio name '%s' leaves the prompts folder, refused\n", file.c_str());
            return 3;
        }
        TarnUtils::LoadBuffer(buffer.data, ("prompts" + TarnUtils::sep + file).c_str(), length);
    }
    // Failed fetches and failed reads both end here, told only by a missing buffer or a length
    // that is not positive.
    if (buffer.data == nullptr || length <= 0) return 3;
    MakeWaveData(buffer.data, length);
    return 0;
}
