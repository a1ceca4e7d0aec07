#pragma once

// The port-polling object of discovery, living in the worker thread: scans the catalog's ports, identifies
// a machine of either family on a matching port, reports the open Device, then only checks once a second
// that the port is still open. It keeps what it last learnt of each port (could not open it, and why; no
// machine answered; identified) and tells each change once, in the log and by portStateChanged.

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
    int retryFailedPortMs = 1000; // a port that failed to open or to identify is tried again after this long
    // Before the camera machine's handshake, what the port is still sending (the rest of a frame that a
    // host which went away had asked for) is read and dropped until the port has been quiet this long...
    int drainQuietMs = 150;
    // ...for at most this long: a frame of the camera's work area (about 540 KB) takes 5.8 s at 921600 baud
    // (92160 bytes/s); this leaves room for one of 730 KB.
    int drainLimitMs = 8000;
};

// What discovery knows of one port, by location.
enum class PortState {
    NotTried, // not tried yet, gone while being opened, or no longer listed
    CannotOpen, // the port exists but could not be opened; the reason says why
    NotIdentified, // opened, but no machine of the family identified itself on it
    Identified, // a machine is on it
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
    // A port's state changed: state is "not tried", "cannot be opened", "did not identify" or "identified";
    // reason says why it cannot be opened or what was found.
    void portStateChanged(QString location, QString state, QString reason);

public slots:
    void start();
    void update();
    void onAboutToClose();

private:
    bool closeDevice();
    bool openDevice(const PortEntry& port);
    bool accept(const Identification& id, const QString& failure);
    bool openFailed(const PortEntry& entry);
    // Ports of one description that may be tried now: a port that failed to open or to identify rests a
    // while, so that a foreign device on a matching port is not flooded with handshakes and a port that
    // cannot be opened is not hammered (nor the log flooded) every few milliseconds.
    QList<PortEntry> portsToTry(const QString& description);
    void setPortState(const QString& location, PortState state, const QString& reason);
    bool connectVirtualComPort();
    bool connectUsbSerialPort();
    QByteArray readIdentificationLine();
    void applySettings(qint32 baudRate);

    QTimer* pollTimer = nullptr;
    Device* device = nullptr;
    PortEntry portInfo;
    DiscoveryTimeouts timeouts;
    struct PortRecord {
        PortState state = PortState::NotTried;
        QString reason;
        QElapsedTimer resting; // valid while the port rests after a failure: since when
    };
    QHash<QString, PortRecord> ports; // by location
};

QString portStateText(PortState state);
