#pragma once

// What a calibration file must be before OpenCV's YAML parser sees its text. The parser descends once per
// nested collection with no bound of its own, so text nested thousands of levels deep overflows the stack; it
// reads whatever a path names, so a FIFO blocks and a device never ends. A file is read only when it is a
// regular file of at most kMaxBytes, and its text is parsed only when no line is longer than kMaxLineChars
// and nothing nests deeper than kMaxDepth. A calibration file nests four levels and its lines are short.

#include <QByteArray>
#include <QString>

class CalibrationFile {
public:
    // A real calibration file is about a kilobyte.
    static constexpr qint64 kMaxBytes = 1024 * 1024;
    // A block collection starts at a column beyond its parent's, so the line length bounds the depth of
    // indentation as a last resort; the depth itself is bounded far lower.
    static constexpr int kMaxLineChars = 1024;
    static constexpr int kMaxDepth = 32;

    // The file's bytes in *bytes, or why it cannot be read (not naming the file): missing, not a regular file
    // (looked at without opening it, so a FIFO does not block), too large, unreadable. Reads at most
    // kMaxBytes + 1 bytes whatever the file claims.
    static QString read(const QString& path, QByteArray* bytes);

    // Why the text must not reach the parser (not naming the file), or empty: a line too long; collections
    // nested too deep: flow collections ([ and {) and block collections (indentation, "- " items, "key:"
    // values) together; or text that is not one document of keys (after the %YAML line, an optional "---",
    // then keys at the start of their lines), after which the parser reads past the end of its line and may
    // never stop.
    static QString textProblem(const QByteArray& text);
};
