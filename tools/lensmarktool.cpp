// lensmark-tool: the machine and the image routines from the command line, without a display. It finds the
// machine through the same discovery as the app and drives it only through the facade. One table of commands
// drives the help, the dispatch and the checks of the command line.
// Exit status: 0 done, 1 the machine or the input failed, 2 a usage error, 130 interrupted.

#include "toolsupport.h"

#include "downloadmark.h"
#include "machine.h"
#include "machineoptions.h"
#include "productversion.h"
#include "simulatedmachine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

using namespace Tool;

namespace {
// Each entry gives, in order: the name, the arguments as help shows them, the help line, the least
// and most argument counts, the options the command takes and those it requires, what it needs, a
// check run before any machine is opened (nullptr for none), and the run itself. main and the help
// read only this table, so a command added here is listed, dispatched and checked.
const Command kCommands[] = {
    { "ports", "", "every serial port, which scan would try it and whether it opens", 0, 0, {}, {},
        Needs::Ports, nullptr, [](Invocation&, Machine*) { return listPorts(); } },
    { "identify", "", "family, firmware version and check result of the machine found", 0, 0, {}, {},
        Needs::Machine, nullptr, [](Invocation&, Machine* machine) { return identify(*machine); } },
    { "capture", "FILE", "one frame, saved as JPEG or PNG by the file's suffix", 1, 1, {}, {}, Needs::Camera,
        [](Invocation& invocation) { return checkOutput(invocation.words[1], true); },
        [](Invocation& invocation, Machine* machine) { return capture(*machine, invocation.words); } },
    { "offset", "[X Y]", "print the work offset, or write and commit it", 0, 2, {}, {}, Needs::Camera,
        &readOffset,
        [](Invocation& invocation, Machine* machine) {
            // invocation.offsetX and offsetY are read after readOffset, this command's check, has
            // run on the same invocation.
            return offset(*machine, invocation.words, invocation.offsetX, invocation.offsetY);
        } },
    { "flash", "", "both firmware downloads", 0, 0, { "stm", "esp" }, { "stm", "esp" }, Needs::Camera,
        &checkImages,
        [](Invocation& invocation, Machine* machine) {
            return flash(*machine, invocation.parser, invocation.options.stm, invocation.options.esp);
        } },
    { "send", "FILE.gcode", "stream a G-code program, placed by --at and --rotate; Ctrl-C stops the machine", 1, 1,
        { "at", "rotate", "anchor" }, {}, Needs::Machine, &readPlacedProgram,
        [](Invocation& invocation, Machine* machine) {
            // jobPlacement holds what readPlacedProgram stored when a placement option was given,
            // and is left as it was otherwise.
            return sendProgram(*machine, invocation.program, invocation.jobPlacement);
        } },
    { "job", "DESIGN.svg", "the design's outlines as a G-code program, written to --out", 1, 1,
        { "out", "power", "feed", "passes", "constant-power" }, { "out" }, Needs::Files, &checkJob,
        [](Invocation& invocation, Machine*) { return writeJob(invocation); } },
    { "frame", "FILE.gcode", "run the head around the placed job's box with the laser off", 1, 1,
        { "at", "rotate", "anchor" }, {}, Needs::Machine, &readFrame,
        [](Invocation& invocation, Machine* machine) { return sendProgram(*machine, invocation.program); } },
    { "undistort", "IN OUT", "remove the camera's fisheye distortion", 2, 2, { "lens" }, {}, Needs::Files,
        &checkUndistort, &runImageCommand },
    { "rectify", "IN OUT", "the work area from above, by its six markers", 2, 2, { "scale", "height" }, {},
        Needs::Files, [](Invocation& invocation) { return checkOutput(invocation.words[2], true); },
        &runImageCommand },
    { "binarize", "IN OUT", "black and white at Otsu's threshold", 2, 2, {}, {}, Needs::Files,
        [](Invocation& invocation) { return checkOutput(invocation.words[2], true); }, &runImageCommand },
    { "trace", "IN OUT.svg", "the dark shapes as filled SVG outlines, holes kept", 2, 2,
        { "levels", "mm-per-pixel", "tolerance" }, {}, Needs::Files,
        [](Invocation& invocation) {
            // The tolerance is checked first, and the output only when the tolerance passes; the
            // first status other than kGoOn is returned.
            const int tolerance = checkTolerance(invocation);
            return tolerance != kGoOn ? tolerance : checkOutput(invocation.words[2], false);
        },
        &runImageCommand },
    { "scan", "OUT",
        "the work area in machine mm (X right, Y up): a picture by OUT's suffix, or outlines as .svg", 1, 1,
        { "scale", "lens", "program", "height", "tolerance" }, {}, Needs::Camera, &checkScan,
        [](Invocation& invocation, Machine* machine) { return scan(*machine, invocation); } },
    { "calibrate", "[PICTURE...]",
        "calibrate the lens from views of a checkerboard: the pictures given, else camera frames until enough",
        0, 1000, { "board", "square", "out", "coverage" }, { "board", "square", "out" }, Needs::Camera,
        &checkCalibrate, &calibrate },
    { "move", "X Y", "move the head to machine X, Y (mm) and wait until it is there", 2, 2, {}, {},
        Needs::Machine, &readMove,
        [](Invocation& invocation, Machine* machine) {
            // moveX and moveY are read after readMove, this command's check, has run on the same
            // invocation.
            return move(*machine, invocation.moveX, invocation.moveY);
        } },
    { "check-accuracy", "",
        "burn a 4 x 4 grid of marks on scrap material in --area, find them with the camera, report the errors in "
        "mm and store the camera-to-laser correction",
        0, 0, { "area", "power", "feed", "out", "lens", "height", "dry-run" }, { "area" }, Needs::Camera,
        &checkAccuracyChecks,
        [](Invocation& invocation, Machine* machine) { return checkAccuracy(*machine, invocation); } },
    { "outline", "X,Y|X1,Y1,X2,Y2",
        "outline the shape on the bed under machine X,Y (or every shape inside the box) with a margin, as a job "
        "written to --out (G-code or SVG) or run with --send",
        1, 1, { "out", "margin", "power", "feed", "passes", "constant-power", "lens", "height", "send" }, {},
        Needs::Camera, &checkOutline, [](Invocation& invocation, Machine* machine) { return outline(*machine, invocation); } },
    { "work-area", "", "print the stored work area, or change and store it", 0, 0,
        { "corner", "x-axis", "y-axis", "lens", "height" }, {}, Needs::Settings, nullptr,
        [](Invocation& invocation, Machine*) { return workArea(invocation); } },
    { "calibration-board", "OUT.svg", "a checkerboard to print for calibrate, in millimetres", 1, 1,
        { "board", "square" }, { "board", "square" }, Needs::Files,
        [](Invocation& invocation) {
            // The board is read first, and the output is checked only when the board passes.
            const int board = readBoard(invocation);
            return board != kGoOn ? board : checkOutput(invocation.words[1], false);
        },
        [](Invocation& invocation, Machine*) { return calibrationBoard(invocation); } },
};

// This is a linear search in table order, and every name in the table is distinct. An unknown name
// gives nullptr, which main reports together with the list of names.
const Command* findCommand(const QString& name)
{
    for (const Command& command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

// The names come in table order, for the positional argument's help and for the unknown-command
// message.
QStringList commandNames()
{
    QStringList names;
    for (const Command& command : kCommands)
        names << QLatin1String(command.name);
    return names;
}

// A command as the help shows it: its arguments, then its options ("[--scale S]", required ones bare).
QString synopsis(const Command& command, const ToolOptions& options)
{
    QString text = QLatin1String(command.name);
    // An empty arguments string starts with its terminator, so commands without arguments get no
    // trailing space.
    if (*command.arguments)
        text += QLatin1Char(' ') + QLatin1String(command.arguments);
    for (const QString& name : command.options) {
        // byName's result is used unchecked, so every name in a command's options list must be one
        // that ToolOptions knows.
        const QString value = options.byName(name)->valueName();
        // An option without a value name shows as a bare flag: --dry-run becomes "[--dry-run]",
        // while a valued option gives "[--name V]". A required option drops the brackets.
        const QString option = value.isEmpty() ? QStringLiteral("--") + name : QStringLiteral("--%1 %2").arg(name, value);
        text += command.required.contains(name) ? QLatin1Char(' ') + option : QStringLiteral(" [%1]").arg(option);
    }
    return text;
}

QString description(const ToolOptions& options)
{
    QString text = QStringLiteral("The machine and its camera pictures from the command line.\n\nCommands:\n");
    // Appends every command whose needs is in the group, in table order. The three groups below
    // cover every needs value used in the table, so each command is listed exactly once.
    auto list = [&](std::initializer_list<Needs> needs) {
        for (const Command& command : kCommands) {
            if (std::find(needs.begin(), needs.end(), command.needs) == needs.end())
                continue;
            const QString left = QStringLiteral("  ") + synopsis(command, options);
            // A synopsis of up to 30 characters is padded to 32 and the help follows on the same
            // line. A longer one ends the line, and its help starts on the next line after 32
            // spaces. "  ports" is 7 characters, so it is padded with 25 spaces.
            text += left.size() < 31 ? left.leftJustified(32) : left + QStringLiteral("\n") + QString(32, QLatin1Char(' '));
            text += QLatin1String(command.help) + QLatin1Char('\n');
        }
    };
    list({ Needs::Ports, Needs::Machine, Needs::Camera });
    text += QStringLiteral("\nImage commands (no machine needed; PNG, JPEG or any image Qt reads):\n");
    list({ Needs::Files });
    text += QStringLiteral("\nSettings (no machine needed; stored where the application keeps them):\n");
    list({ Needs::Settings });
    text += QStringLiteral("\nExit status: 0 done, 1 the machine or the input failed, 2 usage, 130 interrupted.");
    return text;
}

// A negative number is a value, not an option: "--height -15" is "--height=-15". One that follows no
// option taking a value is a positional argument ("offset 1.5 -7"), so the options end before it.
QStringList withNegativeNumbers(QStringList arguments, const QList<QCommandLineOption>& options)
{
    // Only options with a value name take a value, and each is matched only as "--" plus its first
    // name. A negative number after any other spelling of the option is not joined.
    QStringList valued;
    for (const QCommandLineOption& option : options) {
        if (!option.valueName().isEmpty())
            valued << QStringLiteral("--") + option.names().first();
    }
    // A word counts as negative when it parses as a number and starts with a minus: "-15" and
    // "-1.5" do, "--" and "-x" do not.
    const auto negativeNumber = [](const QString& word) {
        bool number = false;
        word.toDouble(&number);
        return number && word.startsWith(QLatin1Char('-'));
    };
    // Index 0 is the program's name.
    for (int i = 1; i < arguments.size(); ++i) {
        // Words after "--" are already positional and are left as they are.
        if (arguments[i] == QLatin1String("--"))
            break;
        if (valued.contains(arguments[i]) && i + 1 < arguments.size() && negativeNumber(arguments[i + 1])) {
            // takeAt removes the value, so the next pass looks at the word after it: "--height -15
            // scan" becomes "--height=-15 scan".
            arguments[i] += QLatin1Char('=') + arguments.takeAt(i + 1);
        } else if (negativeNumber(arguments[i])) {
            // The inserted "--" ends the options, so this number and every later word, options
            // included, are positional: "offset 1.5 -7" becomes "offset 1.5 -- -7".
            arguments.insert(i, QStringLiteral("--"));
            break;
        }
    }
    return arguments;
}

}

int main(int argc, char* argv[])
{
    // scan writes the size of a program's path into its picture, check-accuracy its figures into the error
    // picture, and text needs the font database of a GUI application; the offscreen platform gives one without
    // a display. Every other command stays without.
    const auto named = [&](const char* word, bool prefix) {
        // argv is searched before any application object exists. With prefix set the word only has
        // to begin the argument, so "--program=path" counts as --program.
        return std::any_of(argv + 1, argv + argc, [&](const char* argument) {
            return prefix ? std::strncmp(argument, word, std::strlen(word)) == 0
                          : std::strcmp(argument, word) == 0;
        });
    };
    const bool paints = (named("scan", false) && named("--program", true)) || named("check-accuracy", false);
    if (paints)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication derives from QCoreApplication, so one pointer holds either, and it lives
    // until main returns.
    const std::unique_ptr<QCoreApplication> application = paints
        ? std::make_unique<QGuiApplication>(argc, argv)
        : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lensmark-tool"));
    QCoreApplication::setApplicationVersion(productVersion().toString());
    const ToolOptions options;
    MachineOptions machineOptions;
    QCommandLineParser parser;
    // The help text is built from the command table, so it lists the same commands that are
    // dispatched.
    parser.setApplicationDescription(description(options));
    const QCommandLineOption helpOption = parser.addHelpOption();
    machineOptions.addTo(parser);
    parser.addOptions(options.all());
    parser.addPositionalArgument(QStringLiteral("command"), commandNames().join(QStringLiteral(", ")),
        QStringLiteral("command [arguments]"));

    // This is every option the parser knows, the machine's included, so a negative value after any
    // valued option is joined.
    const QList<QCommandLineOption> all = options.all() + machineOptions.options();
    // The arguments are normalized, then negative numbers are rewritten, and only then parsed; a
    // parse error is a usage error.
    const QStringList arguments
        = withNegativeNumbers(MachineOptions::normalized(QCoreApplication::arguments(), commandNames()), all);
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // help-all is looked up by name, since it is not the option object that addHelpOption returns.
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all"))) {
        say(parser.helpText());
        return 0;
    }
    if (parser.isSet(options.version)) {
        say(QStringLiteral("lensmark-tool %1").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    // Quiet unless asked: the product's debug and info messages go through its logging categories.
    if (!parser.isSet(options.verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("lensmark.*.debug=false\nlensmark.*.info=false"));

    // words are the positional arguments: words[0] is the command and the rest are its arguments.
    Invocation invocation { parser, options, parser.positionalArguments() };
    const QStringList& words = invocation.words;
    if (words.isEmpty())
        return usage(QStringLiteral("No command given."));
    const Command* command = findCommand(words.first());
    if (!command)
        return usage(QStringLiteral("Unknown command: %1 (one of %2)").arg(words.first(), commandNames().join(QStringLiteral(", "))));
    const QString name = words.first();

    // --wait and the machine options apply only to commands that reach a machine or its ports. For
    // file and settings commands they are refused like any other stray option.
    const bool machineOptionsApply = command->needs != Needs::Files && command->needs != Needs::Settings;
    for (const QString& option : parser.optionNames()) {
        // --verbose is taken by every command. Any other option must be in the command's list, or
        // be a machine option that applies.
        const bool applies = option == QLatin1String("verbose") || command->options.contains(option)
            || (machineOptionsApply
                && (options.wait.names().contains(option) || machineOptions.names().contains(option)));
        if (!applies)
            return usage(QStringLiteral("--%1 is not an option of %2.").arg(option, name));
    }
    // given leaves out the command's name: "move 10" gives 1, under move's least of 2, and is
    // refused as "move takes X Y (1 given)."
    const int given = int(words.size()) - 1;
    if (given < command->minArguments || given > command->maxArguments) {
        return usage(*command->arguments ? QStringLiteral("%1 takes %2 (%3 given).").arg(name, QLatin1String(command->arguments)).arg(given)
                                         : QStringLiteral("%1 takes no arguments (%2 given).").arg(name).arg(given));
    }
    // At the first missing option, all the required ones are named: check-accuracy without --area
    // is told it needs --area with its value name.
    for (const QString& option : command->required) {
        if (!parser.isSet(option)) {
            QStringList needed;
            for (const QString& required : command->required)
                needed << QStringLiteral("--%1 %2").arg(required, options.byName(required)->valueName());
            return usage(QStringLiteral("%1 needs %2.").arg(name, needed.join(QStringLiteral(" and "))));
        }
    }
    bool waitOk = false;
    const int waitSeconds = parser.value(options.wait).toInt(&waitOk);
    // The upper bound keeps waitSeconds * 1000, the milliseconds passed to waitFor, within an int.
    if (!waitOk || waitSeconds < 0 || waitSeconds > std::numeric_limits<int>::max() / 1000)
        return usage(QStringLiteral("--wait takes a number of seconds, not %1.").arg(parser.value(options.wait)));
    // The machine options and every simulation setting are judged before the command's check and
    // before any emulator or port is opened. A bad one is a usage error with nothing started.
    if (!machineOptions.read(parser))
        return usage(machineOptions.errorText());
    if (const QString problem
        = simulatedMaterialProblem(machineOptions.material(), machineOptions.materialThickness());
        !problem.isEmpty())
        return usage(problem);
    if (const QString problem = simulatedLaserProblem(machineOptions.laserOffset()); !problem.isEmpty())
        return usage(problem + QLatin1Char('.'));
    SimulatedCamera simulatedCamera = simulatedCameraOf(machineOptions);
    if (const QString problem = simulatedLensProblem(simulatedCamera); !problem.isEmpty())
        return usage(problem + QLatin1Char('.'));
    if (const QString problem = readSimulatedSheet(simulatedCamera); !problem.isEmpty())
        return usage(problem + QLatin1Char('.'));
    // check is nullptr for ports, identify and work-area. For the others, any status other than
    // kGoOn ends main with that status.
    if (command->check) {
        const int status = command->check(invocation);
        if (status != kGoOn)
            return status;
    }

    // File and settings commands, and any command whose check left invocation.filesOnly true, run
    // with no machine and no emulator.
    if (command->needs == Needs::Files || command->needs == Needs::Settings || invocation.filesOnly)
        return command->run(invocation, nullptr);

    // The emulator is null when none is asked for; then no pseudo-terminal is started, and the
    // ports are registered with an empty location.
    const std::unique_ptr<MachineEmulator> emulator = makeSimulatedMachine(machineOptions.simulationName(),
        machineOptions.material(), simulatedCamera, machineOptions.materialThickness(),
        machineOptions.laserOffset());
    if (emulator && !emulator->start()) {
        complain(QStringLiteral("The machine emulator could not create a pseudo-terminal."));
        return 1;
    }
    // The ports are registered before the ports command runs and before the machine looks for one.
    machineOptions.registerPorts(emulator ? emulator->portLocation() : QString());

    if (command->needs == Needs::Ports)
        return command->run(invocation, nullptr);

    Machine machine;
    // Both the connection and the machine state have to report connected before waitSeconds runs
    // out. Otherwise the complaint is followed by the download advice, when there is any.
    if (!waitFor([&] { return machine.isConnected() && machine.machineState().isConnected(); }, waitSeconds * 1000)) {
        complain(QStringLiteral("No machine found within %1 s.").arg(waitSeconds));
        if (const QString advice = DownloadMark::advice(); !advice.isEmpty())
            complain(advice);
        return 1;
    }
    // A machine that answers is not waiting in a download: a mark from one cut short is out of date.
    if (name != QLatin1String("flash"))
        DownloadMark::clear();
    // Camera commands run only on the Kestrel family. On any other family the run ends with 1
    // before the command starts.
    if (command->needs == Needs::Camera && machine.machineFamily() != MachineFamily::Kestrel) {
        complain(QStringLiteral("The machine found has no camera, work offset or firmware download."));
        return 1;
    }
    return command->run(invocation, &machine);
}
