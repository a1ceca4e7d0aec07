#pragma once

// The one family code of the system; MachineConfig::family carries the same values.
enum class MachineFamily : int {
    Tanager = 0, // the older family, without a camera
    Kestrel = 1, // the camera machine
    None = 2, // no machine attached
};
