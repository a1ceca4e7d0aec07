#pragma once

// The behavior of the older machine family: a start-up communication check and the transfer parameters;
// polling, jobs and pausing are the base's.

#include "machinebehavior.h"

class TanagerMachineBehavior : public MachineBehavior {
    Q_OBJECT
public:
    explicit TanagerMachineBehavior(Device* device);

    int checkMachine() override;
    void configureSerialManager() override;
};
