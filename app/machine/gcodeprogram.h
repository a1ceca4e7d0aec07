#pragma once

// What a G-code program may be before any of it goes to the machine, decided in one place for every door a
// program comes through (a file dropped on the console, a file given to lensmark-tool, a text handed to the
// facade): UTF-8 text without zero bytes, no realtime character ("!", "~", "?") or control byte outside a
// comment, something to send, and no line longer than the machine's input buffer takes at one grant. What
// goes out is the program without its comments (in parentheses and after a semicolon), without the "%" lines
// that mark a file's ends, and without blank lines: the machine answers every line it takes, and a line it
// takes as nothing would never be answered.

#include <QByteArray>
#include <QString>
#include <vector>

class GcodeProgram {
public:
    enum class Problem {
        None,
        Unreadable, // the file cannot be opened or read
        TooLarge, // the file is larger than the caller's cap
        ZeroByte, // a zero byte: not a text file
        NotUtf8, // a byte sequence that is no UTF-8
        Empty, // white space alone: nothing to send
        LineTooLong, // a line the machine can never take whole
        Realtime, // "!", "~" or "?" outside a comment: the machine acts on it at once, wherever it stands
        ControlByte, // a control character outside a comment: bytes of the link's own protocol
    };

    // The largest program file the windows open (by drop or by their open dialogs).
    static constexpr qint64 kMaxFileBytes = 64LL * 1024 * 1024;

    // A program file's bytes. A UTF-8 byte order mark at the start is not part of the program.
    static GcodeProgram fromBytes(const QByteArray& bytes, int maxLineBytes);
    // A program file; maxFileBytes below 0 sets no cap on the size.
    static GcodeProgram fromFile(const QString& path, int maxLineBytes, qint64 maxFileBytes = -1);
    // A text already decoded: the checks that a text can fail (realtime or control characters, nothing to
    // send, a line too long).
    static GcodeProgram fromText(const QString& text, int maxLineBytes);
    // Only the line lengths of a text that goes out as it is (the link's queue, which also carries the host's
    // own stop, resume and status texts): the first line longer than the limit, or a valid result.
    static GcodeProgram lineLengths(const QString& text, int maxLineBytes);

    bool isValid() const { return m_problem == Problem::None; }
    Problem problem() const { return m_problem; }
    // Where the problem lies: 1-based line, and for a byte problem the offset of the byte in the file; for a
    // character the 1-based column and the character.
    int line() const { return m_line; }
    int column() const { return m_column; }
    qint64 offset() const { return m_offset; }
    // Why the program is refused, in a few words without the file's name ("" when it is valid).
    QString reason() const;

    // The program as given, and what goes out of it (comments, "%" lines and blank lines left out; the same
    // text, not a copy, when there is nothing to leave out).
    QString text() const { return m_text; }
    QString sendText() const { return m_send; }
    // The 1-based line of the text that each line of sendText() comes from, in order: the machine's count of
    // answered lines read as a place in the text.
    static std::vector<int> sentLineNumbers(const QString& text);
    // Lines holding anything at all; white-space lines count, empty ones do not.
    static int lineCount(const QString& text);
    // UTF-8 bytes of a text.
    static qint64 utf8Size(const QStringRef& text);

private:
    GcodeProgram() = default;
    static GcodeProgram refused(Problem problem, int line = 0, qint64 offset = -1, qint64 size = 0);
    GcodeProgram withLimit(int limit) const;
    static GcodeProgram judge(const QString& text, int maxLineBytes, std::vector<int>* sentLines = nullptr);

    Problem m_problem = Problem::None;
    int m_line = 0;
    int m_column = 0;
    QChar m_character;
    bool m_commentsOnly = false; // nothing to send, but comments were there
    qint64 m_offset = -1;
    qint64 m_size = 0; // the long line's bytes with its line end, or the file's size
    int m_limit = 0; // the line limit or the size cap the program was held against
    QString m_text;
    QString m_send;
    QString m_detail;
};
