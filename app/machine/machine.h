#pragma once

// The one object through which the user interface talks to the machine. Lives in the GUI thread, owns port
// discovery, attaches the behavior of the identified machine's family in the worker thread and routes
// requests and results between the threads; keeps the last state and configuration and builds the origin and
// offset G-code.

#include "behaviortimeouts.h"
#include "connectionobserverbehavior.h"
#include "jobplacement.h"
#include "machineconfig.h"
#include "machinefamily.h"
#include "machinestate.h"

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QStringList>
#include <QVersionNumber>

class ConnectionObserver;
class Device;
class MachineBehavior;
class QThread;

class Machine : public QObject {
    Q_OBJECT
public:
    explicit Machine(const DiscoveryTimeouts& timeouts = DiscoveryTimeouts(),
        const BehaviorTimeouts& behaviorTimeouts = BehaviorTimeouts());
    ~Machine() override;

    bool isConnected() const { return family != MachineFamily::None; }
    MachineFamily machineFamily() const { return family; }
    QString firmwareVersion() const { return fwVersionText; }
    QVersionNumber firmwareVersionNumber() const { return fwVersion; }
    MachineState machineState() const { return state; }
    // A program is under way: sent by runProgram() and not yet ended. True from the moment it is sent, before
    // the published state (renewed every 200 ms from the worker thread) shows it.
    bool isRunningProgram() const
    {
        return state.job() == JobState::Program || (isConnected() && state.programsTaken() < programsSent);
    }
    MachineConfig machineConfig() const { return config; }
    QPointF originOffset() const { return QPointF(originOffsetX, originOffsetY); }
    bool isOriginOffsetEnabled() const { return originOffsetEnabled; }

    void setPaused(bool value);
    // The job: the one program that every door shows and runs (the console, the work-area window, the tool),
    // and where it came from ("rect.gcode", "The console's program"). A change emits programChanged().
    void setProgram(const QString& text, const QString& source);
    void setProgram(const QString& text) { setProgram(text, programFrom); }
    void setProgram(const QStringList& lines);
    QString programText() const { return program; }
    QString programSource() const { return programFrom; }
    // Where the job lands on the bed: the program moved and turned (JobPlacement), or as designed (the
    // default). The placement belongs to the job, not to the file; the doors that open a new program set it
    // anew. A change emits programChanged().
    void setPlacement(const JobPlacement& placement);
    JobPlacement placement() const { return jobPlacement; }
    // The job as it goes out: the program without its comments, placed (checked against the travel, and
    // refused while the origin offset is on, which would move it a second time) and with the origin
    // rewriting applied. Empty, with *why saying why in words ("it ..."), when it cannot be sent.
    QString jobText(QString* why) const;
    void setM96Values(int x, int y);
    // Streams the job (jobText()); a program with nothing to send, with a line the attached machine cannot
    // take, or placed where it cannot go, is refused with a warning line and nothing goes to the machine.
    bool runProgram();
    // Why the last runProgram() refused the program, in words ("it has ..."); empty after one that ran.
    QString programRefusal() const { return refusal; }
    // The longest program line, in bytes with its line end, that a family's machine takes; for no machine,
    // the longest that any family takes.
    static int lineLimit(MachineFamily family);
    void runMaintenance(const QString& gcode);
    void runMaintenance(const QStringList& lines);
    void moveToOrigin();
    // Runs the head around the box of the placed job with the laser off, through the maintenance path.
    // Returns why it was refused, with nothing sent (no machine, no program, a job running, a placement
    // with the origin offset on, a corner beyond the travel); empty when sent. box, when given, receives the
    // program's own box that was framed (before it is placed).
    QString frameJob(QRectF* box = nullptr);
    void stop();
    void setOriginOffset(bool enable, double x, double y);

    // Writes and commits the camera machine's work offset, in millimetres, unless the values are not finite
    // or beyond the machine's travel: then nothing is sent and the reason is returned (empty when sent).
    QString setWorkOffset(double x, double y);

    // Moves the head to a point in machine coordinates, in millimetres, with a rapid move (G53 G0) through the
    // maintenance path. Returns why it was refused, with nothing sent: no machine attached, a job running, a
    // value that is not finite or beyond the machine's travel (that of the work offset); empty when sent.
    // Why a move to machine X, Y cannot be sent whatever the machine does (a value not finite or beyond the
    // travel), or empty.
    static QString moveProblem(double x, double y);
    QString moveTo(double x, double y);

    // Requests carried out by the attached behavior in the worker thread: each emits the signal of the same
    // purpose (capture(), loadMachineConfig(), firmwareUpdate()), which is how the behavior receives it; the
    // results come back as captured(), machineConfigDidUpdated() and firmwareUpdateFinished(). Callers use
    // these, not the signals.
    void requestCapture() { emit capture(); }
    void requestMachineConfig() { emit loadMachineConfig(); }
    void requestFirmwareUpdate() { emit firmwareUpdate(); }

    // Firmware image files for the next download in place of the ones in the program's resources (empty: the
    // resource). Kept across attachments.
    void setFirmwareImages(const QString& stmPath, const QString& espPath);

    // The origin rewriting applied to every job and maintenance text (public for the console and the tests).
    QString applyOriginOffset(QString gcode) const;

signals:
    void sendGCode(QString);
    void sendMaintenanceGCode(QString);
    void startProcess(QString);
    void stopProcess();
    void processRateUpdated(qreal, qreal); // process rate, sending rate
    void capture();
    void captured(QImage);
    void setMachineConfig(MachineConfig);
    void loadMachineConfig();
    void machineConfigDidUpdated();
    void firmwareUpdate();
    void firmwareUpdateFinished(bool);
    // A firmware download's progress: image bytes sent of all it sends, at least every 64 KiB.
    void firmwareProgress(qint64 sent, qint64 total);
    // A frame on its way: bytes received of the announced count, at most ten times a second.
    void captureProgress(qint64 received, qint64 total);
    // The job failed: it was ended before the machine had answered all its lines (it stopped the job, failed
    // on it or stopped answering, when a stop was also sent), or the machine flagged lines of it with an error
    // (named in the reason). The reason is in words.
    void jobFailed(QString reason);
    void sendGCodeDidFinished();
    void setPauseMode(bool);
    void machineStateDidUpdated();
    // The job's program, its source or its placement changed (setProgram, setPlacement).
    void programChanged();
    // runProgram() sent a job: text is what went out (jobText()), from the program then in hand.
    void jobStarted(const QString& text);
    void stopProcessBySafetyWarning();
    void execute();
    void connected();
    void disconnected();
    // What discovery last learnt of a port: "not tried", "cannot be opened", "did not identify" or
    // "identified", with the reason (why it cannot be opened, what was found).
    void portStateChanged(QString location, QString state, QString reason);

public slots:
    void sendGCodeFinished();
    void machineStateUpdated(MachineState state);
    void machineConfigUpdated(MachineConfig config);
    void onDeviceConnected(Device* device);
    void onDeviceDisconnected(Device* device);

private slots:
    void onDeviceIdentified(QString machineName, QString firmwareVersion);

private:
    void sendM96Prelude();
    void wireBehavior(bool attach);

    ConnectionObserver* observer = nullptr;
    MachineFamily family = MachineFamily::None;
    QString fwVersionText;
    QVersionNumber fwVersion;
    QString program;
    QString programFrom;
    JobPlacement jobPlacement;
    int programsSent = 0; // to the behavior attached now (see MachineState::programsTaken)
    bool originOffsetEnabled = false;
    double originOffsetX = 0.0;
    double originOffsetY = 0.0;
    QThread* workerThread = nullptr;
    MachineBehavior* behavior = nullptr;
    MachineConfig config { 2 };
    MachineState state;
    int m96X = 0;
    int m96Y = 0;
    // What the last identification found, carried here by a queued signal ahead of the connection report,
    // so that the GUI thread never reads the Device, which belongs to the worker thread.
    QString identifiedName;
    QString identifiedVersion;
    BehaviorTimeouts behaviorTimeouts;
    QString refusal;
    QString stmImagePath;
    QString espImagePath;
};
