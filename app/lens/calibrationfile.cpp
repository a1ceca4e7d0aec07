#include "calibrationfile.h"

#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <cctype>

namespace {
// Every [ and { opens a collection unless it is inside a string, and deciding what a string is would take
// the parser's own rules; counted all, strings included, they bound the depth of flow collections whatever
// the text. A calibration file holds two.
constexpr int kMaxFlowOpenings = 256;
}

QString CalibrationFile::read(const QString& path, QByteArray* bytes)
{
    // Looked at, not opened: opening a FIFO for reading waits for a writer.
    const QFileInfo info(path);
    if (!info.exists())
        return info.isSymLink()
            ? QStringLiteral("it is a symbolic link to %1, which does not exist").arg(info.symLinkTarget())
            : QStringLiteral("No such file");
    if (info.isDir())
        return QStringLiteral("it is a folder");
    if (!info.isFile())
        return QStringLiteral("it is not a regular file (a device, a FIFO or a socket)");
    if (info.size() > kMaxBytes)
        return QStringLiteral("it is %1 bytes; a calibration file is a few kilobytes (at most %2 are read)")
            .arg(info.size())
            .arg(kMaxBytes);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    // The file may have grown since it was looked at.
    *bytes = file.read(kMaxBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return file.errorString();
    if (bytes->size() > kMaxBytes)
        return QStringLiteral("it is more than %1 bytes; a calibration file is a few kilobytes")
            .arg(kMaxBytes);
    return QString();
}

QString CalibrationFile::textProblem(const QByteArray& text)
{
    int flow = 0; // open flow collections, as far as brackets tell
    int openings = 0;
    // The columns at which block collections may be open, innermost last: each line's indentation, and one
    // more for every "-" and ":" outside flow collections, which may each start a collection inside the last.
    QVector<int> block;
    int lineNumber = 0;
    bool dashes = false; // the document's "---"
    bool started = false; // its first key
    const auto tooDeep = [&] {
        return QStringLiteral("its collections nest more than %1 levels deep (line %2)")
            .arg(kMaxDepth)
            .arg(lineNumber);
    };
    for (int start = 0; start < text.size();) {
        int end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        ++lineNumber;
        const char* line = text.constData() + start;
        const int length = end - start;
        start = end + 1;
        const auto tooLong = [&] {
            return QStringLiteral("its line %1 is %2 characters long; at most %3 are read")
                .arg(lineNumber)
                .arg(length)
                .arg(kMaxLineChars);
        };
        int column = 0;
        while (column < length && line[column] == ' ')
            ++column;
        // The %YAML line, which the reader checks, a blank line or a comment.
        if (lineNumber == 1 || column == length || line[column] == '#' || line[column] == '\r') {
            if (length > kMaxLineChars)
                return tooLong();
            continue;
        }
        // One document of keys: an optional "---", then keys at the start of their lines and what is indented
        // under them. When the top level ends before the text does (a list, or a map indented), the parser
        // steps over the next three characters as if they were "---" and then runs on past the end of its line.
        const bool key = column == 0
            && (std::isalnum(static_cast<unsigned char>(line[0])) || line[0] == '_');
        if (!started && !dashes && column == 0 && QByteArray(line, length).trimmed() == "---") {
            dashes = true;
            continue;
        }
        if ((!started || column == 0) && !key)
            return QStringLiteral("its line %1 is neither a key at the start of the line nor indented under one "
                                  "(a calibration file is one YAML document of keys)")
                .arg(lineNumber);
        started = true;
        if (flow == 0) {
            while (!block.isEmpty() && block.last() >= column)
                block.removeLast();
            block.append(column);
        }
        for (int i = column; i < length; ++i) {
            const char c = line[i];
            if (c == '[' || c == '{') {
                ++flow;
                if (++openings > kMaxFlowOpenings)
                    return QStringLiteral("it opens more than %1 collections with [ or { (line %2)")
                        .arg(kMaxFlowOpenings)
                        .arg(lineNumber);
            } else if ((c == ']' || c == '}') && flow > 0) {
                --flow;
            } else if ((c == '-' || c == ':') && flow == 0) {
                block.append(i + 1);
            }
            if (block.size() + flow > kMaxDepth)
                return tooDeep();
        }
        // After the depth, which names what is wrong with a line of brackets or items.
        if (length > kMaxLineChars)
            return tooLong();
    }
    return QString();
}
