/*
 * Reads and discards what a connection sends, adding only its length to the shared total.
 */
#include "Receiver.h"

#include <QTcpSocket>

Receiver::Receiver(QTcpSocket* socket, EaterCounters& counters, QObject* parent)
    : QObject(parent), m_socket(socket), m_counters(counters) {
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &Receiver::ReadAll);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        // Bytes still buffered at the disconnect must be counted before closed lets the owner
        // delete this object.
        ReadAll();
        emit closed(this);
    });
}

void Receiver::ReadAll() {
    char block[1000];
    for (;;) {
        qint64 n = m_socket->read(block, sizeof block);
        if (n <= 0) return;
        m_counters.totalBytes += uint64_t(n);
        if (n < qint64(sizeof block)) return;
    }
}
