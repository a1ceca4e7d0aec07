// lensmark-tool run as a program against its built-in emulator: what each command prints, what it writes,
// and its exit status (0 done, 1 the machine failed or refused, 2 usage).

#include "kestrelemulator.h"
#include "rig.h"
#include "tanageremulator.h"
#include "srecordwriter.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTransform>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/types.h>

namespace {
struct Run {
    int status = -1;
    QString out;
    QString err;
};

Run tool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(LENSMARK_TOOL), arguments);
    Run run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

}

class ToolTest : public QObject {
    Q_OBJECT
private slots:
    void usageErrors_data();
    void usageErrors();
    void ports();
    void identify();
    void capture_data();
    void capture();
    void offset();
    void flash_data();
    void flash();
    void send_everyLineOnceInOrder();
    void send_interruptStopsTheMachine();
    void send_missingFileSendsNothing();
    void send_refusedProgramReachesNoMachine_data();
    void send_refusedProgramReachesNoMachine();
    void send_lineTooLongForTheFamilyFound();
    void send_grantStallIsShownAndTheJobGoesOn();
    void imageCommands();
    void imageCommandFailures_data();
    void imageCommandFailures();
    void legacyMachineHasNoCamera();
    void noMachineWithinWait();
};

void ToolTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no command") << QStringList();
    QTest::newRow("unknown command") << QStringList { "--simulate", "focus" };
    QTest::newRow("capture without a file") << QStringList { "--simulate", "capture" };
    QTest::newRow("offset with one number") << QStringList { "--simulate", "offset", "1" };
    QTest::newRow("offset not a number") << QStringList { "--simulate", "offset", "a", "b" };
    QTest::newRow("flash without --esp") << QStringList { "--simulate", "flash", "--stm", "x.mot" };
    QTest::newRow("unknown family") << QStringList { "--simulate=plotter", "identify" };
    QTest::newRow("--port without a description") << QStringList { "--port", "/dev/ttyUSB9", "identify" };
    QTest::newRow("--wait not a number") << QStringList { "--wait", "soon", "identify" };
}

void ToolTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    const Run run = tool(arguments);
    QCOMPARE(run.status, 2);
    QVERIFY(run.err.contains(QStringLiteral("Usage:")));
}

void ToolTest::ports()
{
    const Run run = tool({ "--simulate=legacy", "--port", "/nonexistent/ttyUSB7=USB Serial Port", "ports" });
    QCOMPARE(run.status, 0);
    // Location, description, VID:PID ("-" when unknown) and the scan that would try the port, a line each.
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("ttyLM\\S+\tSTMicroelectronics Virtual COM Port\t-\tolder-family scan \\(by given\\)\n"))),
        qPrintable(run.out));
    QVERIFY(!run.out.contains(QStringLiteral("ttyUSB7"))); // listed only while it exists
}

void ToolTest::identify()
{
    const Run run = tool({ "--simulate", "identify" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QStringLiteral("family: camera machine")), qPrintable(run.out));
    QVERIFY(run.out.contains(QStringLiteral("firmware: 1.1.0")));
    QVERIFY(run.out.contains(QStringLiteral("check: 0")));
}

void ToolTest::capture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("PNG") << "frame.png" << QByteArray("png");
    QTest::newRow("JPEG") << "frame.jpg" << QByteArray("jpeg");
}

void ToolTest::capture()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const Run run = tool({ "--simulate", "capture", path });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.startsWith(QStringLiteral("1600x1200 in ")), qPrintable(run.out));
    QImageReader reader(path);
    QCOMPARE(reader.format(), format);
    const QImage frame = reader.read();
    QCOMPARE(frame.size(), QSize(1600, 1200));
    if (format == "png") {
        // The machine sends its frame upside down; the file holds it the right way up, pixel for pixel.
        const QImage sent = QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG");
        const QImage upright = sent.transformed(QTransform().rotate(180), Qt::FastTransformation);
        QCOMPARE(frame.convertToFormat(QImage::Format_RGB32), upright.convertToFormat(QImage::Format_RGB32));
    }
}

void ToolTest::offset()
{
    Run run = tool({ "--simulate", "offset" });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.trimmed(), QStringLiteral("0.00 0.00"));
    run = tool({ "--simulate", "offset", "1.234", "-7" });
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out.trimmed(), QStringLiteral("1.23 -7.00"));
}

void ToolTest::flash_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<int>("status");
    QTest::newRow("valid images") << false << 0;
    QTest::newRow("damaged STM image: nothing sent") << true << 1;
}

void ToolTest::flash()
{
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    QByteArray binary;
    for (int i = 0; i < 100; ++i)
        binary += QByteArray(32, char('a' + i % 26));
    QByteArray text = srecord::s3Image(binary);
    if (damaged)
        text[5] = 'G';
    QFile stm(dir.filePath(QStringLiteral("stm.mot")));
    stm.open(QIODevice::WriteOnly);
    stm.write(text);
    stm.close();
    QFile esp(dir.filePath(QStringLiteral("esp.bin")));
    esp.open(QIODevice::WriteOnly);
    esp.write(QByteArray(100000, 'e'));
    esp.close();
    const Run run = tool({ "--simulate", "flash", "--stm", stm.fileName(), "--esp", esp.fileName() });
    QTEST(run.status, "status");
    if (damaged) {
        QVERIFY(run.err.contains(QStringLiteral("line 1: not hexadecimal")));
        QVERIFY(run.err.contains(QStringLiteral("Firmware download failed.")));
    } else {
        QVERIFY2(run.err.contains(QStringLiteral("100% 103200/103200 bytes")), qPrintable(run.err));
        QVERIFY(run.err.contains(QStringLiteral("Firmware download done.")));
    }
}

namespace {
// A machine of the test's own on a port the tool is told about, so that the test sees what it received.
struct OwnMachine {
    KestrelEmulator emulator { rig::cameraSettings(QStringLiteral("1.1.0"), true, 92160) };
    QStringList portArguments() const
    {
        return { QStringLiteral("--port"), emulator.portLocation() + QStringLiteral("=USB Serial Port") };
    }
};

QString programFile(const QTemporaryDir& dir, int lines, const QString& first = QString())
{
    QStringList program;
    if (!first.isEmpty())
        program << first;
    for (int i = int(program.size()); i < lines; ++i)
        program << QStringLiteral("G1X%1Y0F%2").arg(i % 2 ? 0.1 : 0.0, 0, 'f', 2).arg(6000 + i); // F tells the lines apart
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    file.open(QIODevice::WriteOnly);
    file.write(program.join('\n').toUtf8() + '\n');
    return file.fileName();
}
}

// 10,000 lines at the link's real rate: each arrives once and in order, and the tool ends with 0 when the
// machine has answered the last.
void ToolTest::send_everyLineOnceInOrder()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 10000);
    const Run run = tool(own.portArguments() + QStringList { "send", path });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains(QStringLiteral("Done: 10000 lines")), qPrintable(run.err.right(300)));
    QStringList received = own.emulator.receivedLines();
    received.removeAll(QStringLiteral("S0"));
    received.removeAll(QStringLiteral("M96X0Y0"));
    QCOMPARE(received.size(), 10001); // and the closing G30
    for (int i = 0; i < 10000; ++i) {
        if (!received[i].endsWith(QStringLiteral("Y0F%1").arg(6000 + i)))
            QFAIL(qPrintable(QStringLiteral("line %1 is %2").arg(i).arg(received[i])));
    }
    QCOMPARE(received.last(), QStringLiteral("G30"));

    // The progress only rises, in share and in lines, and ends at the whole job.
    int percent = 0;
    int sent = 0;
    int shown = 0;
    const QRegularExpression progress(QStringLiteral("\\] +(\\d+)% (\\d+)/10000 lines"));
    for (auto match = progress.globalMatch(run.err); match.hasNext(); ++shown) {
        const QRegularExpressionMatch line = match.next();
        QVERIFY2(line.captured(1).toInt() >= percent && line.captured(2).toInt() >= sent, qPrintable(line.captured(0)));
        percent = line.captured(1).toInt();
        sent = line.captured(2).toInt();
    }
    QVERIFY(shown > 1);
    QCOMPARE(percent, 100);
    QCOMPARE(sent, 10000);
}

// Ctrl-C during a long move: "!" goes out, the machine halts, the tool ends with 130.
void ToolTest::send_interruptStopsTheMachine()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 2, QStringLiteral("G1X300Y0F600"));
    QProcess process;
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "send", path });
    QTRY_VERIFY_WITH_TIMEOUT(own.emulator.isMoving(), 15000);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 130);
    QVERIFY(own.emulator.receivedBytes().contains('!'));
    QTRY_VERIFY(!own.emulator.isMoving());
    QVERIFY(own.emulator.x() < 300);
}

void ToolTest::send_missingFileSendsNothing()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    const Run run = tool(own.portArguments() + QStringList { "send", "/nonexistent/job.gcode" });
    QCOMPARE(run.status, 2);
    QVERIFY(run.err.contains(QStringLiteral("Cannot send /nonexistent/job.gcode: it cannot be read")));
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedLines().isEmpty());
}

// Programs that can never run whole are refused before the port is opened: exit 2, the file and the reason
// named, and the machine receives nothing (an empty program used to home the machine through its closing G30).
void ToolTest::send_refusedProgramReachesNoMachine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "it holds nothing to send";
    QTest::newRow("white space alone") << QByteArray("\n  \r\n\t\n") << "it holds nothing to send";
    QTest::newRow("Latin-1 text") << QByteArray("G0X1\nG0 ; Gr\xFC\xDF" "e\n") << "it is not text: no UTF-8 at byte offset 12 (line 2)";
    QTest::newRow("zero byte") << QByteArray("G0X1\nG0\0X2\n", 11) << "it is not text: a zero byte at byte offset 7 (line 2)";
    QTest::newRow("line longer than any machine takes") << QByteArray("G0X1\nG0X2\nG1 ;" + QByteArray(3996, 'x') + "\nG0X3\n")
        << "line 3 is 4001 bytes with its line end";
}

void ToolTest::send_refusedProgramReachesNoMachine()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    const Run run = tool(own.portArguments() + QStringList { "send", file.fileName() });
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(QStringLiteral("Cannot send %1: ").arg(file.fileName())) && run.err.contains(reason),
        qPrintable(run.err));
    QVERIFY(!run.err.contains(QStringLiteral("Done")));
    QVERIFY(!own.emulator.hostHasPortOpen());
    QVERIFY(own.emulator.receivedBytes().isEmpty());
}

// A line that the camera machine would take but the older family cannot (300 bytes against its 193) is found
// out once the machine is known: exit 2 with the facade's warning, and no G-code reaches the machine.
void ToolTest::send_lineTooLongForTheFamilyFound()
{
    TanagerEmulator emulator(rig::legacySettings());
    QVERIFY(emulator.start());
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("job.gcode")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("G0X1\nG1 ;" + QByteArray(295, 'x') + "\nG0X2\n");
    file.close();
    const Run run = tool({ "--port", emulator.portLocation() + QStringLiteral("=") + rig::kVirtualComPort, "send",
        file.fileName() });
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(QStringLiteral("Program not run: it has a line the machine can never take: line 2 is "
                                             "300 bytes with its line end, and the machine takes at most 193 bytes")),
        qPrintable(run.err));
    QVERIFY(emulator.receivedLines().isEmpty());
    QVERIFY(!emulator.receivedBytes().contains("G0X1"));
}

// A 30-second move fills the machine's buffer and it grants nothing until the move ends: after the bound
// (10 s) send says so in one line, and the job goes on until the operator stops it.
void ToolTest::send_grantStallIsShownAndTheJobGoesOn()
{
    OwnMachine own;
    QVERIFY(own.emulator.start());
    QTemporaryDir dir;
    const QString path = programFile(dir, 200, QStringLiteral("G1X300Y0F600"));
    QProcess process;
    process.start(QStringLiteral(LENSMARK_TOOL), own.portArguments() + QStringList { "send", path });
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("The machine has granted nothing for"), 60000);
    QCOMPARE(process.state(), QProcess::Running);
    QVERIFY(own.emulator.isMoving());
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 130);
}

// The image commands on the emulator's camera picture, as files: each writes its result and exits 0.
void ToolTest::imageCommands()
{
    QTemporaryDir dir;
    const QString scene = dir.filePath(QStringLiteral("scene.png"));
    QVERIFY(QImage::fromData(KestrelEmulator().frameAt(0.0), "JPG").transformed(QTransform().rotate(180)).save(scene));
    Run run = tool({ "rectify", scene, dir.filePath("rectified.png"), "--scale", "1.5" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QRegularExpression(QStringLiteral("markers: 6, reprojection error rms 0\\.\\d+ px"))), qPrintable(run.out));
    QVERIFY(run.out.contains(QStringLiteral("translation (3.0, -5.0, 490.0)")));
    QCOMPARE(QImage(dir.filePath("rectified.png")).size(), QSize(450, 297));
    run = tool({ "undistort", scene, dir.filePath("undistorted.jpg") });
    QCOMPARE(run.status, 0);
    QCOMPARE(QImage(dir.filePath("undistorted.jpg")).size(), QSize(1600, 1200));
    run = tool({ "binarize", dir.filePath("rectified.png"), dir.filePath("binary.png") });
    QCOMPARE(run.status, 0);
    const QImage binary(dir.filePath("binary.png"));
    QVERIFY(binary.isGrayscale() && binary.size() == QSize(450, 297));
    run = tool({ "trace", dir.filePath("binary.png"), dir.filePath("outlines.svg"), "--mm-per-pixel", "0.5" });
    QCOMPARE(run.status, 0);
    QFile svg(dir.filePath("outlines.svg"));
    QVERIFY(svg.open(QIODevice::ReadOnly));
    const QByteArray text = svg.readAll();
    QVERIFY(text.contains("width=\"225mm\" height=\"148.5mm\""));
    QCOMPARE(QString::number(text.count("<path ")) + " outlines", run.out.trimmed());
}

void ToolTest::imageCommandFailures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("no markers: rectify fails with the count") << QStringList { "rectify", "blank.png", "out.png" } << 1
                                                             << "0 of 6 markers found";
    QTest::newRow("not an image") << QStringList { "undistort", "notes.txt", "out.png" } << 2 << "Cannot read an image";
    QTest::newRow("missing output") << QStringList { "binarize", "blank.png" } << 2 << "takes IN and OUT";
    QTest::newRow("bad scale") << QStringList { "rectify", "blank.png", "out.png", "--scale", "big" } << 2 << "take numbers";
    QTest::newRow("scale not positive") << QStringList { "rectify", "blank.png", "out.png", "--scale", "0" } << 2 << "positive number";
}

void ToolTest::imageCommandFailures()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QImage blank(800, 600, QImage::Format_RGB32);
    blank.fill(Qt::white);
    blank.save(dir.filePath(QStringLiteral("blank.png")));
    QFile notes(dir.filePath(QStringLiteral("notes.txt")));
    notes.open(QIODevice::WriteOnly);
    notes.write("not a picture");
    notes.close();
    for (QString& argument : arguments) {
        if (argument.contains(QLatin1Char('.')))
            argument = dir.filePath(argument);
    }
    const Run run = tool(arguments);
    QCOMPARE(run.status, status);
    QVERIFY2(run.err.contains(said), qPrintable(run.err.left(300)));
}

void ToolTest::legacyMachineHasNoCamera()
{
    const Run identify = tool({ "--simulate=legacy", "identify" });
    QCOMPARE(identify.status, 0);
    QVERIFY(identify.out.contains(QStringLiteral("family: older family")));
    const Run capture = tool({ "--simulate=legacy", "capture", "x.png" });
    QCOMPARE(capture.status, 1);
    QVERIFY(capture.err.contains(QStringLiteral("no camera")));
}

void ToolTest::noMachineWithinWait()
{
    const Run run = tool({ "--wait", "1", "--port", "/nonexistent/ttyX=USB Serial Port", "identify" });
    QCOMPARE(run.status, 1);
    QVERIFY(run.err.contains(QStringLiteral("No machine found within 1 s.")));
}

QTEST_GUILESS_MAIN(ToolTest)
#include "tst_tool.moc"
