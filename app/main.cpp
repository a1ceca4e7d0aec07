#include "debugwindow.h"
#include "kestrelemulator.h"
#include "mainwindow.h"
#include "portcatalog.h"
#include "protocol.h"
#include "tanageremulator.h"
#include "uilog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {
// --simulate takes an optional value, which the parser cannot express: a bare one means the camera machine.
QStringList withSimulateValue(QStringList arguments)
{
    for (QString& argument : arguments) {
        if (argument == QLatin1String("--simulate") || argument == QLatin1String("-simulate"))
            argument = QStringLiteral("--simulate=camera");
    }
    return arguments;
}
}

int main(int argc, char* argv[])
{
#ifdef __GLIBC__
    // Every frame allocates and frees several buffers of 2 to 8 MB on two threads. glibc's malloc raises its
    // mmap threshold to the largest block freed, after which such buffers come from the heap arenas and
    // their memory is kept after release; with a fixed threshold they are mapped and given back each time.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Lensmark"));
    QCoreApplication::setApplicationVersion(MainWindow::kAppVersion.toString());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Camera focus utility for a laser engraving machine. Without options it looks for the "
                       "machine on the serial ports."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption simulateOption(QStringLiteral("simulate"),
        QStringLiteral("Run on the built-in machine emulator: camera (the default) or legacy."),
        QStringLiteral("camera|legacy"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Also try this serial port, as if its driver described it so, e.g. "
                       "/dev/ttyUSB0=\"USB Serial Port\". May be given more than once."),
        QStringLiteral("location=description"));
    const QCommandLineOption consoleOption(QStringLiteral("console"),
        QStringLiteral("Also open the debug console, beside the main window, on the same machine."));
    parser.addOption(simulateOption);
    parser.addOption(portOption);
    parser.addOption(consoleOption);

    // --help and --version are answered before any GUI object exists, so that they work without a display.
    // Qt's own options (-platform, -style, ...) are known only to QApplication, so a failed parse here is
    // not an error yet.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    (void)parser.parse(withSimulateValue(arguments));
    if (parser.isSet(helpOption) || parser.isSet(versionOption)) {
        QCoreApplication console(argc, argv);
        if (parser.isSet(helpOption))
            parser.showHelp(0);
        parser.showVersion();
    }

    QApplication app(argc, argv);
    parser.process(withSimulateValue(QCoreApplication::arguments()));

    std::unique_ptr<MachineEmulator> emulator;
    if (parser.isSet(simulateOption)) {
        const QString family = parser.value(simulateOption);
        if (family == QLatin1String("camera")) {
            emulator = std::make_unique<KestrelEmulator>();
        } else if (family == QLatin1String("legacy")) {
            emulator = std::make_unique<TanagerEmulator>();
        } else {
            qCCritical(lcUi).noquote() << "Unknown machine family for --simulate:" << family << "(camera or legacy)";
            return 2;
        }
        if (!emulator->start()) {
            qCCritical(lcUi) << "The machine emulator could not create a pseudo-terminal.";
            return 1;
        }
        PortCatalog::addExtraPort(emulator->portLocation(),
            family == QLatin1String("camera") ? Protocol::usbSerialPortDescription()
                                              : Protocol::virtualComPortDescription());
    }
    for (const QString& port : parser.values(portOption)) {
        const int equals = port.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            qCCritical(lcUi).noquote() << "--port takes LOCATION=DESCRIPTION, not" << port;
            return 2;
        }
        PortCatalog::addExtraPort(port.left(equals), port.mid(equals + 1));
    }

    MainWindow window;
    window.show();
    std::unique_ptr<DebugWindow> console;
    if (parser.isSet(consoleOption)) {
        console = std::make_unique<DebugWindow>();
        console->setMachine(window.machineFacade());
        console->move(window.frameGeometry().topRight() + QPoint(20, 0));
        console->show();
    }
    const int status = app.exec();
    console.reset(); // before the facade it points at
    return status;
}
