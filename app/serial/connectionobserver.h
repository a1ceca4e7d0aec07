#pragma once

// Port discovery: owns the worker thread in which the polling object scans the ports, and forwards its
// reports of an identified, open machine port and of its loss.

#include "connectionobserverbehavior.h"

#include <QObject>

class Device;
class QThread;

class ConnectionObserver : public QObject {
    Q_OBJECT
public:
    explicit ConnectionObserver(const DiscoveryTimeouts& timeouts = DiscoveryTimeouts());
    ~ConnectionObserver() override;

    QThread* workerThread() const { return thread; }

signals:
    void connected(Device*);
    void disconnected(Device*);
    void identified(QString machineName, QString firmwareVersion);
    // What discovery last learnt of a port (see ConnectionObserverBehavior::portStateChanged).
    void portStateChanged(QString location, QString state, QString reason);

private:
    QThread* thread = nullptr;
    ConnectionObserverBehavior* behavior = nullptr;
};
