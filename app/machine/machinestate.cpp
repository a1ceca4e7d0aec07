/*
 * Copies a status report's flags into the snapshot; resetting the connection clears them, marks
 * the port closed and zeroes the check result.
 */
#include "machinestate.h"

void MachineState::setStatus(const StatusReport& report)
{
    status_ = report;
    doorOpen_ = report.doorOpen;
    chillerOff_ = report.chillerOff;
    limitHit_ = report.limitHit;
    note_ = report.note;
}

void MachineState::resetConnection()
{
    doorOpen_ = false;
    chillerOff_ = false;
    limitHit_ = false;
    connectionState = 1;
    checkResult_ = 0;
}
