#pragma once

// Calibrates the camera's lens from pictures of a printed checkerboard instead of trusting fixed constants.
// Each view is searched for the board's inner corners; the frame is divided into a coarse grid of cells
// (4 x 3) and a cell is covered once a found corner of any view falls in it. The views are enough when at
// least kMinViews of them show the board and every cell is covered. calibrate() fits the OpenCV fisheye model
// (camera matrix and k1..k4) and refuses a result that cannot be trusted. The result is kept in a calibration
// file (OpenCV YAML) that is written through a temporary file and read back with every field checked.

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <opencv2/core.hpp>
#include <vector>

// What a calibration found, and what it was found from.
struct LensCalibrationResult {
    cv::Size frameSize;
    cv::Matx33d cameraMatrix = cv::Matx33d::eye();
    cv::Vec4d distortion; // fisheye k1..k4
    double rms = 0.0; // reprojection error over every corner of every view used, in pixels
    int worstView = -1; // index among the views added
    double worstRms = 0.0;
    int viewsUsed = 0;
    QList<int> droppedViews; // views the fit found degenerate and left out (indices among the views added)
    cv::Size board; // inner corners, columns x rows; empty when the file did not say
    double squareMm = 0.0;
    int flags = 0;
};

class LensCalibration {
public:
    static constexpr int kMinViews = 10;
    static constexpr int kGridColumns = 4;
    static constexpr int kGridRows = 3;
    // A fit whose corners miss their projections by more than a pixel on average is refused: the corner finder
    // is good to a tenth of a pixel on a sharp board, so an error this large means a bent board, a blurred or
    // moving view, or a lens the model does not describe.
    static constexpr double kMaxRms = 1.0;
    static constexpr int kFormatVersion = 1;
    // Two views whose corners lie within this of each other (root mean square) show the board in one pose:
    // a board held by hand moves more between views, a still camera's noise far less.
    static constexpr double kSamePoseRmsPx = 1.0;
    // The board finder needs at least three inner corners each way; beyond a hundred a board is not printed.
    static constexpr int kMinBoardCorners = 3;
    static constexpr int kMaxBoardCorners = 100;

    // A board of innerCorners (columns x rows, as OpenCV counts them) with squares of squareMm.
    LensCalibration(cv::Size innerCorners, double squareMm);

    // Why a board of these inner corners cannot be calibrated with, or empty.
    static QString boardProblem(cv::Size innerCorners);

    // Looks for the board in an 8-bit picture (grey or colour); true when it was found. Every view is counted,
    // found or not; the first view fixes the frame size and a view of another size is refused (false, problem), as
    // is every view with a board boardProblem() refuses.
    bool addView(const cv::Mat& picture, QString* problem = nullptr);

    // A view whose board corners were found elsewhere (another finder, a file of corners), in the board's order
    // (row by row), in a frame of frameSize: counted as addView() counts a found board. Refused, with the reason,
    // for another number of corners or another frame size than the views so far.
    bool addCorners(const std::vector<cv::Point2f>& corners, cv::Size frameSize, QString* problem = nullptr);

    // The board's inner corners in an 8-bit grey picture, to a fraction of a pixel; false when it is not there.
    static bool findBoard(const cv::Mat& grey, cv::Size innerCorners, std::vector<cv::Point2f>* corners);

    int viewCount() const { return int(views.size()); }
    int foundCount() const;
    cv::Size frameSize() const { return size; }
    // The corners found in a view (empty when the board was not found).
    const std::vector<cv::Point2f>& corners(int view) const { return views.at(size_t(view)); }
    // The grid's cells no found corner has fallen in yet, named in words ("top left", "middle centre left", ...).
    QStringList uncoveredCells() const;
    bool covered(int column, int row) const;
    static QString cellName(int column, int row);
    bool enough() const;

    // What the views reached, over a picture (the last view, 8-bit grey, colour or with alpha): the frame's
    // cells tinted green where a found corner fell and red where none did, and every view's corners as
    // circles, a colour for each view. BGR, the picture's size.
    cv::Mat coveragePicture(const cv::Mat& last) const;

    // A board to print for calibration, as SVG in millimetres: (innerCorners + 1) squares each way of
    // squareMm, black from the top left, on white with a margin of one square, and its sizes written below
    // it. size, when given, receives the drawing's width and height in millimetres.
    static QByteArray boardSvg(cv::Size innerCorners, double squareMm, QSizeF* size = nullptr);

    // Fits the fisheye model. False, with the reason in problem, when the result cannot be trusted or the views
    // show fewer than kMinViews distinct poses.
    bool calibrate(LensCalibrationResult* result, QString* problem) const;

    // The calibration file. write() replaces path only when everything was written; read() checks every field.
    static bool write(const LensCalibrationResult& result, const QString& path, QString* problem);
    static bool read(const QString& path, LensCalibrationResult* result, QString* problem);
    // A calibration file's text, checked as read() checks it; problem does not name a file.
    static bool parse(const QByteArray& text, LensCalibrationResult* result, QString* problem);

private:
    // A view's corners counted into the grid's cells and kept (empty: the board was not found).
    void keep(std::vector<cv::Point2f> found);

    cv::Size innerCorners;
    double square;
    cv::Size size;
    std::vector<std::vector<cv::Point2f>> views;
    std::vector<bool> cells;
};
