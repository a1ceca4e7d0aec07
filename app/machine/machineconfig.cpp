#include "machineconfig.h"

#include "machinestate.h"

void registerMachineRecordTypes()
{
    qRegisterMetaType<MachineState>("MachineState");
    qRegisterMetaType<MachineConfig>("MachineConfig");
}
