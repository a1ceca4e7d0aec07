/*
 * The base of the camera machine's direct exchanges: reply() applies a step's fault switches
 * before its reply line leaves.
 */
#include "kestrelexchange.h"

KestrelExchange::KestrelExchange(Machine m)
    : machine(std::move(m))
{
}

KestrelExchange::~KestrelExchange() = default;

// An exchange that never takes bytes of its own is never asked to.
int KestrelExchange::take(const char*, int) { return 0; }

void KestrelExchange::reply(KestrelStep step, const QByteArray& ok, bool accepted, int delayMs)
{
    if (silenced(step))
        return;
    // A refusal turns an accepted reply into NG; a late reply leaves after the faults' lateReplyMs
    // in place of delayMs.
    const bool yes = accepted && !refused(step);
    EmulatorReply line(
        yes ? (faults().blankReplies.contains(step) ? QByteArray("\n") : ok) : QByteArray("NG\n"));
    line.delayMs = delayMs;
    if (faults().lateReplies.contains(step))
        machine.sendLate(line.bytes, faults().lateReplyMs);
    else
        machine.send(line);
}
