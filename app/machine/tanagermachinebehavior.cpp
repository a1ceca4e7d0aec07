#include "tanagermachinebehavior.h"

#include "device.h"
#include "linkwait.h"
#include "machinedebug.h"
#include "machinelog.h"
#include "protocol.h"
#include "serialmanager.h"


using Protocol::textOf;

TanagerMachineBehavior::TanagerMachineBehavior(Device* device)
    : MachineBehavior(device)
{
}

void TanagerMachineBehavior::configureSerialManager()
{
    serialManager->setBufferCapacity(kGrantBytes);
    serialManager->setReadSize(256);
}

int TanagerMachineBehavior::checkMachine()
{
    qCDebug(lcMachine) << "TanagerMachineBehavior commuinication check!!";
    LinkWait::readyRead(device, timeouts.checkGreetingMs);
    QByteArray bytes = device->read(256);
    const QString first = textOf(bytes);
    MachineDebug::logRead(QStringLiteral("[") + QString::number(bytes.size()) + QStringLiteral("]") + first);
    // The DS and CO2 machines may take a second status request to answer.
    const int attempts = (first.contains(QLatin1String("DS")) || first.contains(QLatin1String("Co2"))) ? 2 : 1;

    // Status lines left from before are decoded first; a trailing part without a line end is dropped.
    int end;
    while ((end = bytes.indexOf('\n')) >= 0) {
        serialManager->parseStatusLine(textOf(bytes.left(end)));
        bytes.remove(0, end + 1);
    }

    const QByteArray request("?\n");
    do {
        // A guarded write on a failed port returns 0 and closes it; then nothing more is tried.
        const qint64 written = device->write(request.constData());
        LinkWait::bytesWritten(device, timeouts.replyWaitMs);
        if (written != 0 || !device->isOpen())
            break;
    } while (true);
    MachineDebug::logWrite(QStringLiteral("[") + QString::number(request.size()) + QStringLiteral("]?"));

    bool answered = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        LinkWait::readyRead(device, timeouts.checkReplyMs);
        const QByteArray reply = device->read(256);
        const QString text = textOf(reply);
        MachineDebug::logRead(QStringLiteral("[") + QString::number(reply.size()) + QStringLiteral("]") + text);
        if (!reply.isEmpty() && reply.contains('X'))
            answered = true;
        else
            qCDebug(lcMachine).noquote() << "[Connection Check Error] No status reply." << text;
    }
    return answered ? 0 : 1;
}
