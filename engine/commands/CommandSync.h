// SYNC: a barrier over every channel of every worker. A channel that
// arrives records the command's number and waits; the last running channel
// to arrive releases them all.
#pragma once

#include <string>

#include "CommandABC.h"

class BROX_API CommandSync : public CommandABC {
public:
    explicit CommandSync(const OptionMap& options);

    using CommandABC::GetAsString;
    std::string GetAsString() const override;
    void State(BroxChannel* channel) const override;

    // True when no channel is starting and every running channel waits at
    // a SYNC (the argument is not used). Deadlocks between two SYNC commands
    // are logged.
    static bool CheckChannels(int unused);
    // Releases every waiting channel: its sync number goes back to -1 and
    // event 1 is posted to the channel's own worker. A channel is released
    // at most once per arrival. True when a channel was released.
    static bool ReleaseChannels();
    // CheckChannels and, when it holds, ReleaseChannels under the barrier's
    // mutex in one step; true when the channels were released. Use this
    // wherever a channel leaves or reaches the barrier.
    static bool CheckAndRelease();
    // A channel that leaves its SYNC without being released (its call was
    // ended by a time-out or an error) stops counting as waiting there.
    static void CancelWait(BroxChannel* channel);
};
