#pragma once

// One clock per contender of a benchmark: the timed parts added up, their mean and their best.

#include <QtGlobal>
#include <algorithm>
#include <limits>

struct Clock {
    qint64 totalNs = 0;
    qint64 bestNs = std::numeric_limits<qint64>::max();
    int runs = 0;
    void add(qint64 ns)
    {
        totalNs += ns;
        bestNs = std::min(bestNs, ns);
        ++runs;
    }
    double meanMs() const { return runs ? double(totalNs) / runs / 1e6 : 0; }
    double bestMs() const { return runs ? double(bestNs) / 1e6 : 0; }
};
