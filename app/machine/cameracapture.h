#pragma once

// The camera machine's capture on a direct exchange: "C01", the byte count up to ",", then that many bytes of
// JPEG data, decoded and turned by 180 degrees. Only a frame that arrived whole is decoded: a JPEG cut short
// still decodes, as a picture grey below the cut.

#include <QImage>
#include <functional>

class DirectExchange;

class CameraCapture {
public:
    // progress sees the bytes received of the announced count: once at 0, at most ten times a second on the
    // way, and once when the last byte is in. A null image when the machine refused, announced a count that
    // cannot be a frame, or the frame did not arrive whole.
    static QImage run(DirectExchange& exchange, const std::function<void(qint64, qint64)>& progress);
};
