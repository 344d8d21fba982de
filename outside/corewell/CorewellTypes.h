// Shared by the manager library and its clients.
#pragma once

#define COREWELL_API __attribute__((visibility("default")))

class ClientInterface;
class Manager;
class ManagerMsg;
class ManagerProcess;
class VeskSession;

// Client states.
enum : int { CLIENT_UP = 2, CLIENT_STARTING = 4, CLIENT_SHUTTING_DOWN = 5 };
// Service states.
enum : int { SERVICE_UP = 2, SERVICE_DOWN = 4 };
// Message types.
enum : int {
    MM_CHANNEL_EVENT = 2,
    MM_REQUEST = 4,
    MM_REPLY = 5,
    MM_NEW_TRANSACTION = 6,
    MM_REFUSED = 7,
    MM_END_TRANSACTION = 9,
};
