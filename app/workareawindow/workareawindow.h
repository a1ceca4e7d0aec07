#pragma once

// The work area in machine millimetres: each camera frame undistorted and rectified through one lookup table,
// with a grid, rulers, the pointer's machine coordinates and a program's path where the job will land. A
// double click moves the head there. The markers are looked for on a worker thread, one frame at a time, and
// the fit is renewed only when asked (Refit), when there is none yet, or when the markers have drifted from
// it; a frame that shows no good fit keeps the last good correction and says why on the picture.
//
// The job is the facade's: the program (a G-code file, or an SVG design made into one with the burning
// settings remembered) and its placement on the bed, shown as a box over the picture that is dragged, turned
// by its handle, moved by the arrow keys or typed into the fields. Start runs it as placed, Frame runs the
// head around the placed box; while it runs the burnt part of its path is drawn in its own colour, with the
// time gone and the time left.

#include "jobplacement.h"
#include "markermeasuring.h"
#include "programdrawing.h"
#include "shapeoutline.h"
#include "svgdesign.h"
#include "workareacorrection.h"
#include "workareasettings.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

class AccuracyCheckDialog;
class Machine;
class WorkAreaView;
struct WorkAreaWindowForm;

class WorkAreaWindow : public QMainWindow {
    Q_OBJECT
public:
    // Pixels per millimetre of the corrected picture: 900 x 594 for the work area.
    static constexpr double kViewScale = 3.0;

    // Starts with the stored placement (a stored value that cannot be read is named in the status line).
    explicit WorkAreaWindow(QWidget* parent = nullptr);
    ~WorkAreaWindow() override;

    // The facade whose frames are shown and which moves the head; null detaches.
    void setMachine(Machine* machine);
    // The lens of this session's camera in place of the stored one (the emulator's, which knows its lens),
    // until one is chosen in the window; it is not saved. Refused, with the reason returned, for a lens that
    // is none of the known ones.
    QString setSessionLens(const QString& lens);
    // Makes a calibration file the lens and stores it, as choosing it under "Calibration file…" does. A file
    // that cannot be used is refused (the reason shown and returned) and the lens in use stays.
    QString chooseLensFile(const QString& path);
    // The placement in use; a usable one is saved and rebuilds the correction (the next frame fits afresh).
    // Returns why it was refused, or empty.
    QString setPlacement(const WorkAreaSettings& placement);
    WorkAreaSettings placement() const { return inUse; }

    // The job's program (the facade's, with a machine): drawn over the view as the facade will send it (its
    // origin rewriting applied); source names it in the window ("the console's program", a file name).
    void setProgram(const QString& text, const QString& source);
    QString program() const { return programText; }
    // Reads a program file by the rule of every program door, or an SVG design (a name ending in .svg) made
    // into a program with the burning settings in use; the job starts as designed. False, with the reason in
    // the status line, when it cannot be used.
    bool openProgramFile(const QString& path);

    // Where the job is placed (as designed for a new program): given to the facade, which sends it so.
    void setJobPlacement(const JobPlacement& placement);
    JobPlacement jobPlacement() const { return placed; }
    // Places the job's box centred at a point (where the program puts it, without one), turned about its
    // centre, as soon as its box is known (at once when it is).
    void placeCentreAt(std::optional<QPointF> centre, double angleDegrees);
    // The program's own box (around its burning moves, or all its moves), in its millimetres; null until its
    // path has been read.
    QRectF jobDesignBox() const { return designBox; }
    // An SVG design's size, 1 as drawn; refused (the reason returned and shown) for a G-code program or a
    // factor outside 0.01 to 100. The box's centre stays where it was placed.
    QString setDesignScale(double factor);
    // The burning settings of an SVG design: stored, and the design's program made again. Refused (the reason
    // returned) when they cannot be used.
    QString setSvgSettings(const SvgJobSettings& settings);
    SvgJobSettings svgJobSettings() const { return svgSettings; }
    bool hasSvgDesign() const { return design.has_value(); }

    const WorkAreaCorrection& correction() const { return *measuring.correction(); }
    WorkAreaView* view() const;
    // True from the start of a look at the markers until the window has taken its result: a look that has
    // ended on its thread but not yet been taken still counts, so that a new one cannot replace its result.
    bool isMeasuring() const { return measuring.isMeasuring(); }
    // True while the program is read or its path drawn, off the window's thread, until the window shows it.
    bool isDrawingProgram() const { return drawing.isDrawing(); }
    // Frames that arrived while the markers were being looked for on another and were not looked at.
    int framesNotMeasured() const { return measuring.skipped(); }

public slots:
    // A raw camera frame, upright, as the facade's captured signal gives it.
    void showFrame(const QImage& frame);
    // A new fit on the next frame, whatever the drift.
    void refit();
    void moveHeadTo(QPointF machine);
    // Start runs the facade's program, the one drawn here (refused, with the reason in the status line, without
    // a machine or when the facade refuses it); Stop stops the machine.
    void startJob();
    void stopJob();
    // Frame runs the head around the box of what the program burns, with the laser off; refused, with the
    // reason in the status line, without a machine, without a program, while a job runs or beyond the travel.
    void frameJob();
    // The burn-and-check dialog, opened with the machine, setting and lens in use (made when first asked); a
    // correction it finds, with storing on, is stored and used at once.
    AccuracyCheckDialog* openAccuracyCheck();
    // The shape on the bed under a machine point (on the latest frame, through the fit in use, at the finer
    // scale of ShapeOutline), outlined with the margin field's millimetres, made the job: a design of its
    // outlines burnt with the SVG settings, as designed (it lies where it was seen). Refused, with the reason
    // shown and returned: no frame or fit yet, no shape there, a shape off the picture, beyond the travel.
    QString outlineShapeAt(QPointF machine);
    // The same for every shape wholly inside a box on the bed (machine mm), outlined together.
    QString outlineShapesIn(QRectF machineBox);
    // The corrected picture of the latest frame written as PNG, its scale and the machine point of its
    // top-left pixel written in the file (text keys "Scale" and "Origin", and its dots per metre). The reason
    // it was not written, or empty.
    QString saveViewPicture(const QString& path);

signals:
    // The view picture was renewed from a frame.
    void frameShown();
    // A new correction was adopted.
    void fitAdopted();

protected:
    // Closing stops a drawing under way (a hidden window draws nothing); showing again draws what is due.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A design made the job, as designed; source names it.
    void useDesign(const SvgDesign& design, const QString& source);
    // What outlineShapeAt and outlineShapesIn share: find gives the outlines in the finer view of the latest
    // frame, with the margin; what names the pick in the status line ("the shape at X 10.0, Y 20.0").
    QString outlinePicked(const std::function<ShapeOutlineResult(const cv::Mat&, const WorkAreaCorrection&, double)>& find,
        const QString& what, const QString& source);
    void measured(const MarkerMeasurement& result);
    void renderLastFrame();
    void showNotes();
    void applyPlacement(const WorkAreaSettings& placement, bool save);
    void readPlacementFields();
    void showPlacement();
    void showProgram();
    void drawProgram();
    void programDrawn(const DrawnProgram& result);
    void describeProgram();
    void refreshProgramIfOffsetChanged();
    void chooseProgramFile();
    void adoptProgram(const QString& text, const QString& source);
    bool openDesign(const QString& path);
    void makeDesignProgram();
    void readSvgFields();
    void takeFacadeJob();
    void readJobFields();
    void showJobPlacement();
    void placeAndPush(const JobPlacement& placement, bool redraw);
    void jobBegan();
    void showJobProgress(qreal processRate);
    void jobEnded(const QString& how);
    void showPointer(QPointF machine);
    void setStatus(const QString& text);

    WorkAreaWindowForm* ui = nullptr;
    Machine* machine = nullptr;
    WorkAreaSettings stored; // as saved: what the window's changes are written over
    WorkAreaSettings inUse; // stored, with this session's lens while the window has not been given one
    // The markers looked for in each frame, one at a time, on a worker thread; it holds the correction in use
    // and the latest frame.
    MarkerMeasuring measuring;
    QString correctionNote; // why the last look at the markers gave no usable fit
    QString frameNote; // why the last frame could not be shown
    QString lensNote; // why the lens in use is suspect, after a fit through it
    AccuracyCheckDialog* accuracyDialog = nullptr;
    QString programText;
    QString programSource;
    // The program as the facade would send it, read into a path and drawn over the picture off the window's
    // thread, one drawing at a time; nowhere while the window is hidden. Closing or destroying the window
    // stops it, so that neither the window nor the application's end (which waits for the thread pool) waits
    // for a drawing nobody will see.
    ProgramDrawing drawing;
    bool programOffsetEnabled = false;
    QPointF programOffset;

    JobPlacement placed; // anchored at the design box's centre once the box is known
    std::optional<std::pair<std::optional<QPointF>, double>> centreWhenKnown; // placeCentreAt() before the box was known
    QRectF designBox;
    // An SVG design open as the job, its scale, its settings, and the program made of them (the facade's
    // program while it is the same text).
    std::optional<SvgDesign> design;
    double designScale = 1.0;
    SvgJobSettings svgSettings;
    QString designProgram;

    // The job under way: its clock, the program line each sent line comes from, the path drawn and its
    // placement, for the burnt part.
    bool jobRunning = false;
    QElapsedTimer jobClock;
    QTimer jobTick;
    qreal jobShare = 0;
    std::vector<int> jobLines;
    std::shared_ptr<const ToolPath> jobPath;
    QTransform jobTransform;
};
