#pragma once

// The camera machine's side of the link: command mode switched with 0x11/0x13 and acknowledged with 0x06,
// identification, and G-code streaming under grants of 256. While command mode is off, each command line
// goes to the direct exchange it belongs to (capture, work offset, the STM and the ESP firmware download),
// one handler each, which also takes the bytes of a download past its command lines.

#include "camerascene.h"
#include "kestrelcapture.h"
#include "kestrelespdownload.h"
#include "kestrelstmdownload.h"
#include "kestrelworkoffset.h"
#include "lasercorrection.h"
#include "machineemulator.h"

#include <QPointF>
#include <memory>
#include <vector>

struct KestrelSettings {
    QString version = QStringLiteral("1.1.0");
    int bytesPerSecond = 92160; // 921600 baud, 8N1
    bool movesTakeTime = true;
    double focalZ = 0.0; // head height at which the camera is in focus
    int eraseMsPerSector = 0; // the firmware downloads' flash erase: STM per announced sector, ESP per 128 KiB
    CameraSceneOptions scene;
    // Where the laser burns against where the head's coordinates say: the head at machine point p burns at
    // laser.burntAt(p) (see simulatedLaser() for one about the work area's centre). The identity burns where
    // the head is.
    LaserCorrection laser;
};

class KestrelEmulator : public MachineEmulator {
public:
    using Settings = KestrelSettings;
    using StmDownload = KestrelStmDownload::Record;
    using EspDownload = KestrelEspDownload::Record;

    explicit KestrelEmulator(const Settings& settings = Settings());
    ~KestrelEmulator() override;

    // Cable pull halfway through the next frame. The other faults are in the record (setFaults).
    void cutMidNextFrame();

    bool commandModeOn() const;
    int capturesServed() const;
    // When each capture request arrived, and when each frame's last byte left, in order.
    std::vector<Clock::time_point> captureRequestTimes() const;
    std::vector<Clock::time_point> captureReplyEndTimes() const;
    QByteArray lastFrame() const; // the JPEG of the last capture
    QPointF offset() const; // the committed work offset
    void setOffset(double x, double y);
    StmDownload stmDownload() const;
    EspDownload espDownload() const;
    // The camera's frame at a given defocus, as the machine would send it now: the head where it is, and
    // what the laser has burnt so far.
    QByteArray frameAt(double defocusMm) const;
    // What the laser has burnt, in machine millimetres, in the order burnt.
    std::vector<BurnSegment> burntSegments() const;

protected:
    void onBytes(const QByteArray& bytes) override;
    bool onControlLine(const QString& line) override;
    void onBurn(const BurnSegment& segment) override;

private:
    KestrelExchange::Machine exchangeMachine();
    void commandLine(const QString& line);
    void acknowledge();

    Settings settings;
    KestrelCapture captureExchange;
    KestrelWorkOffset offsetExchange;
    KestrelStmDownload stmExchange;
    KestrelEspDownload espExchange;
    KestrelExchange* const exchanges[4] = { &captureExchange, &offsetExchange, &stmExchange, &espExchange };
    KestrelExchange* taking = nullptr; // the exchange that takes the host's bytes itself, if one does
    bool commandMode = true;
    QByteArray line;
};
