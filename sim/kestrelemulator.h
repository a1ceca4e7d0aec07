#pragma once

// The camera machine's side of the link: command mode switched with 0x11/0x13 and acknowledged with 0x06,
// identification, camera capture of a synthetic work-area scene blurred by the head's distance from the
// focal plane, the work offset, both firmware downloads (every field checked and recorded), and G-code
// streaming under grants of 256.

#include "camerascene.h"
#include "machineemulator.h"

#include <QList>
#include <QMap>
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
};

class KestrelEmulator : public MachineEmulator {
public:
    using Settings = KestrelSettings;

    struct StmDownload {
        int announcedSectors = -1;
        int announcedBlocks = -1;
        QString announcedVersion;
        QList<int> sectors;
        QList<qint64> addresses;
        QList<QByteArray> blocks;
        bool dataAccepted = false;
        bool finished = false;
        QStringList errors;
        QByteArray flash; // 1 MiB from 0x08000000 once the blocks are accepted: erased bytes are 0xFF
    };

    struct EspDownload {
        int announcedLength = -1;
        QByteArray data;
        bool dataAccepted = false;
        bool finished = false;
        bool closed = false;
    };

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
    // The camera's frame at a given defocus, as the machine would send it.
    QByteArray frameAt(double defocusMm) const;

protected:
    void onBytes(const QByteArray& bytes) override;
    bool onControlLine(const QString& line) override;

private:
    enum class Phase { Lines, StmSectors, StmHeader, StmData, EspData };

    void directCommand(const QString& line);
    void capture();
    void acknowledge();
    // The reply of a step: ok when accepted, "NG" when not or when the step is refused, nothing when the step
    // is silenced; after delayMs.
    void replyLine(const QString& step, const QByteArray& ok, bool accepted = true, int delayMs = 0);
    bool refused(const QString& step) const { return faults_.refusals.contains(step); }
    void finishStmBlocks();
    void finishEspData();
    QByteArray jpegAt(double defocusMm) const;

    Settings settings;
    std::unique_ptr<CameraScene> scene;
    bool commandMode = true;
    Phase phase = Phase::Lines;
    QByteArray line;
    int remaining = 0; // sector lines or data bytes still expected in the current phase
    bool cutMidFrame = false;
    int captures = 0;
    std::vector<Clock::time_point> captureTimes;
    std::vector<Clock::time_point> captureEnds;
    QByteArray frame;
    double offsetX = 0, offsetY = 0, pendingX = 0, pendingY = 0;
    StmDownload stm;
    EspDownload esp;
    mutable double cachedDefocus = -1e9;
    mutable QByteArray cachedJpeg;
};
