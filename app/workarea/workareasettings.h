#pragma once

// Where the camera's work area lies in the machine's own coordinates, and which lens the camera's frames are
// undistorted with: one small record, kept in the application's settings (group "workArea") and shared by the
// work-area window and lensmark-tool.
//
// The rectified picture shows the 300 x 198 mm rectangle between the six markers, its top-left corner at
// picture millimetre (0, 0), x to the right and y down the picture. The record says which machine coordinates
// that corner has and which way the machine's axes run across the picture.

#include "lasercorrection.h"

#include <QPointF>
#include <QRectF>
#include <QString>
#include <functional>

class QSettings;

struct WorkAreaSettings {
    static constexpr double kWidthMm = 300.0;
    static constexpr double kHeightMm = 198.0;
    // The farthest a corner may lie from the machine's origin, per axis: beyond it the value is a slip.
    static constexpr double kMaxCornerMm = 2000.0;

    // Machine coordinates of the picture's top-left corner. The default is the camera machine's: its origin at
    // the work area's bottom-left corner, X to the right and Y up the picture.
    double cornerX = 0.0;
    double cornerY = kHeightMm;
    bool xRight = true; // machine X grows to the right of the picture (false: to the left)
    bool yUp = true; // machine Y grows up the picture (false: down)
    // "constants": the camera's fixed fisheye calibration, which a real machine's camera needs; "none": a camera
    // without a wide-angle lens (the emulator's plain camera).
    QString lens = QStringLiteral("constants");
    // The thickness of the material on the bed, in millimetres: the view, placement and head moves use the
    // plane of its surface, which the camera sees nearer and larger than the bed's.
    static constexpr double kMaxMaterialMm = 50.0;
    double materialMm = 0.0;
    // Where the laser burns against where the head's coordinates say, as the last burn-and-check measured it
    // (identity until one is stored): the view shows each point where the head must go to burn there.
    LaserCorrection laser;

    // The machine rectangle the work area covers: left and bottom are its smallest X and Y.
    QRectF machineRect() const;
    QPointF machineFromPicture(QPointF pictureMm) const;
    QPointF pictureFromMachine(QPointF machine) const;

    // Why the record cannot be used (a corner that is not a finite number within kMaxCornerMm, a material
    // thickness outside 0 to kMaxMaterialMm, a laser correction no laser could need, an unknown lens), or empty.
    QString problem() const;

    // The stored record. A stored value that cannot be read keeps its default, and problem (when given) names
    // the key, the value and the reason; keys never stored keep their defaults silently. A store whose status
    // is not NoError (a file of garbage) gives the defaults and says so. A lens file is not read here: it is
    // read where the lens is used (problem()).
    static WorkAreaSettings load(QSettings& settings, QString* problem = nullptr);
    // False when the record could not be written (the store's folder or file cannot be written), or when the
    // store did not read: it is not written over.
    bool save(QSettings& settings) const;
    // The one store the application and lensmark-tool share (organisation and application "Lensmark", in the
    // user's configuration folder: $XDG_CONFIG_HOME/Lensmark/Lensmark.conf on Linux). A store that cannot be
    // trusted as a whole (its file not a regular file, unreadable, or not a settings file) gives the defaults,
    // untrusted and the reason, naming the file; it is looked at before it is opened, so nothing blocks.
    static WorkAreaSettings loadStored(QString* problem = nullptr, bool* untrusted = nullptr);
    // Refuses, with the reason naming the file, a store that cannot be trusted, and one whose file is not a
    // regular file or a symbolic link to something else than one (a device, a FIFO, a dangling link into a
    // folder that cannot be written): nothing is written then.
    bool saveStored(QString* problem = nullptr) const;

    // The record in words, as lensmark-tool prints it.
    QString describe() const;

    bool operator==(const WorkAreaSettings& other) const;
    bool operator!=(const WorkAreaSettings& other) const { return !(*this == other); }

    // Why a material thickness cannot be used, naming it; empty when it can.
    static QString materialProblem(double mm);
};

// The shared store (see WorkAreaSettings::loadStored) handed to use when it can be trusted: for reading, or
// for writing (its file also checked: a regular file, or a link to one). False, with the reason naming the
// file, when it cannot be (untrusted then says so), or when use returns false (its own reason then in
// *problem).
bool useSharedStore(bool write, const std::function<bool(QSettings&, QString*)>& use, QString* problem,
    bool* untrusted = nullptr);
