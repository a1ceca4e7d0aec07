#pragma once

// The behavior of the camera machine: status polling sleeps while command mode is off, every G-code job ends
// with a "G30" line, and the start-up check compares the firmware's major.minor with 1.1. Capture, the work
// offset and the firmware download each run on a direct exchange (DirectExchange), which brackets them with
// the command-mode switch and hands whatever belongs to polling to the serial manager; the slots here are
// thin calls to those units.

#include "directexchange.h"
#include "machinebehavior.h"

class FirmwareData;
class FirmwareDownload;
class KestrelESPFirmware;
class KestrelSTMFirmware;

class KestrelMachineBehavior : public MachineBehavior {
    Q_OBJECT
public:
    explicit KestrelMachineBehavior(Device* device);

    // The camera machine's link: grants of 256 characters (its input buffer holds four). Lines go out whole
    // within one grant, so this is also the longest line it takes.
    static constexpr int kGrantBytes = 256;

    int checkMachine() override;
    void configureSerialManager() override;

public slots:
    void start() override;
    void update() override;
    void executeGCode(QString gcode) override;
    void captureRequest() override;
    void loadMachineConfig() override;
    void setMachineConfig(MachineConfig config) override;
    void firmwareUpdate() override;
    // Image files used in place of the ones carried in the program's resources; empty: the resource.
    void setFirmwareImages(QString stmPath, QString espPath);

public:
    bool updateStmFirmware();
    bool updateEspFirmware();
    static QString stmFirmwarePath();
    static QString espFirmwarePath();

protected:
    // The mode switch; a direct exchange calls it at its start and its end. The reply readers are the
    // exchange's (DirectExchange::readLine and readField).
    void setCommandMode(bool on);

private:
    // What a direct exchange needs of this behavior: the port, the waits, the mode switch, polling's path.
    ExchangeLink exchangeLink();
    // The image files of the next download, loaded and checked; false, with the failure logged, when
    // either cannot be used.
    bool loadImage(FirmwareData& image, const QString& path, const char* notFound);
    bool loadStmImage(KestrelSTMFirmware& image);
    bool loadEspImage(KestrelESPFirmware& image);
    // A download of total image bytes whose progress this behavior reports.
    FirmwareDownload download(qint64 total);

    char commandModeOffChar;
    char commandModeOnChar;
    int commandMode = 0;
    QString stmImage;
    QString espImage;
};
