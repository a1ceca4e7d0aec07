#include "workareasettings.h"

#include "lensmodel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {
const char* const kGroup = "workArea";

QString number(double value) { return QString::number(value, 'g', 10); }

// While the store is read or written, Qt's own complaint about a value it cannot turn into a variant
// ("QVariant::load: unknown user type ...") is not printed: the value is named in the record's problem
// instead. Every other message goes on to the handler that was installed.
class QuietVariantLoad {
public:
    QuietVariantLoad()
        : lock(mutex)
    {
        previous = qInstallMessageHandler(&QuietVariantLoad::handle);
    }
    ~QuietVariantLoad() { qInstallMessageHandler(previous); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (message.startsWith(QLatin1String("QVariant::load")))
            return;
        if (previous)
            previous(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }

    static inline std::mutex mutex;
    static inline QtMessageHandler previous = nullptr;
    std::lock_guard<std::mutex> lock;
};

// Why the store's file cannot be read, or empty when it can (or does not exist): QSettings reads whatever
// the path names, and a FIFO would block it, a device never end.
QString readProblem(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    if (!info.isFile())
        return QStringLiteral("The settings file %1 cannot be read: it is not a regular file").arg(path);
    if (!info.isReadable())
        return QStringLiteral("The settings file %1 cannot be read: permission denied").arg(path);
    return QString();
}

// Why the store's file must not be written, or empty. A new file is written beside the old one and renamed
// over it, through a symbolic link over what the link points to: that must be a regular file, or nothing yet
// in a folder that can be written.
QString writeProblem(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString target = info.symLinkTarget();
        const QFileInfo pointed(target);
        if (pointed.exists() && !pointed.isFile())
            return QStringLiteral("The settings file %1 is a symbolic link to %2, which is not a regular file")
                .arg(path, target);
        if (!pointed.exists() && !QFileInfo(pointed.absolutePath()).isWritable())
            return QStringLiteral("The settings file %1 is a symbolic link to %2, which does not exist, in a "
                                  "folder that cannot be written")
                .arg(path, target);
        return QString();
    }
    if (info.exists() && !info.isFile())
        return QStringLiteral("The settings file %1 is not a regular file").arg(path);
    return QString();
}

// What the store as a whole says about itself once it was read (a store made by organisation and application
// reads its file at the first question, not when it is made).
QString statusProblem(QSettings& settings)
{
    settings.contains(QLatin1String(kGroup));
    switch (settings.status()) {
    case QSettings::NoError:
        return QString();
    case QSettings::FormatError:
        return QStringLiteral("The settings file %1 is not a settings file: its text cannot be read as one")
            .arg(settings.fileName());
    case QSettings::AccessError:
        break;
    }
    return QStringLiteral("The settings file %1 cannot be read").arg(settings.fileName());
}

// Why the store's file is not a settings file, or empty. QSettings keeps what it read of a file for the whole
// process and reads it again only when it changes, and only a read sets its status: a second look at the same
// garbage would find it sound. A copy of the file, new to the process, is read instead.
QString formatProblem(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return QString(); // nothing stored yet, or refused by readProblem()
    const QTemporaryDir scratch;
    const QString copy = scratch.filePath(QStringLiteral("store.conf"));
    if (!scratch.isValid() || !QFile::copy(path, copy))
        return QStringLiteral("The settings file %1 cannot be read").arg(path);
    QSettings settings(copy, QSettings::IniFormat);
    if (settings.status() == QSettings::FormatError)
        return QStringLiteral("The settings file %1 is not a settings file: its text cannot be read as one").arg(path);
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("The settings file %1 cannot be read").arg(path);
    return QString();
}

// The files QSettings reads for the store: the application's, and the organisation's it falls back to.
QStringList storeFiles()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return { config + QStringLiteral("/Lensmark/Lensmark.conf"), config + QStringLiteral("/Lensmark.conf") };
#else
    return {};
#endif
}

// The first store file that cannot be read or is no settings file, in words; empty when all can be trusted.
QString storeFileProblem()
{
    for (const QString& path : storeFiles()) {
        QString why = readProblem(path);
        if (why.isEmpty())
            why = formatProblem(path);
        if (!why.isEmpty())
            return why;
    }
    return QString();
}
}

QRectF WorkAreaSettings::machineRect() const
{
    const double left = xRight ? cornerX : cornerX - kWidthMm;
    const double bottom = yUp ? cornerY - kHeightMm : cornerY;
    return QRectF(left, bottom, kWidthMm, kHeightMm);
}

QPointF WorkAreaSettings::machineFromPicture(QPointF mm) const
{
    return QPointF(cornerX + (xRight ? mm.x() : -mm.x()), cornerY + (yUp ? -mm.y() : mm.y()));
}

QPointF WorkAreaSettings::pictureFromMachine(QPointF machine) const
{
    const double dx = machine.x() - cornerX, dy = machine.y() - cornerY;
    return QPointF(xRight ? dx : -dx, yUp ? -dy : dy);
}

QString WorkAreaSettings::problem() const
{
    for (const double value : { cornerX, cornerY }) {
        if (!std::isfinite(value) || std::abs(value) > kMaxCornerMm)
            return QStringLiteral("the work area's corner %1, %2 is not within %3 mm of the machine's origin")
                .arg(number(cornerX), number(cornerY), number(kMaxCornerMm));
    }
    const QString material = materialProblem(materialMm);
    if (!material.isEmpty())
        return material;
    const QString laserProblem = laser.problem();
    if (!laserProblem.isEmpty())
        return QStringLiteral("the laser correction %1 cannot be used: %2").arg(laser.describe(), laserProblem);
    QString lensProblem;
    if (!LensModel::fromSetting(lens, &lensProblem))
        return lensProblem;
    return QString();
}

WorkAreaSettings WorkAreaSettings::load(QSettings& settings, QString* problem)
{
    WorkAreaSettings record;
    const QString store = statusProblem(settings);
    if (!store.isEmpty()) {
        if (problem)
            *problem = store;
        return record;
    }
    QStringList problems;
    settings.beginGroup(QLatin1String(kGroup));
    const auto readNumber = [&](const char* key, double& into) {
        if (!settings.contains(QLatin1String(key)))
            return;
        const QString text = settings.value(QLatin1String(key)).toString();
        bool ok = false;
        const double value = text.toDouble(&ok);
        if (ok && std::isfinite(value) && std::abs(value) <= kMaxCornerMm)
            into = value;
        else
            problems << QStringLiteral("%1/%2 is \"%3\", %4")
                            .arg(QLatin1String(kGroup), QLatin1String(key), text,
                                !ok ? QStringLiteral("not a number within %1 mm").arg(number(kMaxCornerMm))
                                    : !std::isfinite(value)
                                    ? QStringLiteral("not a finite number")
                                    : QStringLiteral("too large: a corner lies within %1 mm of the machine's origin")
                                          .arg(number(kMaxCornerMm)));
    };
    const auto readDirection = [&](const char* key, const char* yes, const char* no, bool& into) {
        if (!settings.contains(QLatin1String(key)))
            return;
        const QString text = settings.value(QLatin1String(key)).toString();
        if (text == QLatin1String(yes) || text == QLatin1String(no))
            into = text == QLatin1String(yes);
        else
            problems << QStringLiteral("%1/%2 is \"%3\", not %4 or %5")
                            .arg(QLatin1String(kGroup), QLatin1String(key), text, QLatin1String(yes), QLatin1String(no));
    };
    readNumber("cornerX", record.cornerX);
    readNumber("cornerY", record.cornerY);
    readDirection("xAxis", "right", "left", record.xRight);
    readDirection("yAxis", "up", "down", record.yUp);
    if (settings.contains(QStringLiteral("materialHeight"))) {
        const QString text = settings.value(QStringLiteral("materialHeight")).toString();
        bool ok = false;
        const double value = text.toDouble(&ok);
        const QString why = ok ? materialProblem(value) : QStringLiteral("it is not a number");
        if (why.isEmpty())
            record.materialMm = value;
        else
            problems << QStringLiteral("%1/materialHeight is \"%2\": %3").arg(QLatin1String(kGroup), text, why);
    }
    // The laser correction is one record: a part that cannot be read leaves all of it at none.
    if (settings.contains(QStringLiteral("laserCorrection"))) {
        const QString text = settings.value(QStringLiteral("laserCorrection")).toString();
        const QStringList parts = text.split(QLatin1Char(','));
        bool allRead = parts.size() == 6;
        double values[6] = { 0, 0, 0, 1, 0, 0 };
        for (int i = 0; allRead && i < 6; ++i)
            values[i] = parts[i].trimmed().toDouble(&allRead);
        LaserCorrection read;
        read.dx = values[0];
        read.dy = values[1];
        read.degrees = values[2];
        read.scale = values[3];
        read.centre = QPointF(values[4], values[5]);
        const QString why = !allRead
            ? QStringLiteral("not six numbers (shift X, shift Y, turn in degrees, scale, centre X, centre Y)")
            : read.problem();
        if (why.isEmpty())
            record.laser = read;
        else
            problems << QStringLiteral("%1/laserCorrection is \"%2\": %3; no correction is used")
                            .arg(QLatin1String(kGroup), text, why);
    }
    // The lens is a name or a file's path; the file is read where the lens is used, not here, so that a
    // stored file that cannot be used stops nothing that does not use it.
    if (settings.contains(QStringLiteral("lens"))) {
        const QString lens = settings.value(QStringLiteral("lens")).toString();
        if (lens.isEmpty())
            problems << QStringLiteral("%1/lens is empty, not none, constants or a calibration file")
                            .arg(QLatin1String(kGroup));
        else
            record.lens = lens;
    }
    settings.endGroup();
    if (problem)
        *problem = problems.join(QStringLiteral("; "));
    return record;
}

bool WorkAreaSettings::save(QSettings& settings) const
{
    // A store that did not read is not written over: what it held would be lost.
    if (settings.status() != QSettings::NoError)
        return false;
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("cornerX"), number(cornerX));
    settings.setValue(QStringLiteral("cornerY"), number(cornerY));
    settings.setValue(QStringLiteral("xAxis"), xRight ? QStringLiteral("right") : QStringLiteral("left"));
    settings.setValue(QStringLiteral("yAxis"), yUp ? QStringLiteral("up") : QStringLiteral("down"));
    settings.setValue(QStringLiteral("lens"), lens);
    settings.setValue(QStringLiteral("materialHeight"), number(materialMm));
    if (laser.isIdentity()) {
        settings.remove(QStringLiteral("laserCorrection"));
    } else {
        const auto exact = [](double v) { return QString::number(v, 'g', 17); };
        settings.setValue(QStringLiteral("laserCorrection"),
            QStringList { exact(laser.dx), exact(laser.dy), exact(laser.degrees), exact(laser.scale),
                exact(laser.centre.x()), exact(laser.centre.y()) }
                .join(QLatin1Char(',')));
    }
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

WorkAreaSettings WorkAreaSettings::loadStored(QString* problem, bool* untrusted)
{
    WorkAreaSettings loaded;
    useSharedStore(
        false,
        [&loaded](QSettings& store, QString* why) {
            loaded = load(store, why);
            return why->isEmpty();
        },
        problem, untrusted);
    return loaded; // the defaults from a store that cannot be trusted
}

bool WorkAreaSettings::saveStored(QString* problem) const
{
    return useSharedStore(
        true,
        [this](QSettings& store, QString* why) {
            if (save(store))
                return true;
            *why = QStringLiteral("The work area could not be stored in %1").arg(store.fileName());
            return false;
        },
        problem);
}

bool useSharedStore(
    bool write, const std::function<bool(QSettings&, QString*)>& use, QString* problem, bool* untrusted)
{
    if (untrusted)
        *untrusted = false;
    const auto refuse = [&](const QString& why) {
        if (problem)
            *problem = why;
        return false;
    };
    const auto distrust = [&](const QString& why) {
        if (untrusted)
            *untrusted = true;
        return refuse(why);
    };
    const QuietVariantLoad quiet;
    if (const QString why = storeFileProblem(); !why.isEmpty())
        return distrust(write ? why + QStringLiteral("; nothing was written over it") : why);
    const QStringList files = storeFiles();
    if (write && !files.isEmpty()) {
        const QString why = writeProblem(files.first());
        if (!why.isEmpty())
            return distrust(why);
    }
    QSettings settings(QStringLiteral("Lensmark"), QStringLiteral("Lensmark"));
    const QString store = statusProblem(settings);
    if (!store.isEmpty())
        return distrust(write ? store + QStringLiteral("; nothing was written over it") : store);
    QString why;
    if (!use(settings, &why))
        return refuse(why);
    if (write) {
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return refuse(QStringLiteral("The settings could not be stored in %1").arg(settings.fileName()));
    }
    return true;
}

QString WorkAreaSettings::describe() const
{
    const QRectF area = machineRect();
    return QStringLiteral("corner: %1,%2\nx-axis: %3\ny-axis: %4\nlens: %5\nwork area: X %6 to %7, Y %8 to %9 mm")
               .arg(number(cornerX), number(cornerY), xRight ? QStringLiteral("right") : QStringLiteral("left"),
                   yUp ? QStringLiteral("up") : QStringLiteral("down"), lens, number(area.left()),
                   number(area.right()), number(area.top()), number(area.bottom()))
        + QStringLiteral("\nmaterial height: %1 mm\nlaser correction: %2")
              .arg(number(materialMm), laser.isIdentity() ? QStringLiteral("none") : laser.describe());
}

bool WorkAreaSettings::operator==(const WorkAreaSettings& other) const
{
    return cornerX == other.cornerX && cornerY == other.cornerY && xRight == other.xRight && yUp == other.yUp
        && lens == other.lens && materialMm == other.materialMm && laser == other.laser;
}

QString WorkAreaSettings::materialProblem(double mm)
{
    if (!std::isfinite(mm) || mm < 0.0 || mm > kMaxMaterialMm)
        return QStringLiteral("a material height of %1 mm is not within 0 to %2 mm")
            .arg(QString::number(mm, 'g', 6), number(kMaxMaterialMm));
    return QString();
}
