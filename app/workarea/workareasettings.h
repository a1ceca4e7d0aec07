#pragma once

// Where the camera's work area lies in the machine's own coordinates, and which lens the camera's frames are
// undistorted with: one small record, kept in the application's settings (group "workArea") and shared by the
// work-area window and lensmark-tool.
//
// The rectified picture shows the 300 x 198 mm rectangle between the six markers, its top-left corner at
// picture millimetre (0, 0), x to the right and y down the picture. The record says which machine coordinates
// that corner has and which way the machine's axes run across the picture.

#include <QPointF>
#include <QRectF>
#include <QString>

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

    // The machine rectangle the work area covers: left and bottom are its smallest X and Y.
    QRectF machineRect() const;
    QPointF machineFromPicture(QPointF pictureMm) const;
    QPointF pictureFromMachine(QPointF machine) const;

    // Why the record cannot be used (a corner that is not a finite number within kMaxCornerMm, an unknown
    // lens), or empty.
    QString problem() const;

    // The stored record. A stored value that cannot be read keeps its default, and problem (when given) names
    // the key, the value and the reason; keys never stored keep their defaults silently.
    static WorkAreaSettings load(QSettings& settings, QString* problem = nullptr);
    // False when the record could not be written (the store's folder or file cannot be written).
    bool save(QSettings& settings) const;
    // The one store the application and lensmark-tool share (organisation and application "Lensmark", in the
    // user's configuration folder: $XDG_CONFIG_HOME/Lensmark/Lensmark.conf on Linux).
    static WorkAreaSettings loadStored(QString* problem = nullptr);
    bool saveStored() const;

    // The record in words, as lensmark-tool prints it.
    QString describe() const;

    bool operator==(const WorkAreaSettings& other) const;
    bool operator!=(const WorkAreaSettings& other) const { return !(*this == other); }
};
