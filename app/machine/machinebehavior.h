#pragma once

// The base of the per-family machine protocols: owns the serial manager, runs the polling loop on a timer in
// the worker thread, keeps and publishes the machine's state and the job progress, and gives the families
// two hooks and a set of slots to override. The facade drives it only through queued connections.

#include "behaviortimeouts.h"
#include "machineconfig.h"
#include "machinestate.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>

class Device;
class QTimer;
class SerialManager;

class MachineBehavior : public QObject {
    Q_OBJECT
public:
    explicit MachineBehavior(Device* device);

    // Link size of the base and the older family: characters granted with each READY (the machine's input
    // buffer holds four). Lines go out whole within one grant, so this is also the longest line it takes.
    static constexpr int kGrantBytes = 64;
    ~MachineBehavior() override;

    // First family hook, run once in start(): the start-up machine check; its result becomes checkResult.
    virtual int checkMachine();
    // Second family hook, run in start() right after the serial manager exists: its transfer parameters.
    virtual void configureSerialManager();

    // The waits of this behavior; set before start().
    void setTimeouts(const BehaviorTimeouts& waits) { timeouts = waits; }

signals:
    void processEnd();
    void sendGCodeFinish();
    void machineStateUpdate(MachineState);
    void processRateUpdate(qreal, qreal);
    void connected();
    void disconnected();
    void captured(QImage);
    void machineConfigLoaded(MachineConfig config);
    void firmwareUpdatedFinished(bool isSuccess);
    // A firmware download's progress: image bytes that have left for the machine, of all it will send.
    void firmwareProgress(qint64 sent, qint64 total);
    // A frame on its way: bytes received of the count the machine announced, at most ten times a second and
    // once when the last byte is in.
    void captureProgress(qint64 received, qint64 total);
    // A job ended before the machine had answered all its lines, with the reason in words.
    void jobFailed(QString reason);

public slots:
    virtual void start();
    virtual void update();
    virtual void executeGCode(QString gcode);
    void executeMaintenance(QString gcode);
    void setPauseMode(bool value);
    virtual void loadMachineConfig();
    virtual void setMachineConfig(MachineConfig config);
    virtual void captureRequest();
    virtual void firmwareUpdate();

protected:
    // One base polling step without stopping or re-arming the timer: a poll, or the reset when the port has
    // closed, then the periodic tasks.
    void pollStep();
    void runPeriodicTasks();
    void progressStep();
    void publishState();
    bool portOpen() const;
    // Bytes a direct exchange read that belong to polling: they reach the serial manager's receive path.
    void handOver(const QByteArray& bytes);

    SerialManager* serialManager = nullptr;
    Device* device = nullptr;
    bool waitingForFinish = false;
    MachineState state;
    QTimer* updateTimer = nullptr;
    QElapsedTimer progressClock;
    QElapsedTimer publishClock;
    BehaviorTimeouts timeouts;
};
