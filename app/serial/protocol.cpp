#include "protocol.h"

#include "linkwait.h"

#include <QElapsedTimer>
#include <QSerialPort>

namespace Protocol {

QString textOf(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

bool switchCommandMode(QSerialPort* port, bool on, int waitMs, QByteArray* others)
{
    const char byte = on ? CommandModeOn : CommandModeOff;
    port->QIODevice::write(&byte, 1);
    LinkWait::bytesWritten(port, waitMs);

    // The machine may still owe polling a reply, which then arrives ahead of the acknowledgement: keep
    // reading until the acknowledgement itself comes, within the same wait.
    QElapsedTimer clock;
    clock.start();
    bool acknowledged = false;
    while (!acknowledged && port->isOpen()) {
        const qint64 left = waitMs - clock.elapsed();
        if (port->bytesAvailable() == 0 && (left <= 0 || !LinkWait::readyRead(port, int(left))))
            break;
        QByteArray bytes = port->QIODevice::readAll();
        const int ack = bytes.indexOf(Ack);
        if (ack >= 0) {
            acknowledged = true;
            bytes.remove(ack, 1);
        }
        if (others)
            *others += bytes;
    }
    return acknowledged;
}

}
