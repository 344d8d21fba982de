// Lines of a log that wait in memory for the process's log writer
// (TarnLogWriter): whoever enrols a block promises that WriteDueBlock
// appends what waits to its file, under the block's own lock.
#pragma once

#include "TarnTypes.h"

class TARN_API TarnLogBlock {
public:
    virtual ~TarnLogBlock() = default;
    // Appends the lines that wait (none may be left: the block's owner
    // wrote them meanwhile) and takes the block out of the writer's hands.
    virtual void WriteDueBlock() = 0;
    // The process is being aborted: appends what waits with nothing but
    // write(2), and only when no thread holds the block's lock (a signal
    // handler runs this).
    virtual void WriteInSignal() {}
};
