/*
 * Asks the primary application to connect time slots as the options describe. State raises the
 * continuing event itself only when Route refuses; after an accepted route it returns without one.
 */
#include "CommandRoute.h"

#include "AppBaseABC.h"
#include "BroxChannel.h"
#include "CommandHelpers.h"

CommandRoute::CommandRoute(const OptionMap& options) : CommandABC(options) {}

std::string CommandRoute::GetAsString() const { return "Route command: " + CommandABC::GetAsString(); }

void CommandRoute::State(BroxChannel* channel) const {
    if (!PrepareState(channel)) {
        return;
    }
    AppBaseABC* app = channel->GetPrimary();
    if (app == nullptr) {
        return;
    }
    const std::string listener = GetValue("Listener", channel, true);
    const std::string listenTo = GetValue("ListenTo", channel, true);
    const std::string listenerType = GetValue("ListenerType", channel, true);
    const std::string listenToType = GetValue("ListenToType", channel, true);
    const std::string listenMode = GetValue("ListenMode", channel, true);
    const std::string timeSlot = GetValue("TimeSlot", channel, true);
    // Route takes the mode before the two types, unlike the order in which they are read above;
    // all six are strings, so the compiler would not notice a swap.
    if (!app->Route(listener, listenTo, listenMode, listenerType, listenToType, timeSlot)) {
        Event(EventAbstr::E_ARTIFICIAL, channel, "");
    }
}
