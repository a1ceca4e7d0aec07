/*
 * Writes a value in fixed point, then strips trailing zeros and a bare point; "-0" becomes "0", so
 * -0.0001 gives "0".
 */
#include "gcodenumber.h"

QString gcodeNumber(double value, bool inches)
{
    QString text = QString::number(value, 'f', inches ? 5 : 3);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}
