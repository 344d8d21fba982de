// eater: counts TCP stream bytes and pumps a file to the engine over UDP.
#include "CEaterApp.h"

int main(int argc, char** argv) {
    CEaterApp app(argc, argv);
    return app.Run();
}
