#include "statusline.h"

StatusLine decodeStatusLine(const QString& line)
{
    StatusLine decoded;
    if (line.leftRef(3).contains(QLatin1Char('#'))) {
        decoded.kind = StatusLine::Console;
        return decoded;
    }
    if (line.contains(QLatin1Char('^'))) {
        decoded.kind = StatusLine::Ignored;
        return decoded;
    }

    const auto has = [&line](char letter) { return line.contains(QLatin1Char(letter)); };
    // "!R" is the machine's answer to a stop; "!" without it reports a fault that ends the job.
    decoded.exception = has('!') && !has('R');
    decoded.badNumberError = has('N');
    decoded.commandLetterError = has('E');
    decoded.unsupportedError = has('U');
    decoded.bufferOverflow = has('B');
    decoded.transmissionError = has('T');
    decoded.powerOff = has('P');
    decoded.limitHit = has('L');
    decoded.stopRequest = has('R');
    decoded.doorOpen = has('D');
    decoded.chillerOff = has('C');

    // Each number runs from its letter to the next field's letter (C locale); no number reads as 0.0.
    const auto number = [&line](char letter, char until) {
        const int from = line.indexOf(QLatin1Char(letter)) + 1;
        const int to = line.indexOf(QLatin1Char(until), from);
        return line.mid(from, to < 0 ? -1 : to - from).toDouble();
    };
    decoded.hasX = has('X');
    if (decoded.hasX)
        decoded.x = number('X', 'Y');
    decoded.hasY = has('Y');
    if (decoded.hasY)
        decoded.y = number('Y', 'V');
    decoded.hasVersion = has('V');
    if (decoded.hasVersion) {
        decoded.version = line.mid(line.indexOf(QLatin1Char('V')) + 1);
        const int newline = decoded.version.indexOf(QLatin1Char('\n'));
        if (newline >= 0)
            decoded.version.truncate(newline + 1);
    }
    return decoded;
}
