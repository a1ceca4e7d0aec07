// The serial device, identification replies, the debug hub and port discovery against the emulator.

#include "connectionobserver.h"
#include "device.h"
#include "identification.h"
#include "rig.h"
#include "kestrelemulator.h"
#include "logcapture.h"
#include "machine.h"
#include "machinedebug.h"
#include "portaccess.h"
#include "portcatalog.h"
#include "tanageremulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <grp.h>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
const QString kVcp = rig::kVirtualComPort;
const QString kUsb = rig::kUsbSerialPort;
using rig::openOn;
using rig::shortWaits;

// A host that asks the camera machine for a frame and goes away once the first 20 KB have come (Ctrl-C
// during a capture): the machine goes on sending the rest. Returns whether all of that happened.
bool leaveMidFrame(KestrelEmulator& machine)
{
    QSerialPort gone;
    if (!openOn(gone, machine))
        return false;
    gone.write("\x13");
    QByteArray ack;
    while (ack.isEmpty() && gone.waitForReadyRead(3000))
        ack += gone.readAll();
    if (ack != QByteArray("\x06"))
        return false;
    gone.write("C01\n");
    QByteArray received;
    while (received.size() < 20000 && gone.waitForReadyRead(3000))
        received += gone.readAll();
    return received.size() >= 20000;
}

// Counts the times a file is opened by anyone, through inotify: how often discovery tries a port that is a
// file.
class OpenCounter {
public:
    explicit OpenCounter(const QString& path)
        : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            inotify_add_watch(fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenCounter()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isValid() const { return fd >= 0; }
    int count()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return opens;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd;
    int opens = 0;
};
}

class SerialTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void device_errorHandling_data();
    void device_errorHandling();
    void device_fatalErrorClosesAtNextGuardedCall();
    void device_hangUpClosesOnceWithoutSpinning();
    void device_versionNumberFollowsText();
    void device_closeNeverOpened();

    void identification_virtualCom_data();
    void identification_virtualCom();
    void identification_usbSerial_data();
    void identification_usbSerial();

    void debugHub_recordsOnlyWhenEnabled();
    void debugHub_boundedNewestFirst();
    void debugHub_publishOrderAndFormat();
    void debugHub_publicationsFromTheLinkCoalesce();

    void portClassification_data();
    void portClassification();
    void discovery_findsEachFamily_data();
    void discovery_findsEachFamily();
    void discovery_refusesTwoPartCameraVersion();
    void discovery_lateAcknowledgementOrReplyInPiecesIdentifiesAtOnce_data();
    void discovery_lateAcknowledgementOrReplyInPiecesIdentifiesAtOnce();
    void discovery_skipsDescriptionThatOnlyStartsRight();
    void discovery_silentPortCostsTheWaitThenNextPortFound();
    void discovery_cablePullOnceThenFoundAgain();
    void discovery_foreignDeviceRestsWhileNewPortIsFoundAtOnce();
    void discovery_stopEndsEveryWaitAtOnce_data();
    void discovery_stopEndsEveryWaitAtOnce();

    void portAccess_failureReason_data();
    void portAccess_failureReason();
    void portAccess_owningGroupFollowsTheLink();
    void portAccess_probe_data();
    void portAccess_probe();
    void discovery_unopenablePortRestsAndSaysWhyOnce_data();
    void discovery_unopenablePortRestsAndSaysWhyOnce();
    void discovery_machineStillSendingAFrameIsFoundWhenItEnds();
    void facade_toldEachPortState();
};

void SerialTest::initTestCase()
{
    qRegisterMetaType<Device*>("Device*");
    PortCatalog::setSystemPortsListed(false);
}

void SerialTest::cleanup() { PortCatalog::clearExtraPorts(); }

void SerialTest::device_errorHandling_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("logged");
    QTest::addColumn<bool>("fatal");
    QTest::newRow("timeout") << int(QSerialPort::TimeoutError) << false << false;
    QTest::newRow("none") << int(QSerialPort::NoError) << false << false;
    QTest::newRow("read") << int(QSerialPort::ReadError) << true << false;
    QTest::newRow("write") << int(QSerialPort::WriteError) << true << false;
    QTest::newRow("resource") << int(QSerialPort::ResourceError) << true << true;
    QTest::newRow("unknown") << int(QSerialPort::UnknownError) << true << true;
}

void SerialTest::device_errorHandling()
{
    QFETCH(int, error);
    Device device(QSerialPortInfo(), nullptr);
    LogCapture log;
    device.onErrorOccurred(QSerialPort::SerialPortError(error));
    QTEST(log.count(QStringLiteral("!! Device Error Occurred ::")) == 1, "logged");
    QTEST(device.hasFatalError(), "fatal");
}

void SerialTest::device_fatalErrorClosesAtNextGuardedCall()
{
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, machine));
    device.setMachineName(QStringLiteral("KestrelLaser"));
    device.setFirmwareVersion(QStringLiteral("1.1.0"));
    QSignalSpy closing(&device, SIGNAL(aboutToClose()));

    device.onErrorOccurred(QSerialPort::ResourceError);
    QVERIFY(device.isOpen()); // nothing happens inside the error report itself
    QCOMPARE(device.write("?\n"), qint64(0));
    QVERIFY(!device.isOpen());
    QCOMPARE(closing.count(), 1);
    QVERIFY(device.machineName().isEmpty());
    QVERIFY(device.firmwareVersion().isEmpty());
    QVERIFY(device.firmwareVersionNumber().isNull());
    QVERIFY(!device.hasFatalError());
    QVERIFY(machine.receivedBytes().isEmpty());

    QVERIFY(device.open(QIODevice::ReadWrite));
    device.onErrorOccurred(QSerialPort::UnknownError);
    const QByteArray nothing = device.read(10);
    QVERIFY(nothing.isEmpty() && !nothing.isNull());
    QVERIFY(!device.isOpen());
}

// With the far end gone, the port reports read errors as fast as it is asked; the device closes it once,
// reports the loss once and stops there.
void SerialTest::device_hangUpClosesOnceWithoutSpinning()
{
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    Device device(QSerialPortInfo(), nullptr);
    QVERIFY(openOn(device, machine));
    device.setMachineName(QStringLiteral("KestrelLaser"));
    QSignalSpy closing(&device, SIGNAL(aboutToClose()));
    QSignalSpy errors(&device, SIGNAL(errorOccurred(QSerialPort::SerialPortError)));
    LogCapture log;

    machine.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!device.isOpen(), 2000);
    QTest::qWait(200);
    QCOMPARE(closing.count(), 1);
    QCOMPARE(log.count(QStringLiteral("hung up")), 1);
    QVERIFY2(errors.count() < 20, qPrintable(QString::number(errors.count())));
    QVERIFY(device.machineName().isEmpty());
}

void SerialTest::device_versionNumberFollowsText()
{
    Device device(QSerialPortInfo(), nullptr);
    device.setFirmwareVersion(QStringLiteral("1.2.3"));
    QCOMPARE(device.firmwareVersionNumber(), QVersionNumber(1, 2, 3));
    device.setFirmwareVersion(QStringLiteral("abc"));
    QVERIFY(device.firmwareVersionNumber().isNull());
    QCOMPARE(device.firmwareVersion(), QStringLiteral("abc"));
}

void SerialTest::device_closeNeverOpened()
{
    Device device(QSerialPortInfo(), nullptr);
    device.setMachineName(QStringLiteral("X"));
    LogCapture log;
    device.close();
    QVERIFY(!device.isOpen());
    QVERIFY(device.machineName().isEmpty());
    QCOMPARE(log.count(QStringLiteral("NotOpenError")), 1);
}

void SerialTest::identification_virtualCom_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::newRow("Co2DS is not Co2") << QByteArray("# TanagerLaserCo2DS 2.10\n") << "TanagerLaserCo2DS" << "2.10";
    QTest::newRow("Co2") << QByteArray("# TanagerLaserCo2 1.3\n") << "TanagerLaserCo2" << "1.3";
    QTest::newRow("containing a list name") << QByteArray("# SomeTanagerLaserMiniX 1.0") << "TanagerLaserMini" << "1.0";
    QTest::newRow("several spaces, third part ignored") << QByteArray("#   PlainGrbl 1.1.9\r\n") << "PlainGrbl" << "1.1";
    QTest::newRow("amid other text") << QByteArray("ok\n# TanagerLaserDS 3.4 ready") << "TanagerLaserDS" << "3.4";
    QTest::newRow("unknown name") << QByteArray("# UnknownLaser 1.0\n") << "" << "";
    QTest::newRow("no space after #") << QByteArray("#TanagerLaserMini 1.0") << "" << "";
    QTest::newRow("no version") << QByteArray("# TanagerLaserMini\n") << "" << "";
    QTest::newRow("cut at a zero byte") << QByteArray("x\0# TanagerLaserMini 1.0", 24) << "" << "";
    QTest::newRow("empty") << QByteArray() << "" << "";
}

void SerialTest::identification_virtualCom()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, name);
    const Identification id = identifyVirtualComReply(reply);
    QCOMPARE(id.found, !name.isEmpty());
    QCOMPARE(id.machineName, name);
    QTEST(id.firmwareVersion, "version");
}

void SerialTest::identification_usbSerial_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("version");
    QTest::newRow("camera machine") << QByteArray("# KestrelLaser 1.1.0\n") << "1.1.0";
    QTest::newRow("after the acknowledgement") << QByteArray("\x06# KestrelLaser 1.0.9\n") << "1.0.9";
    QTest::newRow("two-part version") << QByteArray("# KestrelLaser 1.2\n") << "";
    QTest::newRow("older family") << QByteArray("# TanagerLaserMini 1.0.0\n") << "";
    QTest::newRow("in pieces") << QByteArray("# Kestrel") << "";
}

void SerialTest::identification_usbSerial()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, version);
    const Identification id = identifyUsbSerialReply(reply);
    QCOMPARE(id.found, !version.isEmpty());
    QCOMPARE(id.machineName, version.isEmpty() ? QString() : QStringLiteral("KestrelLaser"));
    QCOMPARE(id.firmwareVersion, version);
}

void SerialTest::debugHub_recordsOnlyWhenEnabled()
{
    MachineDebug* hub = MachineDebug::instance();
    QCOMPARE(MachineDebug::instance(), hub);
    hub->setEnabled(false);
    hub->clearLogs();
    QSignalSpy status(hub, SIGNAL(updateStatus(QStringList)));
    hub->appendReadLog(QStringLiteral("x"));
    hub->setStatusValue(QStringLiteral("k"), QStringLiteral("v"));
    hub->publish();
    QVERIFY(hub->readLog().isEmpty());
    QCOMPARE(status.count(), 0);
    MachineDebug::logRead(QStringLiteral("from the link"));
    QVERIFY(!MachineDebug::recording());
    QVERIFY(hub->readLog().isEmpty());

    // With recording on, the serial link's entry points record, from the worker thread too.
    hub->setEnabled(true);
    QVERIFY(MachineDebug::recording());
    QThread* worker = QThread::create([] {
        MachineDebug::logRead(QStringLiteral("read on the worker"));
        MachineDebug::logWrite(QStringLiteral("written on the worker"));
        MachineDebug::logConsole(QStringLiteral("said on the worker"));
    });
    worker->start();
    QVERIFY(worker->wait(5000));
    delete worker;
    QCOMPARE(hub->readLog(), QStringList { QStringLiteral("read on the worker") });
    QCOMPARE(hub->writeLog(), QStringList { QStringLiteral("written on the worker") });
    QCOMPARE(hub->consoleLog(), QStringList { QStringLiteral("said on the worker") });
    hub->clearLogs();
    hub->setEnabled(false);
}

// The link asks for a publication at every poll step; the hub's thread sees one per burst that changed
// something, never a queue of them, and the next burst after the pause gets one more. Steps that change
// nothing publish nothing.
void SerialTest::debugHub_publicationsFromTheLinkCoalesce()
{
    MachineDebug* hub = MachineDebug::instance();
    hub->setEnabled(true);
    QSignalSpy status(hub, SIGNAL(updateStatus(QStringList)));
    const auto burst = [](bool changing = true) {
        QThread* worker = QThread::create([changing] {
            for (int i = 0; i < 1000; ++i) {
                if (changing)
                    MachineDebug::logConsole(QString::number(i));
                MachineDebug::logUpdate();
            }
        });
        worker->start();
        worker->wait(5000);
        delete worker;
    };
    burst();
    QTRY_COMPARE(status.count(), 1);
    // The next burst comes at once: its one publication waits out the rest of the 50 ms, then shows.
    burst();
    QTRY_COMPARE(status.count(), 2);
    QTest::qWait(100);
    QCOMPARE(status.count(), 2);
    burst(false);
    QTest::qWait(100);
    QCOMPARE(status.count(), 2);
    hub->clearLogs();
    hub->setEnabled(false);
    MachineDebug::logUpdate();
    QTest::qWait(100);
    QCOMPARE(status.count(), 2);
}

void SerialTest::debugHub_boundedNewestFirst()
{
    MachineDebug* hub = MachineDebug::instance();
    hub->setEnabled(true);
    hub->clearLogs();
    for (int i = 0; i < 33; ++i)
        hub->appendConsoleLog(QString::number(i));
    hub->appendWriteLog(QStringLiteral("w"));
    const QStringList log = hub->consoleLog();
    QCOMPARE(log.size(), 32);
    QCOMPARE(log.first(), QStringLiteral("32"));
    QCOMPARE(log.last(), QStringLiteral("1"));
    QCOMPARE(hub->writeLog(), QStringList { QStringLiteral("w") });
    hub->clearLogs();
    hub->setEnabled(false);
}

void SerialTest::debugHub_publishOrderAndFormat()
{
    MachineDebug* hub = MachineDebug::instance();
    hub->setEnabled(true);
    QStringList order;
    QStringList published;
    auto c1 = connect(hub, &MachineDebug::updateConsole, [&] { order << "console"; });
    auto c2 = connect(hub, &MachineDebug::updateReadWriteConsole, [&] { order << "readwrite"; });
    auto c3 = connect(hub, &MachineDebug::updateStatus, [&](const QStringList& l) {
        order << "status";
        published = l;
    });
    hub->setStatusValue(QStringLiteral("door_state_check"), QStringLiteral("open"));
    hub->setStatusValue(QStringLiteral("1send_new_line"), QStringLiteral("4"));
    hub->setStatusValue(QStringLiteral("*tx_buffer_size*"), QStringLiteral("0"));
    hub->clearLogs(); // keeps the table
    hub->publish();
    QCOMPARE(order, QStringList({ "console", "readwrite", "status" }));
    QCOMPARE(published.size(), 4);
    QVERIFY(QRegularExpression(QStringLiteral("^\\[update :\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d\\]$")).match(published[0]).hasMatch());
    QCOMPARE(published.mid(1),
        QStringList({ "*tx_buffer_size* \t 0", "1send_new_line \t 4", "door_state_check \t open" }));
    disconnect(c1);
    disconnect(c2);
    disconnect(c3);
    hub->setEnabled(false);
}

void SerialTest::portClassification_data()
{
    QTest::addColumn<QString>("systemDescription");
    QTest::addColumn<bool>("hasIds");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("classifiedBy");
    QTest::newRow("Windows, camera machine") << kUsb << true << 0x0403 << 0x6001 << kUsb << "description";
    QTest::newRow("Windows, older family") << kVcp << true << 0x0483 << 0x5740 << kVcp << "description";
    QTest::newRow("Linux, FTDI FT232R") << "FT232R USB UART" << true << 0x0403 << 0x6001 << kUsb << "USB IDs";
    QTest::newRow("Linux, another FTDI chip") << "FT230X Basic UART" << true << 0x0403 << 0x6015 << kUsb << "USB IDs";
    QTest::newRow("Linux, STM32 virtual COM port") << "STM32 Virtual ComPort" << true << 0x0483 << 0x5740 << kVcp
                                                   << "USB IDs";
    QTest::newRow("macOS, STM32 with no description") << "" << true << 0x0483 << 0x5740 << kVcp << "USB IDs";
    QTest::newRow("another STMicroelectronics device") << "STM32 STLink" << true << 0x0483 << 0x374b
                                                       << "STM32 STLink" << "";
    QTest::newRow("a CH340 adapter") << "USB2.0-Serial" << true << 0x1a86 << 0x7523 << "USB2.0-Serial" << "";
    QTest::newRow("a built-in port without IDs") << "" << false << 0 << 0 << "" << "";
    QTest::newRow("a Windows description says more than the IDs") << kUsb << true << 0x1a86 << 0x7523 << kUsb
                                                                   << "description";
}

void SerialTest::portClassification()
{
    QFETCH(QString, systemDescription);
    QFETCH(bool, hasIds);
    QFETCH(int, vendor);
    QFETCH(int, product);
    const PortEntry entry = classifyPort(QStringLiteral("/dev/ttyX"), systemDescription, hasIds, quint16(vendor), quint16(product));
    QTEST(entry.description, "description");
    QTEST(entry.classifiedBy, "classifiedBy");
    QCOMPARE(entry.systemDescription, systemDescription);
    QCOMPARE(entry.location, QStringLiteral("/dev/ttyX"));
}

void SerialTest::discovery_findsEachFamily_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QString>("reportedName");
    QTest::addColumn<QString>("reportedVersion");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::newRow("camera machine") << true << "" << "1.1.0" << "KestrelLaser" << "1.1.0";
    QTest::newRow("Co2DS") << false << "TanagerLaserCo2DS" << "2.10" << "TanagerLaserCo2DS" << "2.10";
    QTest::newRow("contains a list name") << false << "SomeTanagerLaserMiniX" << "1.0" << "TanagerLaserMini" << "1.0";
}

void SerialTest::discovery_findsEachFamily()
{
    QFETCH(bool, camera);
    QFETCH(QString, reportedName);
    QFETCH(QString, reportedVersion);
    std::unique_ptr<MachineEmulator> machine;
    if (camera)
        machine = std::make_unique<KestrelEmulator>(rig::cameraSettings(reportedVersion));
    else
        machine = std::make_unique<TanagerEmulator>(rig::legacySettings(reportedName, reportedVersion));
    QVERIFY(machine->start());
    PortCatalog::addExtraPort(machine->portLocation(), camera ? kUsb : kVcp);

    ConnectionObserver observer(shortWaits());
    QSignalSpy identified(&observer, SIGNAL(identified(QString, QString)));
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QVERIFY(connected.wait(3000));
    QCOMPARE(identified.count(), 1);
    QTEST(identified.first().at(0).toString(), "name");
    QTEST(identified.first().at(1).toString(), "version");
    QVERIFY(machine->hostHasPortOpen());
    if (camera)
        QVERIFY(machine->receivedBytes().startsWith("\x11~\n@\n"));
}

void SerialTest::discovery_refusesTwoPartCameraVersion()
{
    KestrelEmulator machine(rig::cameraSettings(QStringLiteral("1.2")));
    QVERIFY(machine.start());
    PortCatalog::addExtraPort(machine.portLocation(), kUsb);
    ConnectionObserver observer(shortWaits());
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QSignalSpy disconnected(&observer, SIGNAL(disconnected(Device*)));
    QVERIFY(disconnected.wait(3000)); // the failed identification closes the port
    QVERIFY(disconnected.wait(3000)); // and the port is tried again in a later step
    QCOMPARE(connected.count(), 0);
}

void SerialTest::discovery_lateAcknowledgementOrReplyInPiecesIdentifiesAtOnce_data()
{
    QTest::addColumn<int>("ackDelayMs");
    QTest::addColumn<QVector<int>>("cuts");
    QTest::newRow("acknowledgement later than its wait") << 300 << QVector<int>();
    QTest::newRow("identification in three pieces") << 0 << QVector<int> { 2, 9 };
    QTest::newRow("both") << 300 << QVector<int> { 5 };
}

// A machine that acknowledges the mode switch late, or whose reply arrives in pieces, is identified on the
// first attempt: the reply is read until its line has ended, not only what the first wait brought.
void SerialTest::discovery_lateAcknowledgementOrReplyInPiecesIdentifiesAtOnce()
{
    QFETCH(int, ackDelayMs);
    QFETCH(QVector<int>, cuts);
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    rig::changeFaults(machine, [&](EmulatorFaults& f) {
        f.ackDelayMs = ackDelayMs;
        f.splitPositions = cuts;
    });
    PortCatalog::addExtraPort(machine.portLocation(), kUsb);
    // The acknowledgement comes after its own wait (the protocol's 100 ms); the wait for the identification
    // is generous, since what is under test is reading the reply to its end, not how fast a loaded machine
    // answers.
    DiscoveryTimeouts waits = shortWaits();
    waits.identifyWaitMs = 3000;
    ConnectionObserver observer(waits);
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QSignalSpy disconnected(&observer, SIGNAL(disconnected(Device*)));
    QVERIFY(connected.wait(10000));
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(machine.receivedBytes().count("~\n@\n"), 1);
}

void SerialTest::discovery_skipsDescriptionThatOnlyStartsRight()
{
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    PortCatalog::addExtraPort(machine.portLocation(), kUsb + QStringLiteral(" (COM3)"));
    ConnectionObserver observer(shortWaits());
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QVERIFY(!connected.wait(500));
    QVERIFY(machine.receivedBytes().isEmpty());
}

void SerialTest::discovery_silentPortCostsTheWaitThenNextPortFound()
{
    TanagerEmulator silent(rig::legacySettings(QStringLiteral("TanagerLaserMini"), QStringLiteral("1.0"), false));
    TanagerEmulator second(rig::legacySettings(QStringLiteral("TanagerLaserDS"), QStringLiteral("2.1")));
    QVERIFY(silent.start());
    QVERIFY(second.start());
    PortCatalog::addExtraPort(silent.portLocation(), kVcp);
    PortCatalog::addExtraPort(second.portLocation(), kVcp);
    QElapsedTimer clock;
    clock.start();
    ConnectionObserver observer(shortWaits());
    QSignalSpy identified(&observer, SIGNAL(identified(QString, QString)));
    QVERIFY(identified.wait(3000));
    QCOMPARE(identified.first().at(0).toString(), QStringLiteral("TanagerLaserDS"));
    QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed()))); // the silent port's wait
    QTRY_VERIFY(!silent.hostHasPortOpen());
}

void SerialTest::discovery_cablePullOnceThenFoundAgain()
{
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    PortCatalog::addExtraPort(machine.portLocation(), kUsb);
    ConnectionObserver observer(shortWaits());
    // What discovery reports, in the order it reports it.
    QStringList events;
    connect(&observer, &ConnectionObserver::connected, this, [&] { events << QStringLiteral("connected"); });
    connect(&observer, &ConnectionObserver::disconnected, this, [&] { events << QStringLiteral("disconnected"); });
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList { "connected" }, 3000);

    machine.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList({ "connected", "disconnected" }), 2000);

    // Scanning has resumed: the machine plugged in again is found, by this observer and on this machine.
    const int before = machine.receivedBytes().size();
    QVERIFY(machine.plugIn());
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList({ "connected", "disconnected", "connected" }), 2500);
    QVERIFY(machine.receivedBytes().size() > before);
    QTRY_VERIFY(machine.hostHasPortOpen());
}

// A device of another kind on a matching port answers the handshake at once with the wrong text (here the
// older family's announcement on a port described like the camera machine's). It is tried about once a
// second, not hundreds of times; a port that appears meanwhile is tried straight away.
void SerialTest::discovery_foreignDeviceRestsWhileNewPortIsFoundAtOnce()
{
    TanagerEmulator foreign(rig::legacySettings(QStringLiteral("TanagerLaserCo2"), QStringLiteral("2.10")));
    QVERIFY(foreign.start());
    PortCatalog::addExtraPort(foreign.portLocation(), kUsb);
    KestrelEmulator camera(rig::cameraSettings());
    PortCatalog::addExtraPort(camera.portLocation(), kUsb); // listed once it is plugged in

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    ConnectionObserver observer(shortWaits());
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    const auto tries = [&] { return int(foreign.receivedBytes().count("~\n@\n")); };
    // Each try takes about a tenth of a second; resting a second after each failure, the third try cannot
    // come before two seconds have passed (a loaded machine only makes it later).
    QTRY_VERIFY_WITH_TIMEOUT(tries() >= 3, 8000);
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QStringLiteral("3 tries in %1 ms").arg(clock.elapsed())));
    // The log tells the port's state once, not once per try.
    QCOMPARE(log.count(QStringLiteral("Port %1 did not identify: not an identification reply").arg(foreign.portLocation())), 1);

    QVERIFY(camera.start());
    const int triesBefore = tries();
    QVERIFY(connected.wait(3000));
    QVERIFY(tries() <= triesBefore + 1);
}

void SerialTest::discovery_stopEndsEveryWaitAtOnce_data()
{
    QTest::addColumn<bool>("camera");
    QTest::newRow("a silent machine's 30 s announcement wait") << false;
    QTest::newRow("reading a frame's rest before the handshake") << true;
}

// Closing the program while discovery waits for a silent machine's announcement, or reads the port quiet
// while the camera machine sends a frame that a host before it asked for: the worker thread lets go at once
// and the port is closed.
void SerialTest::discovery_stopEndsEveryWaitAtOnce()
{
    QFETCH(bool, camera);
    std::unique_ptr<MachineEmulator> machine;
    if (camera) {
        auto kestrel = std::make_unique<KestrelEmulator>(rig::cameraSettings(QStringLiteral("1.1.0"), true, 92160));
        QVERIFY(kestrel->start());
        QVERIFY(leaveMidFrame(*kestrel));
        machine = std::move(kestrel);
    } else {
        machine = std::make_unique<TanagerEmulator>(
            rig::legacySettings(QStringLiteral("TanagerLaserCo2"), QStringLiteral("2.10"), false));
        QVERIFY(machine->start());
    }
    PortCatalog::addExtraPort(machine->portLocation(), camera ? kUsb : kVcp);
    auto observer = std::make_unique<ConnectionObserver>(); // the real waits
    QTRY_VERIFY(machine->hostHasPortOpen());

    QElapsedTimer clock;
    clock.start();
    observer.reset();
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    QTRY_VERIFY(!machine->hostHasPortOpen());
    if (camera)
        QVERIFY(!machine->receivedBytes().endsWith("@\n")); // it was still reading, not yet asking
}

void SerialTest::portAccess_failureReason_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("denied");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("doesNotSay");
    const QStringList fix { "make your user a member of the group \"dialout\" that owns /dev/ttyUSB0",
        "usermod -aG dialout", "then log in again" };
    QTest::newRow("permission denied: join the owning group")
        << int(QSerialPort::PermissionError) << "Permission denied" << true << "dialout"
        << (QStringList { "permission denied (PermissionError: Permission denied)" } + fix) << QStringList { "busy" };
    QTest::newRow("permission denied, no group known: no fix")
        << int(QSerialPort::PermissionError) << "Permission denied" << true << ""
        << QStringList { "permission denied" } << QStringList { "log in again" };
    QTest::newRow("owned by root: joining root is no fix")
        << int(QSerialPort::PermissionError) << "Permission denied" << true << "root"
        << QStringList { "permission denied" } << QStringList { "usermod", "log in again" };
    QTest::newRow("held by another program")
        << int(QSerialPort::PermissionError) << "Permission error while locking the device" << false << ""
        << QStringList { "busy: another program has it open (PermissionError: Permission error while locking the device)" }
        << QStringList { "permission denied", "log in again" };
    QTest::newRow("gone") << int(QSerialPort::DeviceNotFoundError) << "No such file or directory" << false << ""
                          << QStringList { "not found (DeviceNotFoundError: No such file or directory)" } << QStringList();
    QTest::newRow("not a terminal") << int(QSerialPort::UnsupportedOperationError) << "Inappropriate ioctl for device"
                                    << false << "" << QStringList { "UnsupportedOperationError: Inappropriate ioctl for device" }
                                    << QStringList { "busy", "permission" };
}

void SerialTest::portAccess_failureReason()
{
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(bool, denied);
    QFETCH(QString, group);
    QFETCH(QStringList, says);
    QFETCH(QStringList, doesNotSay);
    const QString reason = PortAccess::failureReason(QSerialPort::SerialPortError(error), errorText, denied, group,
        QStringLiteral("/dev/ttyUSB0"));
    for (const QString& text : says)
        QVERIFY2(reason.contains(text), qPrintable(reason));
    for (const QString& text : doesNotSay)
        QVERIFY2(!reason.contains(text), qPrintable(reason));
}

// A port's location may be a link (the emulator's is): the group named is the device's, not the link's.
void SerialTest::portAccess_owningGroupFollowsTheLink()
{
    QTemporaryDir dir;
    const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
    const QString link = dir.filePath(QStringLiteral("machine"));
    QFile file(device);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QString expected = QFileInfo(device).group();
    // As root (CI), the device is given the group that owns serial ports on Debian, so that the answer is not
    // merely the group every new file gets.
    if (::geteuid() == 0) {
        if (const group* dialout = ::getgrnam("dialout")) {
            QCOMPARE(::chown(QFile::encodeName(device).constData(), uid_t(-1), dialout->gr_gid), 0);
            expected = QStringLiteral("dialout");
        }
    }
    QVERIFY(QFile::link(device, link));
    QCOMPARE(PortAccess::owningGroup(link), expected);
    QCOMPARE(PortAccess::owningGroup(device), expected);
    QVERIFY(PortAccess::owningGroup(dir.filePath(QStringLiteral("absent"))).isEmpty());
}

void SerialTest::portAccess_probe_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("a free port opens") << "free" << "";
    QTest::newRow("a port another program holds is busy") << "held" << "busy: another program has it open";
    QTest::newRow("a location that is gone") << "gone" << "not found (DeviceNotFoundError";
    QTest::newRow("a directory") << "directory" << "Error";
}

void SerialTest::portAccess_probe()
{
    QFETCH(QString, kind);
    QFETCH(QString, says);
    KestrelEmulator machine(rig::cameraSettings());
    QVERIFY(machine.start());
    QTemporaryDir dir;
    QString location = machine.portLocation();
    QSerialPort holder;
    if (kind == QLatin1String("held"))
        QVERIFY(openOn(holder, machine));
    else if (kind == QLatin1String("gone"))
        location = dir.filePath(QStringLiteral("ttyUSB9"));
    else if (kind == QLatin1String("directory"))
        location = dir.path();
    const QString reason = PortAccess::probe(location);
    QVERIFY2(says.isEmpty() ? reason.isEmpty() : reason.contains(says), qPrintable(reason));
    if (kind == QLatin1String("free"))
        QTRY_VERIFY(!machine.hostHasPortOpen()); // and closed again
    if (kind == QLatin1String("held"))
        QVERIFY(holder.isOpen());
}

void SerialTest::discovery_unopenablePortRestsAndSaysWhyOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("held by another program") << "held" << "busy: another program has it open";
    QTest::newRow("not a terminal") << "file" << "UnsupportedOperationError";
}

// A port that exists but cannot be opened is tried about once a second, not every few milliseconds; the log
// says so once, with the reason, and a machine on another port is still found.
void SerialTest::discovery_unopenablePortRestsAndSaysWhyOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    KestrelEmulator other(rig::cameraSettings());
    QVERIFY(other.start());
    QSerialPort holder;
    QTemporaryDir dir;
    QString location;
    if (kind == QLatin1String("held")) {
        QVERIFY(openOn(holder, other));
        location = other.portLocation();
    } else {
        location = dir.filePath(QStringLiteral("ttyUSB0"));
        QFile file(location);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    OpenCounter opens(location);
    QVERIFY(opens.isValid());
    PortCatalog::addExtraPort(location, kUsb);
    KestrelEmulator camera(rig::cameraSettings());
    PortCatalog::addExtraPort(camera.portLocation(), kUsb); // listed once it is plugged in

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    ConnectionObserver observer(shortWaits());
    QStringList states;
    connect(&observer, &ConnectionObserver::portStateChanged, this,
        [&](const QString& where, const QString& state, const QString& why) {
            if (where == location)
                states << state + QStringLiteral(": ") + why;
        });
    QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty(), 3000);
    QVERIFY2(states.first().startsWith(QStringLiteral("cannot be opened: ")) && states.first().contains(reason),
        qPrintable(states.first()));
    if (kind == QLatin1String("file")) {
        // Resting a second after each failure, the third try cannot come before two seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT(opens.count() >= 3, 8000);
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QStringLiteral("3 opens in %1 ms").arg(clock.elapsed())));
    } else {
        QTest::qWait(2100);
    }
    QCOMPARE(states.size(), 1);
    const QString line = QStringLiteral("Port %1 cannot be opened: ").arg(location);
    QCOMPARE(log.count(line), 1);
    QCOMPARE(log.count(QStringLiteral("!! Device Error Occurred")), 0);

    // The failed opens have left nothing behind: the camera machine plugged in now is found and stays.
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QSignalSpy disconnected(&observer, SIGNAL(disconnected(Device*)));
    QVERIFY(camera.start());
    QVERIFY(connected.wait(5000));
    // On a loaded computer a first try may miss the short identification wait and close the port again;
    // once found, the machine stays.
    const int closedBefore = int(disconnected.count());
    QTest::qWait(200);
    QCOMPARE(int(disconnected.count()), closedBefore);
    QVERIFY(camera.hostHasPortOpen());
}

// A host that went away in the middle of a frame (Ctrl-C during a capture) leaves the machine sending the
// rest of it. The next host reads the port quiet first, so its handshake is answered, not the frame: the
// first attempt identifies the machine, within the frame's time plus 2 s.
void SerialTest::discovery_machineStillSendingAFrameIsFoundWhenItEnds()
{
    constexpr int kBytesPerSecond = 92160; // 921600 baud
    KestrelEmulator machine(rig::cameraSettings(QStringLiteral("1.1.0"), true, kBytesPerSecond));
    QVERIFY(machine.start());
    PortCatalog::addExtraPort(machine.portLocation(), kUsb);
    std::mutex mutex;
    std::vector<MachineEmulator::Clock::time_point> hostBytesAt;
    machine.setTraceSink([&](MachineEmulator::Direction direction, const QByteArray&) {
        if (direction == MachineEmulator::Direction::FromHost) {
            std::lock_guard<std::mutex> lock(mutex);
            hostBytesAt.push_back(MachineEmulator::Clock::now());
        }
    });

    QVERIFY(leaveMidFrame(machine));
    QElapsedTimer clock;
    clock.start();
    const qint64 frameBytes = machine.lastFrame().size();
    QVERIFY(machine.captureReplyEndTimes().empty()); // still sending
    std::size_t hostBytesBefore;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hostBytesBefore = hostBytesAt.size();
    }

    // The handshake's own waits are no bound under test here: a loaded machine may answer late. Nor is the
    // quiet that ends the drain: an emulator starved of the processor can pause mid-frame for longer than a
    // machine's sending ever does, so the test waits for a longer quiet than the product does.
    DiscoveryTimeouts waits = shortWaits();
    waits.replyWaitMs = 1000;
    waits.identifyWaitMs = 3000;
    waits.drainQuietMs = 2000;
    waits.drainLimitMs = 60000; // the frame itself may take far longer than its link's time to come
    ConnectionObserver observer(waits);
    QSignalSpy connected(&observer, SIGNAL(connected(Device*)));
    QSignalSpy disconnected(&observer, SIGNAL(disconnected(Device*)));
    MachineEmulator::Clock::time_point connectedAt;
    connect(&observer, &ConnectionObserver::connected, this, [&] { connectedAt = MachineEmulator::Clock::now(); });
    // The machine is found within 2 s of its frame's end (beside the quiet that ends the drain). Measured
    // from the frame's end rather than from the host's leaving: a loaded computer slows the emulator's
    // sending below its link's rate, which is no fault of discovery.
    QVERIFY(connected.wait(60000));
    const qint64 took = clock.elapsed();
    QCOMPARE(disconnected.count(), 0); // no attempt failed on frame bytes
    QVERIFY(machine.receivedBytes().endsWith("C01\n\x11~\n@\n"));
    // The handshake went out only after the frame's last byte had left the machine.
    const auto frameEnds = machine.captureReplyEndTimes();
    QCOMPARE(frameEnds.size(), std::size_t(1));
    const auto afterEnd = std::chrono::duration_cast<std::chrono::milliseconds>(connectedAt - frameEnds.front());
    QVERIFY2(afterEnd.count() <= waits.drainQuietMs + 2000,
        qPrintable(QStringLiteral("found %1 ms after the frame's end (%2 ms after the host left, frame of %3 bytes)")
                       .arg(afterEnd.count())
                       .arg(took)
                       .arg(frameBytes)));
    std::lock_guard<std::mutex> lock(mutex);
    QVERIFY(hostBytesAt.size() > hostBytesBefore);
    QVERIFY(hostBytesAt[hostBytesBefore] > frameEnds.front());
}

// The facade hears each port's state in its own thread, as copied texts, for the window to show.
void SerialTest::facade_toldEachPortState()
{
    QTemporaryDir dir;
    const QString location = dir.filePath(QStringLiteral("ttyUSB0"));
    QFile file(location);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    PortCatalog::addExtraPort(location, kUsb);
    KestrelEmulator camera(rig::cameraSettings());
    QVERIFY(camera.start());
    PortCatalog::addExtraPort(camera.portLocation(), kUsb);

    Machine machine(shortWaits());
    QMap<QString, QString> states;
    connect(&machine, &Machine::portStateChanged, this, [&](const QString& where, const QString& state, const QString&) {
        QCOMPARE(QThread::currentThread(), machine.thread());
        states[where] = state;
    });
    QTRY_COMPARE_WITH_TIMEOUT(states.value(camera.portLocation()), QStringLiteral("identified"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(states.value(location), QStringLiteral("cannot be opened"), 5000);
}

QTEST_GUILESS_MAIN(SerialTest)
#include "tst_serial.moc"
