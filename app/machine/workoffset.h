#pragma once

// The camera machine's work offset on a direct exchange: "G14" and "G15" read X and Y; "P06", "P07" write
// them with two decimals and "S02" commits them. A reply that is not a number fails a read; only "NG"
// refuses a write, and a machine silent past the reply bound fails it too.

#include <QPointF>

class DirectExchange;

class WorkOffset {
public:
    // The offset the machine holds; false (with the warning logged) when a reply is not a number.
    static bool read(DirectExchange& exchange, QPointF* offset);
    // Writes and commits the offset; false (with the warning logged) when a step was refused or unanswered.
    // The caller has checked the values (MachineConfig::offsetProblem).
    static bool write(DirectExchange& exchange, QPointF offset);
};
