#include "debugwindow.h"
#include "simulatedmachine.h"
#include "machineoptions.h"
#include "mainwindow.h"
#include "uilog.h"
#include "workareawindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <memory>
#include <optional>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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
    MachineOptions machineOptions;
    const QCommandLineOption consoleOption(QStringLiteral("console"),
        QStringLiteral("Also open the debug console, beside the main window, on the same machine."));
    const QCommandLineOption workAreaOption(QStringLiteral("work-area"),
        QStringLiteral("Also open the work-area window: the camera's picture in machine millimetres."));
    const QCommandLineOption programOption(QStringLiteral("program"),
        QStringLiteral("The job: a G-code program, or an SVG design, drawn over the work-area window where it will "
                       "land."),
        QStringLiteral("FILE"));
    const QCommandLineOption atOption(QStringLiteral("at"),
        QStringLiteral("Place the job's box with its centre at X,Y (machine mm)."), QStringLiteral("X,Y"));
    const QCommandLineOption rotateOption(QStringLiteral("rotate"),
        QStringLiteral("Turn the job by DEG degrees, counter-clockwise, about its box's centre."), QStringLiteral("DEG"));
    machineOptions.addTo(parser);
    parser.addOption(consoleOption);
    parser.addOption(workAreaOption);
    parser.addOption(programOption);
    parser.addOption(atOption);
    parser.addOption(rotateOption);

    // --help and --version are answered before any GUI object exists, so that they work without a display.
    // Qt's own options (-platform, -style, ...) are known only to QApplication, so a failed parse here is
    // not an error yet.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    (void)parser.parse(MachineOptions::normalized(arguments));
    if (parser.isSet(helpOption) || parser.isSet(versionOption)) {
        QCoreApplication console(argc, argv);
        if (parser.isSet(helpOption))
            parser.showHelp(0);
        parser.showVersion();
    }

    QApplication app(argc, argv);
    parser.process(MachineOptions::normalized(QCoreApplication::arguments()));

    if (!machineOptions.read(parser)) {
        qCCritical(lcUi).noquote() << machineOptions.errorText();
        return 2;
    }
    std::optional<QPointF> placeAt;
    std::optional<double> turn;
    if (parser.isSet(atOption) || parser.isSet(rotateOption)) {
        QString problem;
        if (!parser.isSet(programOption))
            problem = QStringLiteral("--at and --rotate place the job: they need --program.");
        placeAt = parser.isSet(atOption) ? Placement::pointFromText(parser.value(atOption)) : std::optional<QPointF>();
        turn = parser.isSet(rotateOption) ? Placement::angleFromText(parser.value(rotateOption)) : std::optional<double>(0.0);
        if (parser.isSet(atOption) && !placeAt)
            problem = QStringLiteral("--at takes X,Y in millimetres, not %1.").arg(parser.value(atOption));
        if (!turn)
            problem = QStringLiteral("--rotate takes an angle in degrees from -360 to 360, not %1.").arg(parser.value(rotateOption));
        if (!problem.isEmpty()) {
            qCCritical(lcUi).noquote() << problem;
            return 2;
        }
    }
    const QString materialProblem
        = simulatedMaterialProblem(machineOptions.material(), machineOptions.materialThickness());
    if (!materialProblem.isEmpty()) {
        qCCritical(lcUi).noquote() << materialProblem;
        return 2;
    }
    const QString laserProblem = simulatedLaserProblem(machineOptions.laserOffset());
    if (!laserProblem.isEmpty()) {
        qCCritical(lcUi).noquote() << laserProblem;
        return 2;
    }
    SimulatedCamera simulatedCamera = simulatedCameraOf(machineOptions);
    const QString lensProblem = simulatedLensProblem(simulatedCamera);
    if (!lensProblem.isEmpty()) {
        qCCritical(lcUi).noquote() << lensProblem;
        return 2;
    }
    const QString drawingProblem = readSimulatedSheet(simulatedCamera);
    if (!drawingProblem.isEmpty()) {
        qCCritical(lcUi).noquote() << drawingProblem;
        return 2;
    }
    const std::unique_ptr<MachineEmulator> emulator = makeSimulatedMachine(machineOptions.simulationName(),
        machineOptions.material(), simulatedCamera, machineOptions.materialThickness(),
        machineOptions.laserOffset());
    if (emulator && !emulator->start()) {
        qCCritical(lcUi) << "The machine emulator could not create a pseudo-terminal.";
        return 1;
    }
    machineOptions.registerPorts(emulator ? emulator->portLocation() : QString());

    MainWindow window;
    window.show();
    // The emulator's camera is known to this session: the plain one has no lens, the fisheye one the
    // camera's constants. The stored setting, which is the real machine's, is left as it is.
    if (emulator)
        window.workAreaWindow()->setSessionLens(
            machineOptions.simulationName() == QLatin1String("fisheye") ? QStringLiteral("constants")
                                                                         : QStringLiteral("none"));
    std::unique_ptr<DebugWindow> console;
    if (parser.isSet(consoleOption)) {
        console = std::make_unique<DebugWindow>();
        console->setMachine(window.machineFacade());
        console->placeBeside(&window);
        console->show();
        // The console's program is the facade's, and so the one drawn over the work area.
    }
    // A program that cannot be used is named in the work-area window's status line; the app goes on.
    if (parser.isSet(programOption) && window.workAreaWindow()->openProgramFile(parser.value(programOption))
        && (placeAt || turn)) {
        // Placed once the program's box is known; without --at its centre stays where the program puts it.
        window.workAreaWindow()->placeCentreAt(placeAt, turn.value_or(0.0));
    }
    if (parser.isSet(workAreaOption))
        window.showWorkArea();
    const int status = app.exec();
    console.reset(); // before the facade it points at
    return status;
}
