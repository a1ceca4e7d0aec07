#pragma once

// The port-polling object of discovery, living in the worker thread: scans the catalog's ports, identifies
// a machine of either family on a matching port, reports the open Device, then only checks once a second
// that the port is still open.

#include "portcatalog.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

class Device;
class QTimer;
struct Identification;

struct DiscoveryTimeouts {
    int announceWaitMs = 30000; // a virtual COM port machine announces itself after the port opens
    int identifyWaitMs = 2000; // the camera machine answers "~\n@\n"
    int replyWaitMs = 100; // command-mode acknowledgement and write waits
    int retryFailedPortMs = 1000; // a port that failed identification is tried again after this long
};

class ConnectionObserverBehavior : public QObject {
    Q_OBJECT
public:
    explicit ConnectionObserverBehavior(const DiscoveryTimeouts& timeouts = DiscoveryTimeouts());
    ~ConnectionObserverBehavior() override;

signals:
    void connected(Device*);
    void disconnected(Device*);
    // Emitted just before connected(Device*) with what identification found, so that a receiver in another
    // thread need not read the Device, which belongs to this thread.
    void identified(QString machineName, QString firmwareVersion);

public slots:
    void start();
    void update();
    void onAboutToClose();

private:
    bool closeDevice();
    bool openDevice(const PortEntry& port);
    bool accept(const Identification& id);
    // Ports of one description that may be tried now: a port that failed identification rests a while, so
    // that a foreign device on a matching port is not flooded with handshakes.
    QList<PortEntry> portsToTry(const QString& description);
    bool connectVirtualComPort();
    bool connectUsbSerialPort();
    void applySettings(qint32 baudRate);

    QTimer* pollTimer = nullptr;
    Device* device = nullptr;
    PortEntry portInfo;
    DiscoveryTimeouts timeouts;
    QHash<QString, QElapsedTimer> failedPorts; // by location: since when the port rests
};
