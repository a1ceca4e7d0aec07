#pragma once

// A number as a program for the machine writes it: fixed point, at most three decimals (five for inches),
// no trailing zeros, no "-0". Every door that writes G-code (the placement's rewrite, SVG designs, the
// accuracy check's marks, the facade's moves) writes numbers this one way.

#include <QString>

QString gcodeNumber(double value, bool inches = false);
