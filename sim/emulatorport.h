#pragma once

// Where the emulated machine plugs in: a pseudo-terminal and a stable location that the app opens, a symlink
// in a private folder. The symlink exists only while the machine is plugged in. Pseudo-terminal names are
// reused by the system as soon as one closes, so a link left pointing at a closed one could lead a host to
// another emulator's machine (in this process or another).

#include "pseudoterminal.h"

#include <QString>

class EmulatorPort {
public:
    EmulatorPort();
    ~EmulatorPort();
    EmulatorPort(const EmulatorPort&) = delete;
    EmulatorPort& operator=(const EmulatorPort&) = delete;

    // A new pseudo-terminal with the stable location pointing at it. False if either cannot be made.
    bool plugIn();
    // The location goes first, then the pseudo-terminal closes: the host's open port hangs up.
    void unplug();
    bool isPluggedIn() const { return pty.isOpen(); }

    QString location() const { return linkPath; }
    QString slavePath() const { return QString::fromStdString(pty.slavePath()); }
    int master() const { return pty.master(); }
    bool hostHasOpen() const { return pty.slaveInUse(); }
    int unreadByHost() const { return pty.unreadBySlave(); }
    void dropUnreadByHost() const { pty.flushSlaveInput(); }

private:
    PseudoTerminal pty;
    QString linkDir;
    QString linkPath;
};
