#pragma once

// One pseudo-terminal pair for the emulator: the master side stays with the emulator, the slave side is
// what the app opens as its serial port. The emulator also holds a slave descriptor of its own, so that it
// sees no hang-up while the app has the port closed and can tell from the slave's line settings whether
// the app has the port open.

#include <string>

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Creates the pair: raw mode on the master before anything is written, non-blocking master, slave in
    // canonical mode without echo (what the app restores when it closes the port). False with errorText().
    bool open();
    void close();
    bool isOpen() const { return masterFd >= 0; }

    int master() const { return masterFd; }
    const std::string& slavePath() const { return slaveName; }
    const std::string& errorText() const { return error; }

    // True while someone has the slave in raw mode, that is, while a serial port is open on it.
    bool slaveInUse() const;
    // Bytes written to the slave side that nobody has read yet.
    int unreadBySlave() const;
    // Drops what was written to the slave and not read.
    void flushSlaveInput() const;

private:
    int masterFd = -1;
    int slaveFd = -1;
    std::string slaveName;
    std::string error;
};
