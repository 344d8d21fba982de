// eater: counts TCP stream bytes and pumps a file to the engine over UDP.
#include "CEaterApp.h"
#include "ToolCommandLine.h"

namespace {

const char kUsage[] =
    "Usage: eater\n"
    "\n"
    "The stream consumer, supplier and pump: a dialog that counts the bytes of\n"
    "every TCP stream on its listen port and, as a UDP supplier, answers the\n"
    "engine's pump requests with blocks of a file; roles, ports and the file are\n"
    "chosen in the dialog. Needs a display (DISPLAY, or QT_QPA_PLATFORM=offscreen).\n"
    "Exit codes: 0 when closed, 1 when the file cannot be read, 2 for a bad\n"
    "command line.\n";

}  // namespace

int main(int argc, char** argv) {
    // Before Qt: help and a bad command line need no display.
    const tools::ToolCommandLine commandLine(argc, argv, false);
    const int answered = commandLine.Answer("eater", kUsage);
    if (answered >= 0) return answered;
    CEaterApp app(argc, argv);
    return app.Run();
}
