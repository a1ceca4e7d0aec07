// Calibration files as they come: whatever text a file holds, reading it ends without a crash and within the
// stack (nested collections, long lines, huge numbers and matrix headers); a file that reads holds a lens
// that passes the lens's own check, and written again it reads back the same.

#include "calibrationfile.h"
#include "fisheye.h"
#include "lenscalibration.h"

#include <QTemporaryDir>
#include <QtGlobal>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    // The pre-scan alone, on every input, also where the reader stops earlier (no %YAML).
    const QString textProblem = CalibrationFile::textProblem(bytes);
    LensCalibrationResult result;
    result.rms = -1.0;
    QString problem;
    if (!LensCalibration::parse(bytes, &result, &problem)) {
        check(!problem.isEmpty() && result.rms == -1.0);
        return 0;
    }
    check(textProblem.isEmpty() && problem.isEmpty());
    check(fisheyeLensProblem(result.cameraMatrix, result.distortion, result.frameSize).isEmpty());
    check(result.rms >= 0.0);
    // What reads is written the same way and reads back the same.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lens.yaml"));
    check(LensCalibration::write(result, path, &problem));
    LensCalibrationResult again;
    check(LensCalibration::read(path, &again, &problem));
    check(again.cameraMatrix == result.cameraMatrix && again.distortion == result.distortion
        && again.frameSize == result.frameSize && again.rms == result.rms);
    return 0;
}
