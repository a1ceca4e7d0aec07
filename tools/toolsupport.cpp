/*
 * Helpers every command shares. Stopping signals are caught and only recorded in interrupted, so a
 * command reads it and decides when to end. Text goes to standard output (say) or standard error
 * (complain), and waitFor polls a condition while Qt's events keep flowing. checkOutput and
 * checkTolerance return kGoOn or usage()'s status 2, so a command's check can hand their result
 * straight back; checkOutput takes its reason from outputProblem.
 */
#include "toolsupport.h"

#include "picturefile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageWriter>
#include <QThread>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace Tool {
std::atomic<int> interrupted { 0 };

namespace {
// The handler does only an atomic store, and a later signal overwrites an earlier one.
void onInterrupt(int signal) { interrupted = signal; }
}

void catchStops()
{
    // Value-initialised, so sa_flags is zero: there is no SA_RESTART, and a blocking call cut
    // short by one of these signals may fail with EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}

// SIGINT is 2, so Ctrl-C gives 130; SIGTERM, 15, gives 143.
int stoppedBy(int signal) { return 128 + signal; }

void say(const QString& text) { std::fprintf(stdout, "%s\n", qPrintable(text)); }

void complain(const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); }

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // done() is asked before the clock, so a condition already true returns true even with ms 0.
    // Each pass runs events for up to 20 ms and sleeps 5 ms, so the time-out can run over by about
    // one pass.
    while (!done()) {
        if (clock.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A usage error: the reason and where to read more, not the whole help.
int usage(const QString& why)
{
    complain(why);
    complain(QStringLiteral("Try 'lensmark-tool --help'."));
    return 2;
}

bool saveImage(const QImage& image, const QString& path)
{
    QString problem;
    if (PictureFile::save(image, path, &problem))
        return true;
    complain(problem);
    return false;
}

void progressBar(qint64 sent, qint64 total)
{
    const bool terminal = ::isatty(fileno(stderr));
    // A total of 0 counts as finished. For 512 of 2048 bytes this gives 25 percent, which fills 10
    // of the 40 cells.
    const int percent = total > 0 ? int(sent * 100 / total) : 100;
    // Off a terminal each call prints a new line, so calls still at 0 percent after the first byte
    // are dropped; every later call still prints.
    if (!terminal && sent < total && percent == 0 && sent > 0)
        return;
    const int filled = percent * 40 / 100;
    const QString bar = QStringLiteral("[%1%2] %3% %4/%5 bytes")
                            .arg(QString(filled, QLatin1Char('#')), QString(40 - filled, QLatin1Char(' ')))
                            .arg(percent, 3)
                            .arg(sent)
                            .arg(total);
    // On a terminal the carriage return redraws the same line.
    std::fprintf(stderr, terminal ? "\r%s" : "%s\n", qPrintable(bar));
    std::fflush(stderr);
}

QString outputProblem(const QString& path, bool picture)
{
    const QFileInfo info(path);
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("Cannot write %1: the folder %2 does not exist.").arg(path, folder.filePath());
    if (!folder.isWritable())
        return QStringLiteral("Cannot write %1: the folder %2 is not writable.").arg(path, folder.filePath());
    if (info.isDir())
        return QStringLiteral("Cannot write %1: it is a folder.").arg(path);
    if (info.exists() && !info.isWritable())
        return QStringLiteral("Cannot write %1: the file is not writable.").arg(path);
    if (picture) {
        const QList<QByteArray> formats = QImageWriter::supportedImageFormats();
        // The suffix is lowercased first, so out.PNG matches png.
        if (!formats.contains(info.suffix().toLower().toLatin1())) {
            QStringList names;
            for (const QByteArray& format : formats)
                names << QString::fromLatin1(format);
            return QStringLiteral("Cannot write %1: the suffix chooses the format, one of %2.")
                .arg(path, names.join(QStringLiteral(", ")));
        }
    }
    return QString();
}

int checkTolerance(Invocation& invocation)
{
    const QString text = invocation.parser.value(invocation.options.tolerance);
    bool number = false;
    const double value = text.toDouble(&number);
    // The number flag alone would let an infinite or NaN value through, hence the isfinite test.
    if (!number || !std::isfinite(value) || value < 0)
        return usage(QStringLiteral("--tolerance %1 is refused: it takes a number of millimetres, 0 or more.").arg(text));
    invocation.toleranceMm = value;
    return kGoOn;
}

int checkOutput(const QString& path, bool picture)
{
    const QString problem = outputProblem(path, picture);
    return problem.isEmpty() ? kGoOn : usage(problem);
}

}
