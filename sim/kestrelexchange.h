#pragma once

// One direct exchange of the camera machine as the machine handles it: the commands it answers, the raw
// bytes it takes after them, and its reply lines with the fault switches of its steps applied. The machine
// (KestrelEmulator) hands each command line to its exchanges and calls them with its lock held.

#include "kestrelstep.h"
#include "machineemulator.h"

#include <QByteArray>
#include <QString>
#include <functional>

class KestrelExchange {
public:
    using Clock = MachineEmulator::Clock;

    // What an exchange may use of the machine it belongs to.
    struct Machine {
        std::function<void(EmulatorReply)> send; // paced, with the output faults
        std::function<const EmulatorFaults&()> faults;
        std::function<QByteArray()> statusLine;
        std::function<HeadPosition()> head; // where the head is now
        std::function<void()> settleMotion; // finishes the moves due by now
        std::function<void(const QByteArray&, int)> sendLate; // a reply that leaves that many ms from now
    };

    explicit KestrelExchange(Machine machine);
    virtual ~KestrelExchange();
    KestrelExchange(const KestrelExchange&) = delete;
    KestrelExchange& operator=(const KestrelExchange&) = delete;

    // A command line (trimmed, not empty) whose first field is `command`. False if it is not this exchange's.
    virtual bool handle(const QString& command, const QString& line) = 0;
    // True while the exchange takes the host's bytes itself, past the command lines (sector lines, block
    // headers and blocks, a raw image).
    virtual bool taking() const { return false; }
    // While taking(): takes bytes from the front of data and says how many (at least one while it is
    // taking). What is left once it stops taking is the machine's again.
    virtual int take(const char* data, int size);

protected:
    // The reply of a step: ok when accepted, "NG" when not or when the step is refused, an empty line in
    // place of ok when the step's replies are blank, nothing when the step is silenced; after delayMs.
    void reply(KestrelStep step, const QByteArray& ok, bool accepted = true, int delayMs = 0);
    void send(const QByteArray& bytes) { machine.send(EmulatorReply { bytes }); }
    bool refused(KestrelStep step) const { return faults().refusals.contains(step); }
    bool silenced(KestrelStep step) const { return faults().silences.contains(step); }
    const EmulatorFaults& faults() const { return machine.faults(); }

    Machine machine;
};
