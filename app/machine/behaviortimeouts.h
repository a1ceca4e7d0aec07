#pragma once

// Every wait of a machine behavior in one record, so that nothing waits on a bare number and tests can run
// the same exchanges with short waits. The defaults are the machine's real timings.

struct BehaviorTimeouts {
    // One wait for a written byte, a command-mode acknowledgement or the next piece of a reply.
    int replyWaitMs = 100;
    // A direct reply that goes this long without a byte is given up (the machine is there but silent).
    int replySilenceMs = 3000;
    // Polling: an owed status or stop reply that goes this long without a byte is given up, so that polling
    // goes on. A job's lines are waited for without a bound: a line's reply comes when its move has ended.
    int statusReplyBoundMs = 3000;
    // Polling: lines that have waited this long for a grant get one warning that the machine grants nothing
    // (its buffer full of slow moves, or a line it cannot take); the job goes on waiting.
    int grantStallMs = 10000;
    // Polling: a job whose machine has sent nothing at all for this long while lines of it are unanswered is
    // ended (the machine stopped answering). A line's reply comes when its move has ended, so the bound is
    // above the longest single move a job holds (300 mm at 150 mm/min).
    int jobSilenceMs = 120000;
    // The older family's start-up check: the wait for what the machine sent before, and for its status reply.
    int checkGreetingMs = 500;
    int checkReplyMs = 3000;
    // A firmware download's replies, counted from when the written bytes have left: erasing flash sectors and
    // taking in an image take seconds. Silence this long fails the download.
    int firmwareReplyMs = 60000;
};
