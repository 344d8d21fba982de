// pelk: shows the monitor lines sent to one UDP port.
#include "CPelkApp.h"
#include "ToolCommandLine.h"

namespace {

const char kUsage[] =
    "Usage: pelk [port]\n"
    "\n"
    "The UDP monitor: a window that shows every datagram sent to the port (asked\n"
    "for at start, default 26557) as a line stamped with its sender and time.\n"
    "Needs a display (DISPLAY, or QT_QPA_PLATFORM=offscreen). Exit codes: 0 when\n"
    "closed or the port cannot be listened on, 2 for a bad command line, 155 when\n"
    "the port dialog is cancelled.\n";

}  // namespace

int main(int argc, char** argv) {
    // Before Qt: help and a bad command line need no display.
    const tools::ToolCommandLine commandLine(argc, argv, true);
    const int answered = commandLine.Answer("pelk", kUsage);
    if (answered >= 0) return answered;
    CPelkApp app(argc, argv, commandLine.Port());
    return app.Run();
}
