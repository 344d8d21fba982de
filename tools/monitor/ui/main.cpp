// pelk: shows the monitor lines sent to one UDP port.
#include "CPelkApp.h"

int main(int argc, char** argv) {
    CPelkApp app(argc, argv);
    return app.Run();
}
