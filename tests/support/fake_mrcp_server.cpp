// The fake MRCP server as a program, for load runs: listens on 127.0.0.1
// (the port of the first argument, 0 or none: a free one), prints
// "port <n>", serves until its standard input ends, then prints the
// number of requests it framed. Its session ids carry its process id, so a
// server started again never repeats one.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FakeMrcpServer.h"

int main(int argc, char** argv) {
    const int port = argc > 1 ? atoi(argv[1]) : 0;
    vesk::test::FakeMrcpServer server(static_cast<uint16_t>(port));
    server.SetSessionPrefix("fake" + std::to_string(getpid()) + "-");
    printf("port %u\n", server.Port());
    fflush(stdout);
    char buffer[256];
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    printf("requests %zu malformed %d connections %d\n", server.RequestCount(), server.MalformedCount(),
           server.AcceptedConnections());
    return 0;
}
