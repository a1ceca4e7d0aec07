#include "workareasettings.h"

#include "lensmodel.h"

#include <QSettings>
#include <cmath>

namespace {
const char* const kGroup = "workArea";

QString number(double value) { return QString::number(value, 'g', 10); }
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
    QString lensProblem;
    if (!LensModel::fromSetting(lens, &lensProblem))
        return lensProblem;
    return QString();
}

WorkAreaSettings WorkAreaSettings::load(QSettings& settings, QString* problem)
{
    WorkAreaSettings record;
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
            problems << QStringLiteral("%1/%2 is \"%3\", not a number within %4 mm")
                            .arg(QLatin1String(kGroup), QLatin1String(key), text, number(kMaxCornerMm));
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
    if (settings.contains(QStringLiteral("lens"))) {
        const QString lens = settings.value(QStringLiteral("lens")).toString();
        QString why;
        if (LensModel::fromSetting(lens, &why))
            record.lens = lens;
        else
            problems << QStringLiteral("%1/lens: %2").arg(QLatin1String(kGroup), why);
    }
    settings.endGroup();
    if (problem)
        *problem = problems.join(QStringLiteral("; "));
    return record;
}

bool WorkAreaSettings::save(QSettings& settings) const
{
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("cornerX"), number(cornerX));
    settings.setValue(QStringLiteral("cornerY"), number(cornerY));
    settings.setValue(QStringLiteral("xAxis"), xRight ? QStringLiteral("right") : QStringLiteral("left"));
    settings.setValue(QStringLiteral("yAxis"), yUp ? QStringLiteral("up") : QStringLiteral("down"));
    settings.setValue(QStringLiteral("lens"), lens);
    settings.endGroup();
    settings.sync();
    return settings.status() == QSettings::NoError;
}

WorkAreaSettings WorkAreaSettings::loadStored(QString* problem)
{
    QSettings settings(QStringLiteral("Lensmark"), QStringLiteral("Lensmark"));
    return load(settings, problem);
}

bool WorkAreaSettings::saveStored() const
{
    QSettings settings(QStringLiteral("Lensmark"), QStringLiteral("Lensmark"));
    return save(settings);
}

QString WorkAreaSettings::describe() const
{
    const QRectF area = machineRect();
    return QStringLiteral("corner: %1,%2\nx-axis: %3\ny-axis: %4\nlens: %5\nwork area: X %6 to %7, Y %8 to %9 mm")
        .arg(number(cornerX), number(cornerY), xRight ? QStringLiteral("right") : QStringLiteral("left"),
            yUp ? QStringLiteral("up") : QStringLiteral("down"), lens, number(area.left()), number(area.right()),
            number(area.top()), number(area.bottom()));
}

bool WorkAreaSettings::operator==(const WorkAreaSettings& other) const
{
    return cornerX == other.cornerX && cornerY == other.cornerY && xRight == other.xRight && yUp == other.yUp
        && lens == other.lens;
}
