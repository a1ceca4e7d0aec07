// A drawing laid on the board texture: resampled to the texture's scale, placed to a fraction of a texture
// pixel, and laid over what lies beneath through its alpha.

#include "scenedetail.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace scenedetail {
namespace {

    // A piece of the picture as blue-green-red-alpha with its colours multiplied by its alpha: the form in
    // which resampling mixes neighbours rightly (a transparent pixel's colour counts for nothing) and the
    // edge of the picture fades into "nothing" rather than into black.
    cv::Mat premultiplied(const cv::Mat& piece)
    {
        cv::Mat out;
        if (piece.channels() == 1) {
            cv::cvtColor(piece, out, cv::COLOR_GRAY2BGRA);
            return out;
        }
        if (piece.channels() == 3) {
            cv::cvtColor(piece, out, cv::COLOR_BGR2BGRA);
            return out;
        }
        out.create(piece.size(), CV_8UC4);
        for (int y = 0; y < piece.rows; ++y) {
            const cv::Vec4b* in = piece.ptr<cv::Vec4b>(y);
            cv::Vec4b* at = out.ptr<cv::Vec4b>(y);
            for (int x = 0; x < piece.cols; ++x) {
                const int a = in[x][3];
                at[x] = cv::Vec4b(uchar((in[x][0] * a + 127) / 255), uchar((in[x][1] * a + 127) / 255),
                    uchar((in[x][2] * a + 127) / 255), uchar(a));
            }
        }
        return out;
    }

} // namespace

void drawPicture(cv::Mat& board, const cv::Mat& picture, cv::Point2d topLeft, double widthMm)
{
    CV_Assert(picture.depth() == CV_8U
        && (picture.channels() == 1 || picture.channels() == 3 || picture.channels() == 4));
    if (picture.empty())
        return;
    // In edge coordinates, where texture pixel i spans [i, i + 1) (toTexture() gives its centre as i), the
    // picture spans corner to corner + size * scale.
    const double scale = widthMm * pxPerMm / picture.cols;
    const cv::Point2d corner = toTexture(topLeft) + cv::Point2d(0.5, 0.5);
    const double left = std::max(corner.x, 0.0),
                 right = std::min(corner.x + picture.cols * scale, double(board.cols));
    const double top = std::max(corner.y, 0.0),
                 bottom = std::min(corner.y + picture.rows * scale, double(board.rows));
    if (!(right > left && bottom > top))
        return;
    // Only the texture pixels the picture touches, and only the part of the picture they need: a drawing
    // far larger than the board costs no more than the board.
    const cv::Rect target(
        cvFloor(left), cvFloor(top), cvCeil(right) - cvFloor(left), cvCeil(bottom) - cvFloor(top));
    const double margin = std::ceil(2.0 / scale) + 2.0;
    const auto sourceRange = [&](int from, int to, double origin, int size) {
        const double low = std::clamp(std::floor((from - origin) / scale - margin), 0.0, double(size));
        const double high = std::clamp(std::ceil((to - origin) / scale + margin), 0.0, double(size));
        return cv::Range(int(low), int(high));
    };
    const cv::Range columns = sourceRange(target.x, target.x + target.width, corner.x, picture.cols);
    const cv::Range rows = sourceRange(target.y, target.y + target.height, corner.y, picture.rows);
    if (columns.size() <= 0 || rows.size() <= 0)
        return;
    // A picture with alpha is premultiplied before it is shrunk; one without is shrunk as it is (no copy of
    // a large picture at four channels) and given its alpha after.
    const bool alpha = picture.channels() == 4;
    cv::Mat piece = alpha ? premultiplied(picture(rows, columns)) : picture(rows, columns);
    // Shrinking averages every picture pixel into the texture (area); enlarging interpolates between them.
    // Either way the last step is a warp that places the piece to a fraction of a texture pixel.
    double sx = 1.0, sy = 1.0;
    if (scale < 1.0) {
        const cv::Size size(
            std::max(1, cvRound(piece.cols * scale)), std::max(1, cvRound(piece.rows * scale)));
        sx = double(size.width) / piece.cols;
        sy = double(size.height) / piece.rows;
        cv::Mat shrunk;
        cv::resize(piece, shrunk, size, 0, 0, cv::INTER_AREA);
        piece = shrunk;
    }
    if (!alpha)
        piece = premultiplied(piece);
    // From a target pixel's centre to the piece's pixel coordinates: texture edge coordinate, picture
    // pixels from the piece's first column, the piece's scale, and back to a pixel centre.
    const cv::Matx23d pieceFromTarget(sx / scale, 0.0,
        ((target.x + 0.5 - corner.x) / scale - columns.start) * sx - 0.5, 0.0, sy / scale,
        ((target.y + 0.5 - corner.y) / scale - rows.start) * sy - 0.5);
    cv::Mat placed;
    cv::warpAffine(piece, placed, pieceFromTarget, target.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
        cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat under = board(target);
    for (int y = 0; y < target.height; ++y) {
        const cv::Vec4b* over = placed.ptr<cv::Vec4b>(y);
        cv::Vec3b* at = under.ptr<cv::Vec3b>(y);
        for (int x = 0; x < target.width; ++x) {
            const int clear = 255 - over[x][3];
            if (clear == 255)
                continue;
            for (int c = 0; c < 3; ++c)
                at[x][c] = cv::saturate_cast<uchar>(over[x][c] + (at[x][c] * clear + 127) / 255);
        }
    }
}

} // namespace scenedetail
