/*
 * Gives each accepted connection its own Receiver and keeps the count of open connections in step
 * with it.
 */
#include "Listener.h"

#include <QTcpSocket>
#include <cerrno>

#include "Receiver.h"
#include "UdpSender.h"

Listener::Listener(EaterCounters& counters, QObject* parent) : QTcpServer(parent), m_counters(counters) {
    connect(this, &QTcpServer::newConnection, this, &Listener::Accept);
}

bool Listener::Open(int port, QString& error) {
    setListenBacklogSize(100);
    if (listen(QHostAddress::AnyIPv4, quint16(port))) return true;
    int code = serverError() == QAbstractSocket::AddressInUseError ? EADDRINUSE : int(serverError());
    error = QString::fromStdString(tools::ListenErrorText(port, code));
    return false;
}

void Listener::Accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = nextPendingConnection()) {
        ++m_counters.connections;
        auto* receiver = new Receiver(socket, m_counters, this);
        connect(receiver, &Receiver::closed, this, [this](Receiver* r) {
            --m_counters.connections;
            // The signal comes from the receiver's own handler, so deletion must wait until that
            // has returned.
            r->deleteLater();
        });
    }
}
