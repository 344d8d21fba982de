// The TCP listening socket: every accepted connection becomes a Receiver
// and counts as one open connection until it closes.
#pragma once

#include <QTcpServer>
#include <QString>

#include "EaterCounters.h"

class Listener : public QTcpServer {
    Q_OBJECT
public:
    Listener(EaterCounters& counters, QObject* parent = nullptr);
    // Listens with a backlog of 100; false with the text to show.
    bool Open(int port, QString& error);

private:
    void Accept();

    EaterCounters& m_counters;
};
