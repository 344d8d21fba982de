// Types shared by the channel layer and the platforms, controllers and
// applications that plug into it: event and request numbers, channel data
// items and the callback types.
#pragma once

#include <string>

#include "TarnTypes.h"

#define CLASS_API __attribute__((visibility("default")))

class ClassChannel;
class ClassInstance;
class ClientMessage;
class TarnParameters;

// Channel events (raised with ClassChannel::ProcessEvent, delivered to the
// channel's handler on the channel's own thread).
typedef int ClassEvent;
enum : int {
    CE_RING = 1,                   // call offered (calldata)
    CE_CONNECTED = 2,              // connected (connect_data)
    CE_CALL_ENDED = 4,             // call ended (a status code)
    CE_CALL_GONE = 5,              // call gone
    CE_DIGIT_AVAIL = 6,            // a digit was buffered
    CE_FAILURE = 7,                // a request failed
    CE_ERROR = 9,                  // a platform error
    CE_USER_EVENT = 10,            // after request 22
    CE_TIMER = 11,                 // after request 17
    CE_CHANNEL_READY = 12,         // the instance allows calls
    CE_RECORD_DATA = 14,           // recorded data waits in the record buffer
    CE_TONES_SENT = 15,            // after request 19
    CE_TRANSFER_RESULT = 17,
    CE_PLAY_DONE = 19,             // a streamed play ended
    CE_STREAM_STARTED = 20,
    CE_STREAM_PLAY_DONE = 21,
    CE_STREAM_DATA = 22,
    CE_RECORD_STOPPED = 23,
    CE_RECORD_STARTED = 24,
    CE_STREAM_DONE = 25,
    CE_PLAY_FILE_DONE = 26,        // a file play ended
    CE_PLAY_ENDED = 28,
    CE_VOICE_KILLED = 29,
    CE_RECORD_DONE = 31,           // a file recording ended (its path)
    CE_CALL_PROGRESS = 32,
    CE_CALL_PROGRESS_END = 33,
    CE_RECOGNIZER_RESPONSE = 34,
    CE_SYNTHESIZER_RESPONSE = 35,
    CE_OBJECT_RESPONSE = 36,
    CE_CONFERENCE_RESULT = 37,
    CE_RTP_RESPONSE = 38,
    CE_PLATFORM_MESSAGE = 40,
};

// Client requests (ClassChannel::SubmitClientRequest).
typedef int ClassClientRequest;
enum : int {
    CCR_ANSWER = 1,
    CCR_REJECT = 2,
    CCR_TRANSFER = 3,
    CCR_WAIT_CALL = 4,
    CCR_MAKE_CALL = 5,
    CCR_DROP = 7,
    CCR_HANGUP = 8,
    CCR_PLAY = 10,
    CCR_RECORD = 11,
    CCR_PLAY_ELEMENT = 12,
    CCR_STOP_PLAY = 13,
    CCR_STOP_MEDIA = 14,
    CCR_WAIT_CALL_REMOTE = 15,
    CCR_CLEAR_DIGITS = 16,
    CCR_APP_TIMER = 17,
    CCR_DIAL = 19,
    CCR_USER = 22,
    CCR_RECOGNIZER = 24,
    CCR_SYNTHESIZER = 25,
    CCR_STREAM = 26,
    CCR_OBJECT = 28,
    CCR_RECORD_CONFIRM = 31,
    CCR_EVENT = 32,
    CCR_PLATFORM_PARAMETER = 33,
};

// Items a platform answers through GetChanData.
enum ChanData : int { CD_HOST = 6, CD_PORT = 7, CD_SIMULATED = 8 };

// Channel states.
enum : int { CS_RELEASED = 2, CS_WAITING = 3, CS_OFFERED = 4, CS_IN_CALL = 5 };

// Message types of the examiners.
enum : int { CM_CHANNEL = 1, CM_APPLICATION = 2 };

typedef long (*ClassEventHandlerFn)(ClassEvent event, ClassChannel* channel);
typedef CRV (*MessageExaminerFn)(ClientMessage* message, ClassChannel* channel);
typedef void (*AlarmHandlerFn)(TarnParameters* alarm);
typedef void (*PlatformEventHandlerFn)(ClassInstance* instance, const std::string& text);
// A call is about to take the channel: false when its owner gave the
// channel to something else meanwhile (the call is then not taken).
typedef bool (*RequestChannelHookFn)(ClassChannel* channel);
// Fetched data handed over later (a fetch that was queued).
typedef void (*HttpDataCallback)(char* data, int length, void* user, int call);
// The layer's HTTP fetcher (installed by the library that fetches): CRV_OK
// data delivered at once, CRV_FAILED failed, CRV_PENDING queued (the
// callback follows on the fetcher's thread). Data handed out is a tracked
// buffer the caller frees.
typedef CRV (*HttpFetcherFn)(ClassChannel* channel, const std::string& url, char*& data, int& length,
                             HttpDataCallback callback, void* user, int call);
