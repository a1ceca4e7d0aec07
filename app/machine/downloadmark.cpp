/*
 * A file that exists only while a firmware download runs. set writes the current UTC time as ISO
 * text, clear deletes the file, left reads the time back, and advice turns that time into the
 * operator's message.
 */
#include "downloadmark.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString DownloadMark::path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Lensmark/firmware-download-under-way");
}

bool DownloadMark::set()
{
    const QString file = path();
    // If the folder cannot be made, no mark is written and set returns false.
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        return false;
    QSaveFile mark(file);
    if (!mark.open(QIODevice::WriteOnly))
        return false;
    mark.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + '\n');
    // Through QSaveFile, the mark appears only when the commit succeeds, never half-written.
    return mark.commit();
}

void DownloadMark::clear() { QFile::remove(path()); }

QDateTime DownloadMark::left()
{
    const QFileInfo info(path());
    if (!info.isFile())
        return QDateTime();
    QFile mark(path());
    // A mark that exists but cannot be read falls back to its modification time.
    if (!mark.open(QIODevice::ReadOnly))
        return info.lastModified();
    // At most 64 bytes are read. Text that does not parse as an ISO date also falls back to the
    // modification time.
    const QDateTime began = QDateTime::fromString(QString::fromUtf8(mark.read(64)).trimmed(), Qt::ISODate);
    return began.isValid() ? began : info.lastModified();
}

QString DownloadMark::advice()
{
    const QDateTime began = left();
    if (!began.isValid())
        return QString();
    // The start time is shown in local time, to the minute.
    return QStringLiteral("A firmware download that began %1 was cut short: the machine may still be waiting in "
                          "that download, taking everything it is sent as firmware and answering nothing else. "
                          "Switch the machine off and on, then run 'lensmark-tool flash' again to complete its "
                          "firmware.")
        .arg(began.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}
