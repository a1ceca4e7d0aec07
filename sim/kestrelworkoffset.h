#pragma once

// The camera machine's work-offset exchange: "G14"/"G15" read the committed X and Y offsets, "P06,x" and
// "P07,y" set pending ones, "S02" commits them.

#include "kestrelexchange.h"

#include <QPointF>

class KestrelWorkOffset : public KestrelExchange {
public:
    explicit KestrelWorkOffset(Machine machine);

    bool handle(const QString& command, const QString& line) override;

    QPointF offset() const { return QPointF(offsetX, offsetY); } // the committed offset
    void setOffset(double x, double y); // committed and pending alike

private:
    double offsetX = 0, offsetY = 0, pendingX = 0, pendingY = 0;
};
