/*
 * Checks a G-code program in two passes. fromBytes() scans the raw bytes for zero bytes and
 * malformed UTF-8, and judge() then walks the decoded text line by line for realtime and control
 * characters, overlong lines and emptiness, building the text to send as it goes. fromFile() adds
 * the open, size-cap and read checks before fromBytes(), while fromText() goes straight to
 * judge(). A refused result comes from refused(), and withLimit() attaches the limit that reason()
 * quotes. A valid result holds the text and what is sent of it.
 */
#include "gcodeprogram.h"

#include "linelength.h"

#include <QFile>
#include <cstring>
#include <limits>

namespace {
// Length of the UTF-8 sequence that starts at p, or 0 when the bytes there are no well-formed sequence
// (Unicode's table: no overlong forms, no surrogates, nothing beyond U+10FFFF, no cut sequence).
int sequenceLength(const uchar* p, const uchar* end)
{
    const uchar lead = p[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The second byte's range depends on the lead byte. After 0xE0 it must be 0xA0..0xBF, since
    // lower values would be overlong; after 0xED it must be at most 0x9F, since higher values
    // would be surrogates. Later bytes are plain 0x80..0xBF. The end - p test refuses a sequence
    // cut off by the end of the data.
    if (end - p < length || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

}

GcodeProgram GcodeProgram::refused(Problem problem, int line, qint64 offset, qint64 size)
{
    GcodeProgram program;
    program.m_problem = problem;
    program.m_line = line;
    program.m_offset = offset;
    program.m_size = size;
    return program;
}

GcodeProgram GcodeProgram::fromBytes(const QByteArray& bytes, int maxLineBytes)
{
    const auto* begin = reinterpret_cast<const uchar*>(bytes.constData());
    const uchar* const end = begin + bytes.size();
    const uchar* p = begin;
    // Offsets are still counted from begin, so with a mark, offset 3 is the first byte after it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        p += 3;
    const uchar* const textStart = p;

    // One pass over the bytes for what only bytes can show; the first fault in file order is reported.
    int line = 1;
    while (p < end) {
        const uchar b = *p;
        if (b == 0)
            return refused(Problem::ZeroByte, line, p - begin).withLimit(maxLineBytes);
        // Lines are split on '\n' alone, the same way judge() splits them, so both passes give the
        // same line numbers.
        if (b == '\n') {
            ++p;
            ++line;
            continue;
        }
        const int length = sequenceLength(p, end);
        if (length == 0)
            return refused(Problem::NotUtf8, line, p - begin).withLimit(maxLineBytes);
        p += length;
    }

    // Every byte has passed as UTF-8 here, so the decoding is exact. judge() gives lines but no
    // byte offsets, so a long line's offset is found again below.
    GcodeProgram program
        = judge(QString::fromUtf8(reinterpret_cast<const char*>(textStart), int(end - textStart)), maxLineBytes);
    if (program.m_problem == Problem::LineTooLong) {
        // Where the long line starts in the file.
        const uchar* lineStart = textStart;
        for (int n = 1; n < program.m_line; ++n)
            lineStart = static_cast<const uchar*>(std::memchr(lineStart, '\n', size_t(end - lineStart))) + 1;
        program.m_offset = lineStart - begin;
    }
    return program;
}

GcodeProgram GcodeProgram::fromFile(const QString& path, int maxLineBytes, qint64 maxFileBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        GcodeProgram program = refused(Problem::Unreadable);
        program.m_detail = file.errorString();
        return program;
    }
    // A cap of 0 refuses any file that is not empty. m_limit is whole MiB, so a cap of 64 MiB
    // reads "larger than 64 MiB".
    if (maxFileBytes >= 0 && file.size() > maxFileBytes) {
        GcodeProgram program = refused(Problem::TooLarge, 0, -1, file.size());
        program.m_limit = int(maxFileBytes / (1024 * 1024));
        return program;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        GcodeProgram program = refused(Problem::Unreadable);
        program.m_detail = file.errorString();
        return program;
    }
    return fromBytes(bytes, maxLineBytes);
}

GcodeProgram GcodeProgram::fromText(const QString& text, int maxLineBytes) { return judge(text, maxLineBytes); }

GcodeProgram GcodeProgram::lineLengths(const QString& text, int maxLineBytes)
{
    const LineLength::LongLine longLine = LineLength::firstLongerThan(text, maxLineBytes);
    // Comments are not stripped here, so the text goes out as given and sendText() equals text().
    if (longLine.line > 0)
        return refused(Problem::LineTooLong, longLine.line, -1, longLine.bytes).withLimit(maxLineBytes);
    GcodeProgram program;
    program.m_text = text;
    program.m_send = text;
    return program;
}

// One pass over the lines: what each sends once its comments are left out, and the first fault in file
// order. A comment in parentheses ends at the first ")" of its line (an unclosed one at the line's end), a
// semicolon's at the line's end. The text to send is built only from the first line that loses something.
std::vector<int> GcodeProgram::sentLineNumbers(const QString& text)
{
    std::vector<int> lines;
    // With an int-max limit, no line fails on length. Numbering stops at a realtime or control
    // character, because judge() returns there.
    judge(text, std::numeric_limits<int>::max(), &lines);
    return lines;
}

GcodeProgram GcodeProgram::judge(const QString& text, int maxLineBytes, std::vector<int>* sentLines)
{
    QString send;
    bool changed = false;
    bool sends = false;
    bool comments = false;
    const QChar* const chars = text.constData();
    const int size = text.size();
    int line = 1;
    int lineStart = 0;
    QString kept; // the current line without its comments
    while (lineStart <= size) {
        int lineEnd = lineStart;
        while (lineEnd < size && chars[lineEnd] != QLatin1Char('\n'))
            ++lineEnd;
        if (lineEnd == size && lineStart == size)
            break; // no last line after a final line end

        kept.clear();
        bool lineHasComment = false;
        bool inParentheses = false;
        int codeStart = lineStart; // start of the run of code being gathered into kept
        for (int i = lineStart; i < lineEnd; ++i) {
            const QChar c = chars[i];
            // Everything inside parentheses is skipped, including "!", ";" and control characters.
            // So "(a;b) G1" keeps " G1", and a realtime character is refused only outside
            // comments.
            if (inParentheses) {
                if (c == QLatin1Char(')')) {
                    inParentheses = false;
                    codeStart = i + 1;
                }
                continue;
            }
            // The code before the comment goes into kept. A ";" moves codeStart to lineEnd, so
            // nothing after it is kept; after a ")", codeStart moves past it instead.
            if (c == QLatin1Char('(') || c == QLatin1Char(';')) {
                lineHasComment = true;
                kept.append(chars + codeStart, i - codeStart);
                if (c == QLatin1Char(';')) {
                    codeStart = lineEnd;
                    break;
                }
                inParentheses = true;
                continue;
            }
            const ushort u = c.unicode();
            if (u == '!' || u == '~' || u == '?' || (u < 0x20 && u != '\t' && u != '\r') || u == 0x7F) {
                GcodeProgram program = refused(
                    u < 0x20 || u == 0x7F ? Problem::ControlByte : Problem::Realtime, line, -1);
                program.m_column = i - lineStart + 1;
                program.m_character = c;
                return program;
            }
        }
        if (lineHasComment) {
            // An unclosed "(" drops the rest of the line; otherwise the code after the last ")" is
            // kept.
            if (!inParentheses && codeStart < lineEnd)
                kept.append(chars + codeStart, lineEnd - codeStart);
            comments = true;
        }
        const QStringRef code = lineHasComment ? QStringRef(&kept) : text.midRef(lineStart, lineEnd - lineStart);
        const QStringRef trimmed = code.trimmed();
        const bool blank = trimmed.isEmpty() || trimmed == QLatin1String("%");
        QStringRef out;
        if (!blank) {
            // A comment at the end of a line takes the white space before it along.
            int outEnd = code.size();
            // Only trailing white space on a commented line is dropped, and leading white space
            // stays. So "G1 X1 ; go" sends "G1 X1".
            while (lineHasComment && outEnd > 0 && code.at(outEnd - 1).isSpace())
                --outEnd;
            out = code.left(outEnd);
            // The +1 counts the '\n' sent after the line. Against a limit of 256, a line of 255
            // bytes passes and one of 256 fails.
            const qint64 bytes = utf8Size(out) + 1;
            if (bytes > maxLineBytes)
                return refused(Problem::LineTooLong, line, -1, bytes).withLimit(maxLineBytes);
            sends = true;
            if (sentLines)
                sentLines->push_back(line);
        }
        // Until the first blank or commented line, send stays empty, because the text so far goes
        // out unchanged. At that line it is seeded with everything before it, and each later kept
        // line is appended. A program with nothing to leave out is sent as text itself.
        if ((blank || lineHasComment) && !changed) {
            changed = true;
            send = text.left(lineStart);
        }
        if (changed && !blank) {
            send.append(out);
            send.append(QLatin1Char('\n'));
        }
        ++line;
        lineStart = lineEnd + 1;
    }

    // comments is set only by lines that held a comment, so this separates a comments-only file
    // from a blank one.
    if (!sends) {
        GcodeProgram program = refused(Problem::Empty);
        program.m_commentsOnly = comments;
        return program;
    }
    GcodeProgram program;
    program.m_text = text;
    program.m_send = changed ? send : text;
    return program;
}

GcodeProgram GcodeProgram::withLimit(int limit) const
{
    GcodeProgram program = *this;
    program.m_limit = limit;
    return program;
}

QString GcodeProgram::reason() const
{
    switch (m_problem) {
    case Problem::None:
        return QString();
    case Problem::Unreadable:
        return QStringLiteral("cannot be read (%1)").arg(m_detail);
    case Problem::TooLarge:
        return QStringLiteral("is larger than %1 MiB").arg(m_limit);
    case Problem::ZeroByte:
        return QStringLiteral("is not text: a zero byte at byte offset %1 (line %2)")
            .arg(m_offset)
            .arg(m_line);
    case Problem::NotUtf8:
        return QStringLiteral("is not text: no UTF-8 at byte offset %1 (line %2)").arg(m_offset).arg(m_line);
    case Problem::Empty:
        return m_commentsOnly ? QStringLiteral("holds nothing to send: comments alone")
                              : QStringLiteral("holds nothing to send");
    case Problem::Realtime:
        return QStringLiteral("has \"%1\" outside a comment at line %2, column %3: the machine acts on it at once "
                              "wherever it stands (%4), so it is never part of a program line; remove it or put it "
                              "in a comment")
            .arg(m_character)
            .arg(m_line)
            .arg(m_column)
            .arg(m_character == QLatin1Char('!')       ? QStringLiteral("a stop")
                    : m_character == QLatin1Char('~') ? QStringLiteral("a resume")
                                                      : QStringLiteral("a status request"));
    case Problem::ControlByte:
        // Two lowercase hex digits, so character 7 reads "0x07".
        return QStringLiteral("is not G-code text: the control character 0x%1 at line %2, column %3")
            .arg(m_character.unicode(), 2, 16, QLatin1Char('0'))
            .arg(m_line)
            .arg(m_column);
    case Problem::LineTooLong:
        return LineLength::reason(m_line, m_size, m_limit);
    }
    return QString();
}

int GcodeProgram::lineCount(const QString& text)
{
    int lines = 0;
    int length = 0;
    // Any character counts toward a line, white space included. "a\n\nb" gives 2, and a last line
    // without '\n' still counts.
    for (const QChar c : text) {
        if (c == QLatin1Char('\n')) {
            if (length > 0)
                ++lines;
            length = 0;
        } else {
            ++length;
        }
    }
    return lines + (length > 0 ? 1 : 0);
}

qint64 GcodeProgram::utf8Size(const QStringRef& text) { return LineLength::utf8Size(text); }
