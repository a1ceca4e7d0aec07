#pragma once

// The command-line options that say where the machine is, read alike by the app and lensmark-tool:
// --simulate[=camera|fisheye|legacy] runs on the built-in emulator (the caller creates it; its port is then
// registered under the description its family's driver reports), --port LOCATION=DESCRIPTION, which may
// be given more than once, adds a port to the catalog under a description, --material X,Y,W,H[,THICKNESS]
// lays a sheet of material on the simulated camera machine's bed, --lens-camera FX,FY,CX,CY and
// --lens-distortion K1,K2,K3,K4 give the simulated fisheye machine another lens, --checkerboard
// COLSxROWS,SQUARE holds a checkerboard in front of the simulated camera, --laser-offset DX,DY[,DEGREES]
// puts the simulated camera machine's laser out of line, and --sheet FILE,X,Y,W lays a drawing on its bed.

#include <QCommandLineOption>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

class QCommandLineParser;

class MachineOptions {
public:
    enum class Simulation { None, Camera, Fisheye, Legacy };

    MachineOptions();

    const QCommandLineOption& simulateOption() const { return simulate; }
    const QCommandLineOption& portOption() const { return port; }
    const QCommandLineOption& materialOption() const { return materialSheet; }
    const QCommandLineOption& lensCameraOption() const { return lensCameraValues; }
    const QCommandLineOption& lensDistortionOption() const { return lensDistortionValues; }
    const QCommandLineOption& checkerboardOption() const { return checkerboardValue; }
    const QCommandLineOption& laserOffsetOption() const { return laserOffsetValues; }
    const QCommandLineOption& sheetOption() const { return sheetDrawing; }
    // Every option named above, in that order: what addTo() adds, and what a program that takes them checks
    // a given option against (an option added here is then taken everywhere without a word elsewhere).
    QList<QCommandLineOption> options() const;
    QStringList names() const;
    void addTo(QCommandLineParser& parser) const;

    // The arguments as QCommandLineParser takes them. --simulate has an optional value, which the parser
    // cannot express: alone it means the camera machine, and "--simulate VALUE" is "--simulate=VALUE" unless
    // VALUE is an option or one of `commands`, the words a program takes as its command ("--simulate
    // identify" keeps its command).
    static QStringList normalized(const QStringList& arguments, const QStringList& commands = {});

    // Takes the values parsed; false, with errorText() naming the value and the reason, if one is bad.
    bool read(const QCommandLineParser& parser);
    QString errorText() const { return error; }

    Simulation simulation() const { return simulated; }
    // The simulated family as the option names it ("camera", "fisheye", "legacy"); empty when not simulating.
    QString simulationName() const;
    // The description the simulated family's driver reports, under which discovery tries the emulator.
    QString simulatedPortDescription() const;
    // The --material sheet in machine millimetres (x, y, width, height); null when not given. Where it may
    // lie, and how thick it may be, is the emulator's to say.
    QRectF material() const { return sheet; }
    // The --material sheet's thickness in millimetres, the fifth value; 0 when not given.
    double materialThickness() const { return sheetThicknessMm; }
    // The --lens-camera FX, FY, CX, CY and --lens-distortion K1..K4 of the simulated fisheye lens; empty
    // when not given.
    QVector<double> lensCamera() const { return lensCameraNumbers; }
    QVector<double> lensDistortion() const { return lensDistortionNumbers; }
    // The --checkerboard's inner corners (columns x rows) and square in millimetres; empty and 0 when not
    // given.
    QSize checkerboard() const { return checkerboardInner; }
    double checkerboardSquare() const { return checkerboardSquareMm; }
    // The --laser-offset DX, DY in millimetres and DEGREES (0 when not given); empty when the option is not
    // given. How far a laser may be off is the emulator's to say.
    QVector<double> laserOffset() const { return laserOffsetNumbers; }
    // The --sheet drawing: the picture's file (everything before the last three commas, so a name may hold
    // commas), its top-left corner in machine millimetres and its width; empty, null and 0 when not given.
    // Whether the file is a picture, and where it may lie, is the emulator's to say.
    QString sheetFile() const { return sheetPath; }
    QPointF sheetTopLeft() const { return sheetCorner; }
    double sheetWidth() const { return sheetWidthMm; }
    // The --port ports as location and description, in the order given.
    QList<QPair<QString, QString>> ports() const { return extraPorts; }

    // Adds the --port ports to the port catalog, after the emulator's port at emulatorLocation if simulating.
    void registerPorts(const QString& emulatorLocation = QString()) const;

private:
    QCommandLineOption simulate;
    QCommandLineOption port;
    QCommandLineOption materialSheet;
    QCommandLineOption lensCameraValues;
    QCommandLineOption lensDistortionValues;
    QCommandLineOption checkerboardValue;
    QCommandLineOption laserOffsetValues;
    QCommandLineOption sheetDrawing;
    Simulation simulated = Simulation::None;
    QRectF sheet;
    double sheetThicknessMm = 0.0;
    QVector<double> lensCameraNumbers;
    QVector<double> lensDistortionNumbers;
    QSize checkerboardInner;
    double checkerboardSquareMm = 0.0;
    QVector<double> laserOffsetNumbers;
    QString sheetPath;
    QPointF sheetCorner;
    double sheetWidthMm = 0.0;
    QList<QPair<QString, QString>> extraPorts;
    QString error;
};
