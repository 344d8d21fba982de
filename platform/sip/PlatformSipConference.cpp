// Audio conferences of SIP calls: the operations of a conference request,
// members joining and leaving, the two-member bridge, the mixer that the
// output streamers drive, announcements and the once-a-second upkeep.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ClassChannel.h"
#include "ClassInstance.h"
#include "ClassPlayElement.h"
#include "PlatformRtp.h"
#include "PlatformSip.h"
#include "SipConference.h"
#include "SipText.h"
#include "TarnGlobals.h"
#include "TarnLog.h"
#include "TarnParameters.h"
#include "TarnUtils.h"
#include "platform/Clock.h"

// Conferences by name; a logically removed one stays here under its name plus "_tbr". Where
// several locks are held together, the order is m_pConfLock, then a conference's m_MembersLock,
// then a member's own lock or inputLock. Taking them the other way round can deadlock.
std::map<std::string, std::shared_ptr<SipConference>> PlatformSip::m_Conferences;
// Recursive because callers such as Conference and ManageConferences hold it while RemoveMember
// calls RemoveConference, which locks it again.
std::recursive_mutex PlatformSip::m_pConfLock;

namespace {

// How many conferences the map holds, written under the map's lock after
// every change: a call's end that took part in none looks at it instead
// of taking that lock of the whole process.
std::atomic<size_t> g_nConferencesKept{0};

// Call it with the map's lock held, after each insert or erase. The release store pairs with the
// acquire load in RemoveFromConference, which skips the lock when it reads zero.
void NoteConferences() { g_nConferencesKept.store(PlatformSip::m_Conferences.size(), std::memory_order_release); }

// Section Conference (and what it needs of Rtp and Sip), read once.
struct ConfSettings {
    bool read = false;
    int volume = 100;
    bool voiceDetect = false;
    // Queue limit in blocks, used both for a bridged partner's play queue and for a member's mixer
    // input. Half of it is what a member must exceed to finish priming.
    size_t discard = 8;
    // In seconds; IsTalking applies it twice, first to the time since talk began and then to the
    // silence.
    long silenceDuration = 3;
    bool record = false;
    size_t block = 160;  // samples per mixed block
    // Divides the conferences among the streamers by a modulo, so it must stay at least 1.
    int streamers = 1;
};
std::mutex g_settingsMutex;
// Holds the defaults above until ReadConferenceSettings fills in the configured values.
ConfSettings g_settings;

using sip_text::Lower;

// Gives null when the platform has no channel or the endpoint is no PlatformRtp, so each caller
// tests the result before using it.
PlatformRtp* Stream(PlatformSip* platform, int endpoint) {
    ClassChannel* channel = platform->GetChannel();
    return channel != nullptr ? dynamic_cast<PlatformRtp*>(channel->GetEndpoint(endpoint)) : nullptr;
}

// The -1 for a platform without a channel ends up in log lines and is not used as an index.
int ChannelNumber(PlatformSip* platform) {
    return platform->GetChannel() != nullptr ? platform->GetChannel()->GetNumber() : -1;
}

// Wall-clock seconds, for conference ages and talk times. lastData is kept in monotonic
// milliseconds instead, so the two must not be compared.
long NowSeconds() { return tarn::plat::Clock::WallSeconds(); }

void Log(PlatformSip* platform, LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Takes the channel's own log when there is one and the global log otherwise, so a null platform
// is allowed. The level is tested before formatting, which keeps the many verbose calls on the
// audio path cheap.
void Log(PlatformSip* platform, LogLevel level, const char* format, ...) {
    ClassChannel* channel = platform != nullptr ? platform->GetChannel() : nullptr;
    TarnLog* log = channel != nullptr ? channel->GetLog() : g_pLog;
    if (log == nullptr || log->GetLevel() < level) return;
    // vsnprintf cuts a longer message at 1199 characters plus the terminator; conference dumps can
    // reach that.
    char text[1200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passed through "%s" so that a percent sign inside a conference name is not read as a format
    // again.
    log->log(level, "%s", text);
}

// The mixed sample as a member hears it: scaled by the volume and kept in
// the 16-bit range before it is coded.
unsigned char Coded(int64_t sample, int volume) {
    // The volume becomes a factor in 128ths: 150 gives 192, so a sample of 1000 becomes 1000 * 192
    // / 128 = 1500, and 100 gives 128, which changes nothing. At 150 a sum of 30000 becomes 45000
    // and is clamped to 32767.
    const int64_t scaled = sample * ((volume * 128) / 100) / 128;
    return TarnUtils::linear2ulaw(static_cast<int>(std::clamp<int64_t>(scaled, -32768, 32767)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

void PlatformSip::ReadConferenceSettings() {
    std::lock_guard<std::mutex> hold(g_settingsMutex);
    // The first caller loads the settings for the whole process. Later calls keep these values
    // until ResetConferenceSettings clears the flag.
    if (g_settings.read) return;
    g_settings.read = true;
    const int volume = atoi(Option("Conference", "Volume").c_str());
    // Values outside 50 to 300 fall back to 100 and are not moved to the nearest limit: 400 gives
    // 100. A missing option reads as 0 and so gives 100 too.
    g_settings.volume = volume < 50 || volume > 300 ? 100 : volume;
    g_settings.voiceDetect = Lower(Option("Conference", "VoiceDetect")) == "true";
    const int discard = atoi(Option("Conference", "Discard").c_str());
    g_settings.discard = discard <= 0 ? 8 : static_cast<size_t>(discard);
    const long silence = atol(Option("Conference", "SilenceDuration").c_str());
    g_settings.silenceDuration = silence <= 0 ? 3 : silence;
    // Compared exactly, unlike VoiceDetect, which is lowercased first: "true" leaves recording
    // off.
    g_settings.record = Option("Conference", "Record") == "True";
    const int block = atoi(Option("Sip", "FileBlockSize").c_str());
    g_settings.block = block <= 0 ? 160 : static_cast<size_t>(block);
    // No streamer means the first one: conferences are always mixed.
    const int streamers = atoi(Option("Rtp", "Streamers").c_str());
    g_settings.streamers = streamers <= 0 ? 1 : streamers;
}

void PlatformSip::ResetConferenceSettings() {
    std::lock_guard<std::mutex> hold(g_settingsMutex);
    // The fresh object has read set to false, so the next ReadConferenceSettings reads the options
    // again.
    g_settings = ConfSettings();
}

int PlatformSip::GetConferenceVolume() { return g_settings.volume; }

// ---------------------------------------------------------------------------
// The conference request

CRV PlatformSip::Conference(TarnParameters* request, bool sendEvent) {
    ReadConferenceSettings();
    const std::vector<std::string> items = request != nullptr ? request->m_Items : std::vector<std::string>();
    // An operation and a conference name are the minimum. A null request counts as an empty one,
    // and both fail here without sending an event.
    if (items.size() < 2) {
        Log(this, LOG_WARNING, "Conferencing request with %d parms\n", static_cast<int>(items.size()));
        return CRV_FAILED;
    }
    const std::string& operation = items[0];
    const std::string& name = items[1];
    // Parameters that were not sent read as empty texts, which JoinConference replaces with its
    // defaults.
    auto item = [&](size_t index) { return index < items.size() ? items[index] : std::string(); };
    Log(this, LOG_INFO, "Conferencing '%s', operation '%s'\n", name.c_str(), operation.c_str());
    std::vector<std::string> result;
    {
        // Held for the whole operation, so looking a conference up and changing it form one step;
        // that is why the calls below pass false for lock. The block ends before the event is
        // sent, so ProcessEvent runs without this lock being held here.
        std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
        if (operation == "create") {
            result.push_back(CreateConference(name));
        } else if (operation == "join") {
            result = JoinConference(name, item(2), item(3), item(4));
        } else if (operation == "get_count") {
            std::shared_ptr<SipConference> conference = GetConference(name, false);
            if (conference == nullptr) {
                Log(this, LOG_WARNING, "Unknown conference '%s' in get_count\n", name.c_str());
                result.push_back("not_found");
            } else {
                std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
                Log(this, LOG_INFO, "Conference size for get_count is %d\n",
                    static_cast<int>(conference->m_Members.size()));
                result.push_back(std::to_string(conference->m_Members.size()));
            }
        } else if (operation == "unjoin") {
            result.push_back(UnjoinConference(name));
        } else if (operation == "destroy") {
            if (GetConference(name, false) == nullptr) {
                Log(this, LOG_WARNING, "Unknown conference '%s' in destroy\n", name.c_str());
                result.push_back("not_found");
            } else {
                // This is the logical removal: the conference turns dormant and ManageConferences
                // deletes it later. It is refused for one that is already dormant, which gives
                // "error".
                result.push_back(RemoveConference(name, false, false) ? "ok" : "error");
                Log(this, LOG_INFO, "Destroyed conference '%s'\n", name.c_str());
            }
        } else {
            // The result stays empty here, yet the event is still sent and the method returns
            // CRV_OK.
            Log(this, LOG_WARNING, "Unknown conferencing operation '%s'\n", operation.c_str());
        }
    }
    if (sendEvent) {
        m_pChannel->ProcessEvent(CE_CONFERENCE_RESULT, &result);
    } else {
        Log(this, LOG_INFO, "Not sending conference event\n");
    }
    return CRV_OK;
}

// A new conference gives "0" and records this platform and its current call number as creator. For
// an existing one the expected size goes up and is returned as text, so a caller can tell the two
// cases apart. The map's lock must be held.
std::string PlatformSip::CreateConference(const std::string& name) {
    std::shared_ptr<SipConference> conference = GetConference(name, false);
    std::string result;
    if (conference == nullptr) {
        conference = std::make_shared<SipConference>(name, this, m_pConf->callNumber.load(), 0);
        // A recording that cannot be opened is only logged; the conference is set up all the same.
        if (g_settings.record && !conference->OpenRecording(m_Dialog.m_sCallId))
            Log(this, LOG_WARNING, "Unable to open conference recording '%s'\n",
                conference->GetRecordingName().c_str());
        // The conference must be in the map before its streamer is chosen, because the map's size
        // picks it: with two streamers the first conference gets 1 % 2 = 1 and the second 2 % 2 =
        // 0. The mixer cannot run in between, as it needs the map's lock.
        const bool added = AddConference(name, conference, false);
        result = added ? "0" : "error";
        // The streamer whose rounds mix it.
        conference->m_nStreamer = static_cast<int>(m_Conferences.size() % static_cast<size_t>(g_settings.streamers));
    } else {
        if (conference->m_bDormant) {
            Log(this, LOG_WARNING, "Attempt to create a conference '%s' which is dormant\n", name.c_str());
            conference->m_bDormant = false;
        }
        ++conference->m_nSize;
        Log(this, LOG_WARNING, "Conference size of '%s' is now set to %d\n", name.c_str(), conference->m_nSize);
        result = std::to_string(conference->m_nSize);
        // A conference whose creator has disengaged is taken over by this call, which then keeps
        // it alive while it is empty.
        if (conference->m_pCreator == nullptr) {
            conference->m_pCreator = this;
            conference->m_nCreatorCall = m_pConf->callNumber.load();
        }
    }
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        // Each name is listed once, however often the call creates it. RemoveFromConference walks
        // this list at the end of the call.
        if (std::find(m_pConf->started.begin(), m_pConf->started.end(), name) == m_pConf->started.end())
            m_pConf->started.push_back(name);
    }
    Log(this, LOG_INFO, "Created conference '%s', result '%s', creator %d, call %d\n", name.c_str(), result.c_str(),
        ChannelNumber(this), static_cast<int>(conference->m_nCreatorCall));
    if (result != "0")
        Log(this, LOG_WARNING, "Created conf '%s', result '%s'\n%s\n", name.c_str(), result.c_str(),
            conference->GetAsString().c_str());
    return result;
}

std::vector<std::string> PlatformSip::JoinConference(const std::string& name, const std::string& mode,
                                                     const std::string& beep, const std::string& prompts) {
    // These four fields are set before the conference is looked up, so they change even when the
    // answer is "not_found". Only the mode "full" makes a member whose ordinary audio is mixed;
    // other modes listen.
    m_pConf->mode = mode.empty() ? "full" : mode;
    m_pConf->fullMember = m_pConf->mode == "full";
    m_pConf->beep = beep.empty() ? "beepall" : beep;
    m_pConf->termPrompts = prompts;
    std::shared_ptr<SipConference> conference = GetConference(name, false);
    if (conference == nullptr) {
        Log(this, LOG_WARNING, "Unknown conference '%s' in join\n", name.c_str());
        return {"not_found"};
    }
    const bool added = AddMember(conference);
    size_t size;
    {
        std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
        size = conference->m_Members.size();
    }
    // First comes "0", or the present size when this platform was already a member; then this
    // object's address as a decimal number, which identifies the member.
    std::vector<std::string> result = {added ? "0" : std::to_string(size),
                                       std::to_string(reinterpret_cast<uintptr_t>(this))};
    // ConferenceDataIn drops audio until this is set, so nothing is queued before AddMember has
    // finished.
    m_pConf->joined = true;
    SetStreamsInConference(true);
    // A first member has nobody to alert. With others present, all of them hear the beep, the
    // newcomer included.
    if (size > 1 && (m_pConf->beep == "beepjoin" || m_pConf->beep == "beepall")) AnnounceBeep(*conference, 1);
    Log(this, LOG_INFO, "Added channel to conference '%s', term prompts '%s', size %d\n", name.c_str(),
        prompts.c_str(), static_cast<int>(size));
    return result;
}

std::string PlatformSip::UnjoinConference(const std::string& name) {
    std::shared_ptr<SipConference> conference = GetConference(name, false);
    if (conference == nullptr) {
        Log(this, LOG_WARNING, "Unknown conference '%s' in unjoin\n", name.c_str());
        return "not_found";
    }
    // A call that has already left gets "error", and the member list stays untouched.
    if (!m_pConf->joined.load()) return "error";
    // The count no longer includes this call. If it reaches 0 the conference may be removed in
    // there, but the shared pointer keeps the object valid for the lines below.
    const int left = RemoveMember(conference);
    m_pConf->joined = false;
    SetStreamsInConference(false);
    if (left > 0 && !m_pConf->termPrompts.empty()) {
        // Keeps the prompts of one leaving call together, so those of another that takes this lock
        // are not played between them.
        std::lock_guard<std::mutex> announcing(conference->m_AnnounceLock);
        size_t start = 0;
        // Walks the comma-separated list: for "a.ulaw,b.ulaw" the first comma is at 6, so the
        // second round starts at 7, finds no further comma and ends. A prompt without data is
        // skipped and the next one still plays.
        while (start <= m_pConf->termPrompts.size()) {
            const size_t comma = m_pConf->termPrompts.find(',', start);
            const std::string prompt =
                m_pConf->termPrompts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            std::vector<char> data;
            LoadFilePromptData(prompt, data, m_pChannel);
            if (!data.empty()) Announce(*conference, data.data(), static_cast<int>(data.size()), nullptr);
            Log(this, LOG_INFO, "Added termination prompt '%s'\n", prompt.c_str());
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    Log(this, LOG_INFO, "Removed channel from conference '%s', term prompts '%s', csize %d\n", name.c_str(),
        m_pConf->termPrompts.c_str(), left);
    return left < 0 ? "error" : "ok";
}

// The flag is kept on the platform and on both of its streams, so all three must change together;
// use this method instead of setting one of them.
void PlatformSip::SetStreamsInConference(bool in) {
    m_bConference = in;
    for (int endpoint : {ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT}) {
        if (PlatformRtp* stream = Stream(this, endpoint)) stream->m_bConference = in;
    }
}

// ---------------------------------------------------------------------------
// The conference map

bool PlatformSip::AddConference(const std::string& name, std::shared_ptr<SipConference> conference, bool lock) {
    // Pass lock as false when the caller already holds m_pConfLock.
    std::unique_lock<std::recursive_mutex> hold(m_pConfLock, std::defer_lock);
    if (lock) hold.lock();
    // emplace leaves an existing entry alone and reports false, so a live conference is not
    // replaced by a new one of the same name.
    const bool added = m_Conferences.emplace(name, std::move(conference)).second;
    NoteConferences();
    return added;
}

// Gives null for an unknown name. The shared pointer keeps the conference usable even if it leaves
// the map afterwards.
std::shared_ptr<SipConference> PlatformSip::GetConference(const std::string& name, bool lock) {
    std::unique_lock<std::recursive_mutex> hold(m_pConfLock, std::defer_lock);
    if (lock) hold.lock();
    auto found = m_Conferences.find(name);
    return found != m_Conferences.end() ? found->second : nullptr;
}

size_t PlatformSip::CountConferences() {
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    return m_Conferences.size();
}

// Removal takes two steps. With actual false an active conference loses its members and turns
// dormant; with actual true a dormant one is erased. Each step refuses a conference in the other
// state and returns false.
bool PlatformSip::RemoveConference(const std::string& name, bool lock, bool actual) {
    std::unique_lock<std::recursive_mutex> hold(m_pConfLock, std::defer_lock);
    if (lock) hold.lock();
    Log(nullptr, lock ? LOG_INFO : LOG_WARNING, "Attempt to remove conference '%s', lock %d, actual %d\n",
        name.c_str(), lock ? 1 : 0, actual ? 1 : 0);
    auto found = m_Conferences.find(name);
    if (found == m_Conferences.end()) {
        Log(nullptr, LOG_WARNING, "Attempt to delete non existing conference '%s'\n", name.c_str());
        return false;
    }
    // A copy, because the entry is erased further down while the conference is still needed.
    std::shared_ptr<SipConference> conference = found->second;
    if (conference->m_bDormant && !actual) {
        Log(nullptr, LOG_WARNING, "Logical removal of dormant conference '%s' ignored\n", name.c_str());
        return false;
    }
    if (!conference->m_bDormant && actual) {
        Log(nullptr, LOG_WARNING, "Removing active conference '%s'\n", name.c_str());
        return false;
    }
    std::string key = name;
    if (!actual) {
        // Logical removal: dormant under a new name until the upkeep
        // deletes it.
        conference->m_bDormant = true;
        // "sales" becomes "sales_tbr", which frees the name: a create that follows finds nothing
        // under "sales" and starts a new conference.
        conference->m_sName = name + "_tbr";
        // Erased by iterator and not by name. RemoveMember passes m_sName itself as the name, and
        // the line above has just changed that text.
        m_Conferences.erase(found);
        // A dormant conference that already sits under this name is replaced and drops out of the
        // map.
        m_Conferences[conference->m_sName] = conference;
        NoteConferences();
        key = conference->m_sName;
    }
    // ManageConferences compares this time with the current second before the final removal.
    conference->m_nDormantTime = NowSeconds();
    std::vector<PlatformSip*> members;
    {
        std::lock_guard<std::recursive_mutex> hold2(conference->m_MembersLock);
        if (actual && !conference->m_Members.empty())
            Log(nullptr, LOG_INFO, "Actual removal of conference '%s' with %d platforms\n", name.c_str(),
                static_cast<int>(conference->m_Members.size()));
        // Empties the list in one step under its lock, so the mixer and incoming audio find no
        // members, while the local copy is used to reset each one.
        members.swap(conference->m_Members);
        for (PlatformSip* member : members) {
            {
                std::lock_guard<std::mutex> own(member->m_pConf->lock);
                // Only a link to this conference is cleared; a member that has since moved to
                // another keeps its new one.
                if (member->m_pConf->conference == conference) member->m_pConf->conference.reset();
            }
            member->m_pConf->joined = false;
            member->SetStreamsInConference(false);
        }
        ClearPeers(members);
    }
    // Done after the members' lock is released. The new name is already set, which is why
    // DisengageCreator also looks for the name without its suffix.
    if (conference->m_pCreator != nullptr) conference->m_pCreator->DisengageCreator(*conference);
    if (actual) {
        m_Conferences.erase(key);
        NoteConferences();
    }
    Log(nullptr, LOG_INFO, "Removed conference '%s'\n", name.c_str());
    return true;
}

void PlatformSip::DisengageCreator(SipConference& conference) {
    if (conference.m_pCreator == nullptr) {
        Log(this, LOG_INFO, "Don't have a creator, don't need to remove\n");
        return;
    }
    if (conference.m_pCreator != this) {
        Log(this, LOG_INFO, "This is not creator, will not remove creator\n");
        return;
    }
    // One platform object serves call after call, so the pointer alone does not prove ownership.
    // The call number tells whether the creating call is still the current one.
    if (conference.m_nCreatorCall != m_pConf->callNumber.load()) {
        Log(this, LOG_INFO, "Different creator call, will not remove\n");
        return;
    }
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        auto& started = m_pConf->started;
        auto found = std::find(started.begin(), started.end(), conference.m_sName);
        // "_tbr" has four characters, so "sales_tbr" is looked up again as "sales", the name under
        // which the creating call listed it.
        if (found == started.end() && conference.m_bDormant && conference.m_sName.size() > 4)
            found = std::find(started.begin(), started.end(),
                              conference.m_sName.substr(0, conference.m_sName.size() - 4));
        if (found != started.end()) {
            Log(this, LOG_INFO, "Removed conf '%s' from list of started\n", found->c_str());
            started.erase(found);
        } else {
            Log(this, LOG_WARNING, "Removing creator, but did not find the conf %s' in the list\n",
                conference.m_sName.c_str());
        }
    }
    conference.m_pCreator = nullptr;
    conference.m_nCreatorCall = 0;
    Log(this, LOG_INFO, "Disengaged creator\n");
}

// ---------------------------------------------------------------------------
// Members

bool PlatformSip::AddMember(std::shared_ptr<SipConference> conference) {
    std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
    if (conference->m_bDormant) Log(this, LOG_WARNING, "Adding to a dormant conference '%s'\n",
                                    conference->m_sName.c_str());
    auto& list = conference->m_Members;
    // A platform is listed at most once. A second join returns false and leaves its queue and
    // priming state alone.
    const bool added = std::find(list.begin(), list.end(), this) == list.end();
    if (!added) {
        Log(this, LOG_WARNING, "Unable to add to conference, already there\n");
    } else {
        list.push_back(this);
        // The mixer passes over this member until enough blocks have arrived, so that it does not
        // run dry at once.
        m_pConf->priming = true;
        // Starts the 2000 ms of the mixer's activity check at the join; an old value would mark
        // the member inactive before its first packet.
        m_pConf->lastData = tarn::plat::Clock::MonoMillis();
        std::lock_guard<std::mutex> own(m_pConf->lock);
        m_pConf->conference = conference;
    }
    // Exactly two members are linked stream to stream. When a third joins, the links must go,
    // because from then on the mixer feeds each output.
    if (list.size() == 2) {
        SetPeers(list);
    } else {
        ClearPeers(list);
        ClearPeers({this});
    }
    Log(this, LOG_INFO, "Adding platform at %p, chan %d to conf '%s', res %s, %d members, sr %d\n",
        static_cast<void*>(this), ChannelNumber(this), conference->m_sName.c_str(), added ? "ok" : "failure",
        static_cast<int>(list.size()), conference->m_nStreamer);
    return added;
}

// Takes this platform out and returns how many members remain. The member list is changed under
// its lock, and only afterwards is an empty conference removed, since that needs the map's lock.
int PlatformSip::RemoveMember(std::shared_ptr<SipConference> conference) {
    int count;
    {
        std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
        if (conference->m_bDormant)
            Log(this, LOG_WARNING, "Removing from a dormant conference '%s'\n", conference->m_sName.c_str());
        auto& list = conference->m_Members;
        auto found = std::find(list.begin(), list.end(), this);
        const bool removed = found != list.end();
        if (removed) list.erase(found);
        // Cleared under the members' lock, where ConferenceDataIn tests it a second time, so a
        // packet already on its way is not queued after the leave.
        m_pConf->joined = false;
        // Sent after the erase, so only those who remain hear it.
        if (removed && (m_pConf->beep == "beepleave" || m_pConf->beep == "beepall") && !list.empty())
            AnnounceBeep(*conference, 2);
        // Going from three members to two switches back from the mixer to the direct link.
        if (list.size() == 2) {
            SetPeers(list);
        } else {
            ClearPeers(list);
        }
        // This platform is no longer in the list, so its own streams are unlinked separately.
        ClearPeers({this});
        if (conference->m_nSize > 0) --conference->m_nSize;
        count = static_cast<int>(list.size());
        Log(this, LOG_INFO, "Removed platform at %p, chan %d from conf '%s', res %s, %d members, sr %d\n",
            static_cast<void*>(this), ChannelNumber(this), conference->m_sName.c_str(), removed ? "ok" : "failure",
            count, conference->m_nStreamer);
    }
    if (count == 0) {
        PlatformSip* creator = conference->m_pCreator;
        // An empty conference is kept while the call that created it goes on, so others can still
        // join. A creator pointer with an old call number does not keep it.
        if (creator != nullptr && conference->m_nCreatorCall == creator->m_pConf->callNumber.load()) {
            Log(this, LOG_INFO, "Empty conference, but creator still on call - keeping\n");
        } else {
            Log(this, LOG_INFO, "Empty conference and no creator - removing\n");
            // The members' lock has been released by now; RemoveConference takes the map's lock
            // first and then that one.
            RemoveConference(conference->m_sName, true, false);
        }
    }
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        if (m_pConf->conference == conference) m_pConf->conference.reset();
    }
    {
        std::lock_guard<std::mutex> input(m_pConf->inputLock);
        // Audio left in the queue would otherwise be mixed into the next conference this platform
        // joins.
        m_pConf->input.clear();
    }
    return count;
}

void PlatformSip::SetPeers(const std::vector<PlatformSip*>& members) {
    // The links cross over: what comes in from one member is paired with the output of the other,
    // in both directions. If one of the four streams is missing, none is linked.
    if (members.size() != 2) return;
    PlatformRtp* inA = Stream(members[0], ClassChannel::CLIENT_IN);
    PlatformRtp* outA = Stream(members[0], ClassChannel::CLIENT_OUT);
    PlatformRtp* inB = Stream(members[1], ClassChannel::CLIENT_IN);
    PlatformRtp* outB = Stream(members[1], ClassChannel::CLIENT_OUT);
    if (inA == nullptr || outA == nullptr || inB == nullptr || outB == nullptr) return;
    inA->SetPeer(outB);
    outB->SetPeer(inA);
    inB->SetPeer(outA);
    outA->SetPeer(inB);
}

void PlatformSip::ClearPeers(const std::vector<PlatformSip*>& members) {
    for (PlatformSip* member : members) {
        for (int endpoint : {ClassChannel::CLIENT_IN, ClassChannel::CLIENT_OUT}) {
            if (PlatformRtp* stream = Stream(member, endpoint)) stream->SetPeer(nullptr);
        }
    }
}

void PlatformSip::RemoveFromConference() {
    // The cheap way out for calls that had nothing to do with conferences. The call's own list and
    // link are still checked, and if either is set the full path below runs.
    if (g_nConferencesKept.load(std::memory_order_acquire) == 0) {
        // No conference anywhere: this call started or joined none (its
        // own thread would have made one), and no member list names it.
        bool none = false;
        {
            std::lock_guard<std::mutex> own(m_pConf->lock);
            none = m_pConf->started.empty() && m_pConf->conference == nullptr;
        }
        if (none) {
            EndConferenceCall();
            return;
        }
    }
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    std::vector<std::string> started;
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        // Works on a copy, because DisengageCreator changes the list under the same lock, which is
        // not recursive.
        started = m_pConf->started;
    }
    int cleared = 0;
    for (const std::string& name : started) {
        std::shared_ptr<SipConference> conference = GetConference(name, false);
        if (conference == nullptr || conference->m_pCreator != this) continue;
        // Must come before RemoveMember. With the current call number still in place, an emptied
        // conference would be kept for a creator who is hanging up.
        conference->m_nCreatorCall = SipConference::kNoCall;
        ++cleared;
    }
    Log(this, LOG_INFO, "Cleared creator of %d conferences\n", cleared);
    std::shared_ptr<SipConference> own;
    {
        std::lock_guard<std::mutex> hold2(m_pConf->lock);
        own = m_pConf->conference;
    }
    if (own != nullptr) {
        RemoveMember(own);
        SetStreamsInConference(false);
    }
    for (const std::string& name : started) {
        std::shared_ptr<SipConference> conference = GetConference(name, false);
        bool empty = true;
        if (conference != nullptr) {
            std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
            empty = conference->m_Members.empty();
        }
        // Names are dropped once their conference is gone, or is empty and not dormant. Those that
        // still have members stay listed.
        if (conference == nullptr || (empty && !conference->m_bDormant)) {
            std::lock_guard<std::mutex> hold2(m_pConf->lock);
            auto& list = m_pConf->started;
            list.erase(std::remove(list.begin(), list.end(), name), list.end());
        }
    }
    std::vector<std::shared_ptr<SipConference>> holding;
    // Searches the member lists themselves, in case one still names this platform without the link
    // above. Matches are collected first, because RemoveMember can rename or erase map entries and
    // so upset the loop.
    for (auto& [name, conference] : m_Conferences) {
        std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
        if (std::find(conference->m_Members.begin(), conference->m_Members.end(), this) != conference->m_Members.end())
            holding.push_back(conference);
    }
    for (const std::shared_ptr<SipConference>& conference : holding) {
        Log(this, LOG_WARNING, "Found chan %d in unlinked conference '%s', removing\n", ChannelNumber(this),
            conference->m_sName.c_str());
        RemoveMember(conference);
    }
    EndConferenceCall();
}

void PlatformSip::EndConferenceCall() {
    m_pConf->joined = false;
    // Puts back the starting silence threshold, since IsTalking only lowers it during a call.
    m_pConf->threshold = 20000;
    m_bConfConnected = false;
    // Makes each creator mark of the ended call out of date: the number stored in a conference no
    // longer matches.
    ++m_pConf->callNumber;
}

// Clears the creator pointers to this platform before and after leaving, so no conference in the
// map still refers to it as creator when this returns.
void PlatformSip::LeaveConferencesForGood() {
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        // Done first so that RemoveMember, called further down, sees no creator and removes the
        // conference if it becomes empty.
        if (m_pConf->conference != nullptr && m_pConf->conference->m_pCreator == this) {
            m_pConf->conference->m_pCreator = nullptr;
            m_pConf->conference->m_nCreatorCall = 0;
        }
    }
    RemoveFromConference();
    // Conferences that live on with other members, and dormant ones, can still name this platform,
    // so the whole map is searched.
    for (auto& [name, conference] : m_Conferences) {
        if (conference->m_pCreator != this) continue;
        conference->m_pCreator = nullptr;
        conference->m_nCreatorCall = 0;
    }
}

// Leaves the joined conference and stops the output first. The list of started conferences and the
// call number stay as they are; RemoveFromConference deals with those.
void PlatformSip::LeaveConferenceAtCallEnd() {
    if (!m_pConf->joined.load()) return;
    if (PlatformRtp* out = Stream(this, ClassChannel::CLIENT_OUT)) out->StopStreaming(false);
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    std::shared_ptr<SipConference> conference;
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        conference = m_pConf->conference;
    }
    if (conference != nullptr) RemoveMember(conference);
    SetStreamsInConference(false);
}

void PlatformSip::LogConferences(TarnLog* log) {
    if (log == nullptr) return;
    // Held for the whole listing, so the entries and the total agree.
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    log->log(LOG_WARNING, "Current conferences\n");
    const long now = NowSeconds();
    for (auto& [name, conference] : m_Conferences) {
        std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
        log->log(LOG_WARNING, "Conference '%s' - %d members, %ld seconds %s, dt %ld\n", name.c_str(),
                 static_cast<int>(conference->m_Members.size()), now - conference->m_nCreated,
                 conference->m_bDormant ? "dormant" : "", conference->m_nDormantTime);
    }
    log->log(LOG_WARNING, "Total %d conferences\n", static_cast<int>(m_Conferences.size()));
}

// Does at most one removal per call and returns true after it, because the removal can invalidate
// the loop. False means that nothing was due, so a caller can repeat it until then.
bool PlatformSip::ManageConferences() {
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    const long now = NowSeconds();
    for (auto& [key, entry] : m_Conferences) {
        // The map may change below: what is used after that is a copy.
        const std::string name = key;
        const std::shared_ptr<SipConference> conference = entry;
        if (conference->m_bDormant) {
            // The test is strict: a conference made dormant in second 100 is deleted once the
            // clock shows 101.
            if (conference->m_nDormantTime < now) {
                RemoveConference(name, false, true);
                return true;
            }
            continue;
        }
        std::vector<PlatformSip*> members;
        {
            std::lock_guard<std::recursive_mutex> list(conference->m_MembersLock);
            // A copy, since RemoveMember changes the list while the members are being checked.
            members = conference->m_Members;
        }
        for (PlatformSip* member : members) {
            // A member without a channel counts as released.
            const int state = member->GetChannel() != nullptr ? member->GetChannel()->GetState() : CS_RELEASED;
            const bool out = state == CS_RELEASED || state == CS_WAITING;
            long& since = member->m_pConf->outOfCallSince;
            if (!out) {
                since = 0;
                continue;
            }
            // The time starts at the first pass that finds the member out of a call, and a pass
            // that finds it in one sets it back to 0.
            if (since == 0) since = now;
            const long outFor = now - since;
            // With since at 1000 the member is removed at 1006, not at 1005. A difference of
            // 100000 seconds or more is not acted on.
            if (outFor > 5 && outFor < 100000) {
                Log(member, LOG_WARNING, "Channel in conf '%s', but not in call, removing, cp %p-%p\n", name.c_str(),
                    static_cast<void*>(member), static_cast<void*>(conference.get()));
                since = 0;
                member->RemoveMember(conference);
                member->SetStreamsInConference(false);
                return true;
            }
        }
        // The 600 seconds count from m_nCreated, not from the moment the last member left. This
        // also ends empty conferences whose creator is still on the call, and it erases them
        // directly, without the dormant step.
        if (members.empty() && now - conference->m_nCreated > 600) {
            Log(nullptr, LOG_WARNING, "Conference '%s' is empty for %d sec, removing\n", name.c_str(),
                static_cast<int>(now - conference->m_nCreated));
            m_Conferences.erase(name);
            NoteConferences();
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Audio in

void PlatformSip::ConferenceDataIn(const char* data, int length) {
    std::shared_ptr<SipConference> conference;
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        conference = m_pConf->conference;
    }
    // A cheap test before the members' lock is taken; it is repeated under the lock because the
    // call can leave in between.
    if (conference == nullptr || !m_pConf->joined.load() || length <= 0) {
        Log(this, LOG_VERBOSE, "Left conference, data of %d bytes ignored\n", length);
        return;
    }
    // Noted before the member count is looked at, so a member also counts as active while it is
    // alone or bridged.
    m_pConf->lastData = tarn::plat::Clock::MonoMillis();
    std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
    if (!m_pConf->joined.load()) {
        Log(this, LOG_INFO, "Left conference now, data ignored\n");
        return;
    }
    const auto& list = conference->m_Members;
    if (list.size() < 2) return;
    // With two members the bytes go straight to the other one's output: no decoding, no volume and
    // no talk detection.
    if (list.size() == 2) {
        PlatformSip* other = list[0] == this ? list[1] : list[0];
        PlatformRtp* out = Stream(other, ClassChannel::CLIENT_OUT);
        if (out == nullptr || !out->IsStreaming()) {
            Log(this, LOG_VERBOSE, "Bridged platform is silent, block discarded\n");
            return;
        }
        const int queued = out->GetPlayQueueSize();
        // Limits the delay of the bridge: at the default of 8, a block is dropped when 9 or more
        // are already waiting.
        if (static_cast<size_t>(queued) > g_settings.discard) {
            Log(this, LOG_VERBOSE, "Long q - %d elements, block discarded\n", queued);
            return;
        }
        ClassPlayElement* element = ClassPlayElement::New(data, length, false, std::wstring(), "");
        Log(this, LOG_VERBOSE, "PE #%lld crossed over to co of chan %d\n", static_cast<long long>(element->GetSerial()),
            ChannelNumber(other));
        out->AddPlayElement(element);
        return;
    }
    SipConfMember::Block block;
    // One u-law byte decodes to one 16-bit sample, so both counts are equal.
    block.samples.resize(static_cast<size_t>(length));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (int i = 0; i < length; ++i) block.samples[static_cast<size_t>(i)] = static_cast<int16_t>(TarnUtils::ulaw2linear(bytes[i]));
    bool talker;
    // Members who joined in another mode than "full" are silent to the mixer, except for the long
    // blocks handled next.
    if (!m_pConf->fullMember) {
        talker = false;
    } else if (g_settings.voiceDetect) {
        talker = IsTalking(block.samples.data(), length);
    } else {
        talker = true;
    }
    if (length > 1000) {
        // An announcement: heard whatever the detection says.
        talker = true;
        block.announcement = true;
        // Fills the talk history, so that the next ordinary blocks still count as speech in
        // IsTalking.
        std::fill(std::begin(m_pConf->history), std::end(m_pConf->history), true);
    }
    // MixRound reads this flag and does not wait for audio from members who are silent.
    m_pConf->talker = talker;
    if (!talker) {
        Log(this, LOG_VERBOSE, "Not talking, rejecting data\n");
        return;
    }
    std::lock_guard<std::mutex> input(m_pConf->inputLock);
    // A full queue drops the new block and keeps the older ones. Blocks over 1024 bytes are queued
    // regardless of the limit.
    if (m_pConf->input.size() < g_settings.discard || length > 1024) {
        m_pConf->input.push_back(std::move(block));
        // At the default of 8 the fifth queued block ends priming, since 5 is more than 8 / 2.
        if (m_pConf->input.size() > g_settings.discard / 2) m_pConf->priming = false;
        Log(this, LOG_VERBOSE, "Added ### block, len %d to conf input, len %d.\n", length,
            static_cast<int>(m_pConf->input.size()));
    } else {
        Log(this, LOG_INFO, "Skipped on conf input, len %d\n", length);
    }
}

// Judges a block by its loudness and by the nine blocks before it, then lets the talking state
// fall only after a stretch of silence. With voice detection on, its answer decides whether a
// block reaches the mixer.
bool PlatformSip::IsTalking(const int16_t* samples, int count) {
    if (count <= 0) return m_pConf->talking;
    SipConfMember& member = *m_pConf;
    int threshold = member.threshold.load();
    int maximum = -32768, minimum = 32767, above = 0;
    long sum = 0;
    for (int i = 0; i < count; ++i) {
        const int sample = samples[i];
        maximum = std::max(maximum, sample);
        minimum = std::min(minimum, sample);
        const int magnitude = std::abs(sample);
        if (magnitude > threshold) ++above;
        sum += magnitude;
    }
    // Loud means that more than half of the samples exceed the threshold, 81 of 160 for example,
    // or that the average magnitude is more than twice the threshold.
    const bool loud = above > count / 2 || sum / count > 2L * threshold;
    // The sum covers the whole block: 160 samples with an average magnitude of 50 give 8000, and
    // 8000 / 4 = 2000 becomes the new threshold in place of 20000. This block was already judged
    // with the old one.
    if (sum / 4 < threshold && maximum - minimum < 5000 && sum / 4 > 500) {
        threshold = static_cast<int>(sum / 4);
        member.threshold = threshold;
        Log(this, LOG_INFO, "Dropped silence threshold to %d\n", threshold);
    }
    int older = 0;
    for (int i = 0; i < 9; ++i) {
        // Shifts the ten entries down by one, which frees the last place for this block; older
        // counts the loud ones among the nine before it.
        member.history[i] = member.history[i + 1];
        if (member.history[i]) ++older;
    }
    member.history[9] = loud;
    // Two loud blocks among the previous nine are enough, which bridges the short gaps between
    // words.
    const bool speech = older > 1 || loud;
    const long now = NowSeconds();
    if (!member.talking && speech) {
        member.talking = true;
        member.talkStart = now;
        member.silenceStart = 0;
    } else if (speech && member.silenceStart != 0) {
        member.silenceStart = 0;
        member.talkStart = now;
    } else if (member.talking && !speech) {
        // Example with 3 seconds: talk starts at 100 and the speech stops at 101. At 103 the
        // silence begins to count, and at 106 talking turns false. Speech in between clears
        // silenceStart and starts the talk time again.
        if (member.talkStart != 0 && now - member.talkStart >= g_settings.silenceDuration) {
            member.talkStart = 0;
            member.silenceStart = now;
        }
        if (member.silenceStart != 0 && now - member.silenceStart >= g_settings.silenceDuration) member.talking = false;
    }
    return member.talking;
}

// ---------------------------------------------------------------------------
// Mixing

void PlatformSip::ConferenceDataOut(int streamer) {
    // Held over all rounds, so no conference can be added or removed while its streamer is mixing.
    std::lock_guard<std::recursive_mutex> hold(m_pConfLock);
    for (auto& [name, conference] : m_Conferences) {
        if (conference->m_nStreamer != streamer) continue;
        int rounds = 0;
        while (MixRound(*conference)) ++rounds;
        // The round that returned false is not counted by the loop, hence the 1 added here.
        if (rounds > 0) Log(nullptr, LOG_VERBOSE, "Conf mixer worked %d times\n", rounds + 1);
    }
}

// Mixes one block for each member and returns true when every participant had at least one more
// full block queued. It first checks that the audio suffices and consumes it only then, so a round
// that gives up leaves the queues as they were.
bool PlatformSip::MixRound(SipConference& conference) {
    std::lock_guard<std::recursive_mutex> members(conference.m_MembersLock);
    const auto& list = conference.m_Members;
    // Two members are bridged by ConferenceDataIn, and one alone has nobody to hear.
    if (list.size() < 3) return false;
    const size_t n = g_settings.block;
    const int64_t nowMs = tarn::plat::Clock::MonoMillis();
    std::vector<PlatformSip*> participants;
    bool more = true;
    for (PlatformSip* member : list) {
        SipConfMember& state = *member->m_pConf;
        const bool active = nowMs - state.lastData.load() <= 2000;
        // exchange returns the former state, so a line is logged only when it changes.
        if (active != state.active.exchange(active))
            Log(member, LOG_INFO, active ? "RTP stream reappeared - back to conference\n" : "No RTP - will be inactive\n");
        const bool connected = member->m_bConfConnected.load();
        // Such members are not waited for and add nothing to the mix. The active ones among them
        // still hear it.
        if (!connected || !state.talker.load() || !active || state.priming.load()) {
            Log(member, LOG_VERBOSE, "Talker %d, active %d, priming %d, vad %d - not checking\n",
                state.talker.load() ? 1 : 0, active ? 1 : 0, state.priming.load() ? 1 : 0,
                g_settings.voiceDetect ? 1 : 0);
            continue;
        }
        size_t queued;
        {
            std::lock_guard<std::mutex> input(state.inputLock);
            queued = state.Queued();
        }
        // Queued samples are two bytes each: 2N bytes is one block.
        if (queued < n) {
            Log(member, LOG_VERBOSE, "Conference mixer: not enough\n");
            return false;
        }
        // One block is there but not two, so this round can run and a further one cannot. With
        // blocks of 160, a queue of 200 samples ends the loop and one of 320 does not.
        if (queued < 2 * n) {
            Log(member, LOG_VERBOSE, "Have at least %d in %d blocks of q %d, need %d\n", static_cast<int>(queued * 2),
                static_cast<int>(queued / n), static_cast<int>(state.input.size()), static_cast<int>(4 * n));
            more = false;
        }
        participants.push_back(member);
    }
    if (participants.empty()) return false;

    conference.m_Mix.assign(n, 0);
    bool announcement = false;
    for (PlatformSip* member : participants) {
        SipConfMember& state = *member->m_pConf;
        state.ownVoice.assign(n, 0);
        std::lock_guard<std::mutex> input(state.inputLock);
        size_t filled = 0;
        // Packets need not match the mixer's block. With n at 160 and packets of 100 samples, the
        // first is used up and 60 are taken from the second, whose used field keeps the place for
        // the next round.
        while (filled < n && !state.input.empty()) {
            SipConfMember::Block& block = state.input.front();
            if (block.announcement) announcement = true;
            const size_t take = std::min(n - filled, block.samples.size() - block.used);
            for (size_t i = 0; i < take; ++i) {
                const int32_t sample = block.samples[block.used + i];
                conference.m_Mix[filled + i] += sample;
                // The member's share is kept apart so that it can be taken out of the sum again
                // below.
                state.ownVoice[filled + i] = sample;
            }
            filled += take;
            block.used += take;
            if (block.used == block.samples.size()) state.input.pop_front();
        }
        if (state.input.empty()) {
            Log(member, LOG_INFO, "No buffer, not mixing, priming\n");
            // The member sits out until its queue has filled past half the limit again, so it does
            // not stutter with single blocks.
            state.priming = true;
        }
    }

    const int volume = g_settings.volume;
    std::vector<unsigned char> full(n);
    // Coded once and shared by all who did not speak in this round.
    for (size_t i = 0; i < n; ++i) full[i] = Coded(conference.m_Mix[i], volume);
    std::vector<unsigned char> own(n);
    for (PlatformSip* member : list) {
        SipConfMember& state = *member->m_pConf;
        const bool participant = std::find(participants.begin(), participants.end(), member) != participants.end();
        const unsigned char* block = full.data();
        // A speaker gets the sum without its own share: voices of 1000, 300 and 200 add up to
        // 1500, and the first speaker hears 500. During an announcement everyone gets the full
        // mix, the sender included.
        if (participant && !announcement) {
            // Mix minus the member's own voice.
            for (size_t i = 0; i < n; ++i)
                own[i] = Coded(static_cast<int64_t>(conference.m_Mix[i]) - state.ownVoice[i], volume);
            block = own.data();
        }
        PlatformRtp* out = Stream(member, ClassChannel::CLIENT_OUT);
        // Members without recent packets get no audio until their stream reappears.
        if (out == nullptr || !state.active.load()) continue;
        const int queued = out->GetPlayQueueSize();
        // Keeps the delay short by dropping the block for a member with five or more elements
        // waiting; announcements are queued regardless.
        if (queued >= 5 && !announcement) {
            Log(member, LOG_INFO, "Not adding mixed buf, len %d\n", queued);
            continue;
        }
        ClassPlayElement* element =
            ClassPlayElement::New(reinterpret_cast<const char*>(block), static_cast<int>(n), false, std::wstring(), "");
        element->SetOrigin("confmix");
        Log(member, LOG_VERBOSE, "Added mixed buffer #%lld, q len %d, ansmnt %d\n",
            static_cast<long long>(element->GetSerial()), queued, announcement ? 1 : 0);
        out->AddPlayElement(element);
    }
    // The recording holds the full mix (100 %).
    std::vector<unsigned char> recorded(n);
    // Coded again at 100, so the configured volume affects what members hear but not the
    // recording.
    for (size_t i = 0; i < n; ++i) recorded[i] = Coded(conference.m_Mix[i], 100);
    conference.WriteRecording(recorded.data(), n);
    return more;
}

// ---------------------------------------------------------------------------
// Digits, queues, announcements

void PlatformSip::BridgeDtmf(unsigned char digit) {
    std::shared_ptr<SipConference> conference;
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        conference = m_pConf->conference;
    }
    if (conference == nullptr) {
        Log(this, LOG_INFO, "Left conference, data ignored\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
    // Digits cross over between two bridged members; in a larger conference they are not passed
    // on.
    if (conference->m_Members.size() != 2) return;
    PlatformSip* other = conference->m_Members[0] == this ? conference->m_Members[1] : conference->m_Members[0];
    if (PlatformRtp* out = Stream(other, ClassChannel::CLIENT_OUT)) out->SendDtmfPacket(digit);
    Log(this, LOG_INFO, "Sent dtmf %d downstram\n", digit);
}

void PlatformSip::ClearQueue(bool record) {
    // With record set, this platform's own play queue is not cleared here, but the loop below
    // still clears it if the platform is a listed member.
    if (!record) {
        if (PlatformRtp* out = Stream(this, ClassChannel::CLIENT_OUT)) out->ClearPlayQueue();
    }
    std::shared_ptr<SipConference> conference;
    {
        std::lock_guard<std::mutex> own(m_pConf->lock);
        conference = m_pConf->conference;
    }
    int cleared = 0;
    // Clears the play queues of all members, not just this one's, unless the channel is already
    // released.
    if (conference != nullptr && m_pChannel->GetState() != CS_RELEASED) {
        std::lock_guard<std::recursive_mutex> members(conference->m_MembersLock);
        for (PlatformSip* member : conference->m_Members) {
            if (PlatformRtp* out = Stream(member, ClassChannel::CLIENT_OUT)) out->ClearPlayQueue();
        }
        cleared = 1;
    }
    Log(this, LOG_INFO, "Cleared %s queue and play queue of %d conferences\n", record ? "record" : "play", cleared);
}

void PlatformSip::AnnounceBeep(SipConference& conference, int beep) {
    std::vector<char> data;
    // The number picks the file: 1 is used when a member joins and 2 when one leaves. If no data
    // is loaded, nothing is announced.
    LoadFilePromptData("prompts/beep" + std::to_string(beep) + ".ulaw", data, m_pChannel);
    if (!data.empty()) Announce(conference, data.data(), static_cast<int>(data.size()), nullptr);
}

void PlatformSip::Announce(SipConference& conference, char* data, int length, PlatformSip* skip) {
    std::lock_guard<std::recursive_mutex> members(conference.m_MembersLock);
    // Limits the total amount queued at once, since each member gets its own copy: 10 members with
    // 100000 bytes are accepted, 101 members with 10000 bytes are not.
    if (conference.m_Members.size() * static_cast<size_t>(length) >= 1000001) {
        Log(nullptr, LOG_INFO, "Large conference - %d parties, skip announcement of %d bytes\n",
            static_cast<int>(conference.m_Members.size()), length);
        return;
    }
    int format = 0;
    int size = length;
    const char* audio = TarnUtils::WaveToUlaw(data, size, format);
    for (PlatformSip* member : conference.m_Members) {
        if (member == skip) {
            Log(member, LOG_VERBOSE, "Announcement: our platform, will skip\n");
            continue;
        }
        PlatformRtp* out = Stream(member, ClassChannel::CLIENT_OUT);
        if (out == nullptr) continue;
        int blocks = 0;
        // Cuts the audio into blocks of 160 bytes with a shorter last one: 400 bytes give 160, 160
        // and 80. They go straight into the play queues, past the mixer, its volume and its queue
        // limit.
        for (int at = 0; at < size; at += 160) {
            ClassPlayElement* element =
                ClassPlayElement::New(audio + at, std::min(160, size - at), false, std::wstring(), "");
            element->SetOrigin("conf announc");
            if (blocks == 0)
                Log(member, LOG_VERBOSE, "Announcement: first #%lld\n", static_cast<long long>(element->GetSerial()));
            out->AddPlayElement(element);
            if (++blocks % 100 == 0) Log(member, LOG_VERBOSE, "Announcement: %d blocks, left %d\n", blocks, size - at);
        }
        // A one-byte element closes the announcement for each member. It is the only one here
        // created with true as third argument.
        ClassPlayElement* last = ClassPlayElement::New(" ", 1, true, std::wstring(), "");
        last->SetOrigin("conf announc last");
        Log(member, LOG_VERBOSE, "Announcement: last element #%lld, total %d\n",
            static_cast<long long>(last->GetSerial()), blocks);
        out->AddPlayElement(last);
    }
}
