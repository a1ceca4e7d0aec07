#include "simulatedmachine.h"

#include "kestrelemulator.h"
#include "tanageremulator.h"

std::unique_ptr<MachineEmulator> makeSimulatedMachine(const QString& family)
{
    if (family == QLatin1String("camera"))
        return std::make_unique<KestrelEmulator>();
    if (family == QLatin1String("fisheye")) {
        KestrelEmulator::Settings settings;
        settings.scene.fisheye = true;
        return std::make_unique<KestrelEmulator>(settings);
    }
    if (family == QLatin1String("legacy"))
        return std::make_unique<TanagerEmulator>();
    return nullptr;
}
