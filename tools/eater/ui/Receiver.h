// One accepted TCP connection: counts every byte that arrives.
#pragma once

#include <QObject>

#include "EaterCounters.h"

class QTcpSocket;

class Receiver : public QObject {
    Q_OBJECT
public:
    Receiver(QTcpSocket* socket, EaterCounters& counters, QObject* parent = nullptr);

signals:
    void closed(Receiver* self);

private:
    void ReadAll();

    QTcpSocket* m_socket;
    EaterCounters& m_counters;
};
