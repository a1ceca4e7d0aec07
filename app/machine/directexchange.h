#pragma once

// One direct exchange with the camera machine (a capture, the work offset, a firmware download). Making one
// switches command mode off; its end switches command mode back on, on every path, after clearing the
// port's output queue when a write was abandoned, so that no stray bytes of a failed exchange follow. While
// it lives it is the only way bytes reach the port, always through the device's guard, and it reads the
// replies within their bounds; every byte it reads that is not its own (an owed status line, READY, a late
// acknowledgement) goes to polling's receive path. A reply given up at its bound may still come: before its
// next command, and before command mode goes back on, the exchange reads and drops what the machine still
// sends, so that no late reply answers the wrong question.

#include "behaviortimeouts.h"

#include <QByteArray>
#include <QString>
#include <functional>

class Device;

// What an exchange needs of the behavior that runs it.
struct ExchangeLink {
    Device* device = nullptr;
    BehaviorTimeouts timeouts;
    // The behavior's command-mode switch (it keeps the behavior's flag true).
    std::function<void(bool on)> setCommandMode;
    // Polling's receive path, for bytes that belong to polling.
    std::function<void(const QByteArray&)> toPolling;
};

class DirectExchange {
public:
    explicit DirectExchange(const ExchangeLink& link);
    ~DirectExchange();
    DirectExchange(const DirectExchange&) = delete;
    DirectExchange& operator=(const DirectExchange&) = delete;

    enum class Reply {
        Complete, // the delimiter came
        Silent, // the machine said nothing for the bound
        Gone, // the port closed or the program is closing
    };

    // Writes a command through the device's guard; the reply read that follows waits for the machine.
    void send(const QByteArray& bytes);
    // Writes through the device's guard in pieces of 32 KiB and waits until every byte has left, each piece
    // taken by the link before the next. beforePiece and afterPiece see each piece's size. False when the link
    // took no byte for stallMs, the port closed or the program is closing; the rest is abandoned then.
    bool sendAll(const QByteArray& bytes, int stallMs, const std::function<void(int)>& beforePiece = {},
        const std::function<void(int)>& afterPiece = {});

    // A reply up to "\n" (readLine) or "," (readField), without the delimiter, READY and 0x06 removed.
    QString readLine(int silenceMs, Reply* how = nullptr);
    QString readField(int silenceMs, Reply* how = nullptr);
    // count bytes, read in whatever pieces arrive (at least one pass, also for a count of 0); fewer when the
    // port closes or the machine falls silent for the reply bound. What comes beyond the count goes to
    // polling. progress sees the bytes received so far, at most ten times a second.
    QByteArray readBytes(qint64 count, const std::function<void(qint64)>& progress = {});
    // Reads and drops what the machine is still sending, until it has been quiet for quietMs (at most
    // limitMs in all).
    void drain(int quietMs, int limitMs);

    bool portOpen() const;
    // Whether the program is closing: the worker thread has been asked to stop.
    static bool closing();
    const BehaviorTimeouts& timeouts() const { return link.timeouts; }

private:
    QString readUntil(char delimiter, int silenceMs, Reply* how);
    bool waitForData(int ms);
    void settleGivenUpReply();

    ExchangeLink link;
    bool outputAbandoned = false;
    bool replyGivenUp = false; // a reply read ended at its bound without its delimiter
};
