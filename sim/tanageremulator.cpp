/*
 * Sets up the older family's emulator with grants of 64 and a 256-byte input buffer on the shared
 * base, and announces its name and version once the port opens.
 */
#include "tanageremulator.h"

namespace {
MachineEmulator::Options tanagerOptions(const TanagerEmulator::Settings& s)
{
    MachineEmulator::Options o;
    o.name = s.name;
    o.version = s.version;
    o.bytesPerSecond = s.bytesPerSecond;
    o.limits.grantSize = 64;
    o.limits.inputBufferSize = 256;
    o.feeds.movesTakeTime = s.movesTakeTime;
    return o;
}
}

TanagerEmulator::TanagerEmulator(const Settings& s)
    : MachineEmulator(tanagerOptions(s))
    , settings(s)
{
}

TanagerEmulator::~TanagerEmulator() { stop(); }

void TanagerEmulator::onHostOpened()
{
    if (settings.announce)
        send("# " + settings.name.toUtf8() + ' ' + settings.version.toUtf8() + '\n');
}
