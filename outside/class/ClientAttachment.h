// What a receiver read of a message's text already, handed on with the
// message to the channel's platform. Each platform derives its own kind
// and asks for it by type (dynamic_pointer_cast): a message that carries
// another kind, or none, is read from its text.
#pragma once

#include "ClassTypes.h"

class CLASS_API ClientAttachment {
public:
    virtual ~ClientAttachment() = default;

protected:
    ClientAttachment() = default;
    ClientAttachment(const ClientAttachment&) = default;
    ClientAttachment& operator=(const ClientAttachment&) = default;
};
