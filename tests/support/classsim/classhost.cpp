// classhost: a stand-in for an application of the channel layer, driven by
// command lines. It reads the configuration from class.xml in the working
// folder, makes the channels on the configuration's first instance, starts
// the instance and carries out one command per line of standard input (and,
// with --udp, per datagram on 127.0.0.1:PORT) until "quit".
//
//   classhost <configuration name> <channels> [--udp PORT]
//
// Every channel event is printed as one line on standard output:
//   <channel> <EVENT_NAME> item|item|...
// and a command that cannot be carried out as "error: <reason>". Standard
// output carries nothing else: whatever the libraries print goes to the
// error stream.
//
// Without --udp the end of standard input ends the program as "quit" does;
// with --udp the program goes on serving datagrams until one says "quit".
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClassChannel.h"
#include "ClassEventAbstr.h"
#include "ClassGlobals.h"
#include "ClassHostConsole.h"
#include "ClassInstance.h"
#include "ClassUserCommand.h"
#include "TarnGlobals.h"
#include "TarnParameters.h"

namespace {

// Finish hands kDrainMs to the channels one after another, so the time spent at the end can grow
// with their number; kReadyMs bounds the one wait in Start.
constexpr int kDrainMs = 2000;
constexpr int kReadyMs = 5000;

// ---------------------------------------------------------------------------
// Output: event and error lines, whole and flushed, from any thread.

ClassHostConsole g_Console;

void PrintLine(const std::string& line) { g_Console.PrintLine(line); }

// Event lines begin with a channel number and these with "error:", so a reader can sort the output
// by the first word of each line.
void PrintError(const std::string& reason) { PrintLine("error: " + reason); }

// The first item follows the name after a space, the later ones after a bar: items 1, End of Data
// and -1 on channel 1 give "1 CE_PLAY_FILE_DONE 1|End of Data|-1". Without items the line ends at
// the name. A digit event is printed without its digit, which stays in the channel's buffer.
long OnEvent(ClassEvent event, ClassChannel* channel) {
    std::string line = std::to_string(channel->GetNumber()) + " " + ClassEventAbstr::GetEventName(event);
    const std::vector<std::string>& items = channel->GetEventData();
    for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? " " : "|") + items[i];
    PrintLine(line);
    return 0;
}

// ---------------------------------------------------------------------------
// Commands

bool ParseNumber(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    // The whole text has to be the number: "12x" stops at the x, so at differs from end and the
    // result is false, although value already holds 12. Callers use value only after true.
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

TarnParameters* Bag(const std::vector<std::string>& items) {
    // The layer takes the bag over with the request.
    auto* bag = new TarnParameters("classhost");
    bag->m_Items = items;
    return bag;
}

// Owns the channels and borrows the instance. Execute mostly just submits requests and returns;
// what comes of them is printed later by OnEvent. Call Start first, then Execute until it returns
// false, then Finish.
class Host {
public:
    Host(ClassInstance* instance, std::vector<std::unique_ptr<ClassChannel>> channels)
        : m_pInstance(instance), m_Channels(std::move(channels)) {}

    ~Host() {
        // Channels before the layer's globals go.
        m_Channels.clear();
    }

    void Start() {
        // The handler has to be in place before the instance starts, or the CE_CHANNEL_READY lines
        // would be lost.
        for (auto& channel : m_Channels) channel->RegisterEventHandler(&OnEvent);
        m_pInstance->Start();
        // The channels are ready before the first command.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
        // Looks every 2 ms until the instance is ready or the limit has passed; the steady clock
        // keeps a change of the system time out of the wait.
        while (m_pInstance->GetState() != ClassInstance::IS_READY && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Lets what the channels have queued run.
    void Finish() {
        // Requests are only submitted by the commands, so the last ones may still be queued when
        // "quit" is read.
        for (auto& channel : m_Channels) channel->Drain(kDrainMs);
    }

    // False for "quit".
    bool Execute(const std::string& line) {
        std::vector<std::string> words;
        std::istringstream stream(line);
        // Words are split at white space and quotes mean nothing, so an argument cannot contain a
        // blank.
        for (std::string word; stream >> word;) words.push_back(word);
        // The stream yields no empty words, so the first character of the first word exists. Lines
        // starting with '#' serve as remarks in a script.
        if (words.empty() || words[0][0] == '#') return true;
        const std::string& command = words[0];
        if (command == "quit") return false;
        if (command == "platform") {
            // The line is passed on whole, not as the split words.
            if (ClassUserCommand(line).Execute("") != CRV_OK) PrintError("the layer refused '" + line + "'");
            return true;
        }
        if (command == "sleep") {
            int ms = 0;
            if (words.size() != 2 || !ParseNumber(words[1], ms) || ms < 0) {
                PrintError("usage: sleep <ms>");
            } else {
                // Holds up only the reading of commands; the channels go on and print their events
                // meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            return true;
        }
        auto found = kCommands.find(command);
        if (found == kCommands.end()) {
            PrintError("unknown command '" + command + "'");
            return true;
        }
        const Usage& usage = found->second;
        // The limits count the words after the command, hence the + 1: "call" with 2 and 3 takes
        // three or four words. This check is also what makes words[1] and the indexes in Run
        // valid.
        if (words.size() < usage.least + 1 || words.size() > usage.most + 1) {
            PrintError("usage: " + command + " " + usage.text);
            return true;
        }
        int number = -1;
        // Text that is no number and a number without a channel end in the same error.
        ClassChannel* channel = ParseNumber(words[1], number) ? Channel(number) : nullptr;
        if (channel == nullptr) {
            PrintError("no channel '" + words[1] + "'");
            return true;
        }
        Run(command, *channel, words);
        return true;
    }

private:
    struct Usage {
        size_t least;  // words after the command
        size_t most;
        const char* text;
    };
    static const std::map<std::string, Usage> kCommands;

    ClassChannel* Channel(int number) const {
        for (const auto& channel : m_Channels) {
            if (channel->GetNumber() == number) return channel.get();
        }
        return nullptr;
    }

    // Relies on Execute having found the command in kCommands and counted its words. A new command
    // needs an entry there and a branch here; with the entry alone it would be accepted and do
    // nothing.
    static void Run(const std::string& command, ClassChannel& channel, const std::vector<std::string>& words) {
        const std::string number = words[1];
        if (command == "wait") {
            channel.SubmitClientRequest(CCR_WAIT_CALL, 0);
        } else if (command == "answer") {
            channel.SubmitClientRequest(CCR_ANSWER, 0);
        } else if (command == "call") {
            // The bag has the origin first and the destination second, the reverse of the command
            // line: "call 1 7000 6000" becomes 6000, 7000 and two empty items.
            channel.SubmitClientRequest(CCR_MAKE_CALL, Bag({words.size() > 3 ? words[3] : "", words[2], "", ""}));
        } else if (command == "transfer") {
            channel.SubmitClientRequest(CCR_TRANSFER, Bag({words[2], words[3], ""}));
        } else if (command == "message") {
            channel.SubmitClientRequest(CCR_PLATFORM_PARAMETER,
                                        Bag(std::vector<std::string>(words.begin() + 2, words.end())));
        } else if (command == "hangup") {
            channel.SubmitClientRequest(CCR_HANGUP, 0);
        } else if (command == "play") {
            const std::wstring prompt(words[2].begin(), words[2].end());
            // The prompt travels in the channel's play list and not in the request's bag, so it is
            // added before the play is requested.
            channel.AddPlayElement(nullptr, 0, true, prompt, "c=play+cdb=1");
            channel.SubmitClientRequest(CCR_PLAY, Bag({"StartEmpty"}));
        } else if (command == "dial") {
            channel.SubmitClientRequest(CCR_DIAL, Bag({words[2]}));
        } else if (command == "record") {
            channel.SubmitClientRequest(CCR_RECORD, Bag({words[2], "recordings", "audio/x-dialogic-vox"}));
        } else if (command == "digits") {
            // What the far end does is no request of the channel: this command and the next two
            // are turned into operator words for the simulated platform.
            ClassUserCommand("platform sim digits " + number + " " + words[2]).Execute("");
        } else if (command == "farhangup") {
            ClassUserCommand("platform sim hangup " + number).Execute("");
        } else if (command == "offer") {
            std::string text = "platform sim offer " + number;
            for (size_t i = 2; i < words.size(); ++i) text += " " + words[i];
            ClassUserCommand(text).Execute("");
        }
    }

    // Belongs to the ClassGlobals made in main, which therefore has to outlive the Host.
    ClassInstance* m_pInstance;
    std::vector<std::unique_ptr<ClassChannel>> m_Channels;
};

// The counts include the channel number. An offer with more call data than fits here can be typed
// as a "platform sim offer" line, whose words are not counted.
const std::map<std::string, Host::Usage> Host::kCommands = {
    {"wait", {1, 1, "<channel>"}},
    {"answer", {1, 1, "<channel>"}},
    {"call", {2, 3, "<channel> <destination> [origin]"}},
    {"hangup", {1, 1, "<channel>"}},
    {"transfer", {3, 3, "<channel> <kind> <target>"}},
    {"message", {2, 6, "<channel> <name> [values]"}},
    {"play", {2, 2, "<channel> <prompt>"}},
    {"dial", {2, 2, "<channel> <digits>"}},
    {"record", {2, 2, "<channel> <name>"}},
    {"digits", {2, 2, "<channel> <digits>"}},
    {"farhangup", {1, 1, "<channel>"}},
    {"offer", {1, 3, "<channel> [ani] [dnis]"}},
};

// Code 2 stands for a wrong command line; a failure to set up ends with 1.
int Usage() {
    fprintf(stderr, "usage: classhost <configuration name> <channels> [--udp PORT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return Usage();
    const std::string configName = argv[1];
    int channels = 0;
    int port = 0;
    if (!ParseNumber(argv[2], channels) || channels < 1) return Usage();
    // Port 0 is refused because 0 stands for "no --udp" further down.
    if (argc == 5 && (std::string(argv[3]) != "--udp" || !ParseNumber(argv[4], port) || port < 1 || port > 65535)) {
        return Usage();
    }
    // Has to come before the libraries are set up, so that nothing they print reaches the event
    // output.
    if (!g_Console.SeparateOutput()) {
        perror("classhost: standard output");
        return 1;
    }

    if (port != 0) {
        // Done before the layer is set up, so a port that cannot be had ends the program before
        // any channel is made.
        if (!g_Console.ListenUdp(port)) {
            fprintf(stderr, "classhost: cannot receive on 127.0.0.1:%d - %s\n", port, strerror(errno));
            return 1;
        }
    }

    TarnGlobals::InitStatic();
    ClassGlobals::InitStatic();
    bool ok = false;
    auto globals = std::make_unique<ClassGlobals>(configName, ok);
    // A configuration that can be read but has no instance ends the program too, as there is
    // nothing to make channels on.
    if (!ok || globals->GetFirstInstance() == nullptr) {
        fprintf(stderr, "classhost: cannot read configuration '%s' from class.xml\n", configName.c_str());
        return 1;
    }
    ClassInstance* instance = globals->GetFirstInstance();
    std::vector<std::unique_ptr<ClassChannel>> made;
    for (int i = 0; i < channels; ++i) {
        // The vector takes the channel over. The numbers run from 0 to channels - 1 and are the
        // ones typed in commands.
        made.emplace_back(instance->AddChannel(i));
        if (!made.back()) {
            fprintf(stderr, "classhost: cannot make channel %d of instance '%s' (see the logs)\n", i,
                    instance->GetName().c_str());
            made.clear();
            return 1;
        }
    }

    {
        // The inner block makes the Host, and the channels with it, go before the globals are
        // released below.
        Host host(instance, std::move(made));
        host.Start();
        // The loop ends on "quit" or when the console has no further command; either way Finish
        // runs.
        for (std::string command; g_Console.Next(command);) {
            if (!host.Execute(command)) break;
        }
        host.Finish();
    }
    globals.reset();
    return 0;
}
