// The line queue's decisions from tables, with no port and no clock: what a text becomes when queued, how it
// is cut into pieces under grants, and which answers are the watched job's, with the progress and the result
// they give. A script of steps stands for the traffic:
//   "queue TEXT"   queues TEXT ("\n" written as "|")        "grant"      a READY renews the grant
//   "send"         writes every piece the grant takes        "status"     a status request goes out (2 bytes)
//   "answer LINE"  an answer line arrives (LINE as the machine sends it, e.g. "E" or "X1.0Y2.0")

#include "linequeue.h"
#include "statusline.h"

#include <QtTest>

namespace {
QString lines(QString text) { return text.replace(QLatin1Char('|'), QLatin1Char('\n')); }

// Plays a script on a queue of the given grant size; pieces receives each piece written, and flagged each line
// an answer flagged.
void play(LineQueue& queue, const QStringList& script, QStringList* pieces = nullptr, QStringList* flagged = nullptr)
{
    for (const QString& step : script) {
        const QString word = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        if (word == QLatin1String("queue")) {
            QString text = lines(rest);
            queue.queue(text, false, true);
        } else if (word == QLatin1String("grant")) {
            queue.renewGrant();
        } else if (word == QLatin1String("send")) {
            for (QString piece = queue.nextPiece(); !piece.isEmpty(); piece = queue.nextPiece()) {
                const LineQueue::Written written = queue.wrote(piece, piece.toUtf8().size());
                if (pieces)
                    *pieces << written.text;
            }
        } else if (word == QLatin1String("status")) {
            queue.wroteStatusRequest(2);
        } else if (word == QLatin1String("answer")) {
            queue.received(rest + QLatin1Char('\n'));
            const QString named = queue.answered(decodeStatusLine(rest));
            if (flagged && !named.isEmpty())
                *flagged << named;
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
}
}

class LineQueueTest : public QObject {
    Q_OBJECT
private slots:
    void queue_takesATextAs_data();
    void queue_takesATextAs();
    void pieces_underGrants_data();
    void pieces_underGrants();
    void wrote_onlyWholeCharactersLeaveTheQueue_data();
    void wrote_onlyWholeCharactersLeaveTheQueue();
    void wrote_waitsForTheReplyOfACompletedLine_data();
    void wrote_waitsForTheReplyOfACompletedLine();
    void answers_theJobsOwnAreCounted_data();
    void answers_theJobsOwnAreCounted();
    void answers_flaggedLinesNamedInTheResult_data();
    void answers_flaggedLinesNamedInTheResult();
    void endJob_namesWhatWasLeft();
    void share_ofATextThatIsNoJob_data();
    void share_ofATextThatIsNoJob();
};

void LineQueueTest::queue_takesATextAs_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("linkOpen");
    QTest::addColumn<int>("taken");
    QTest::addColumn<QString>("pending");
    QTest::addColumn<int>("total"); // newlines counted for the text
    QTest::addColumn<int>("jobLines"); // lines the machine answers
    QTest::addColumn<QString>("refusal");
    using T = LineQueue::Taken;
    QTest::newRow("a job, runs of line ends folded, trimmed")
        << " G0X1||||G1X2|  " << true << int(T::Job) << "G0X1\nG1X2\n" << 2 << 2 << "";
    QTest::newRow("a resume line is not answered")
        << "~|G0X1|~|M96" << true << int(T::Job) << "~\nG0X1\n~\nM96\n" << 3 << 2 << "";
    QTest::newRow("white space alone") << " | \t|" << true << int(T::Nothing) << "" << 2 << 0 << "";
    QTest::newRow("a % line") << "%|G0X1" << true << int(T::Nothing) << "" << 1 << 0 << "";
    QTest::newRow("a stop") << "!" << true << int(T::Stop) << "!\n" << 0 << 0 << "";
    QTest::newRow("a status request") << "?" << true << int(T::Query) << "?\n" << 0 << 0 << "";
    QTest::newRow("a line of 64 bytes with its end") << QString(63, QLatin1Char('G')) << true << int(T::Job)
                                                    << QString(63, QLatin1Char('G')) + QLatin1Char('\n') << 0 << 1 << "";
    QTest::newRow("a line one byte longer than the grant")
        << QStringLiteral("G0X1|") + QString(64, QLatin1Char('G')) << true << int(T::TooLong) << "" << 1 << 0
        << "line 2 is 65 bytes";
    QTest::newRow("a line of 64 bytes whose last character takes two")
        << QString(62, QLatin1Char('G')) + QChar(0xe9) << true << int(T::TooLong) << "" << 0 << 0 << "line 1 is 65 bytes";
    QTest::newRow("the link closed: counted, not queued")
        << "G0X1|G0X2" << false << int(T::Nothing) << "" << 1 << 0 << "";
}

void LineQueueTest::queue_takesATextAs()
{
    QFETCH(QString, text);
    QFETCH(bool, linkOpen);
    QFETCH(int, taken);
    QFETCH(QString, pending);
    QFETCH(int, total);
    QFETCH(int, jobLines);
    QFETCH(QString, refusal);
    LineQueue queue;
    queue.setCapacity(64);
    QString gcode = lines(text);
    QString why;
    QCOMPARE(int(queue.queue(gcode, false, linkOpen, &why)), taken);
    QCOMPARE(queue.pending(), pending);
    QCOMPARE(queue.counters().total, total);
    QCOMPARE(queue.jobLines(), jobLines);
    QCOMPARE(queue.isJobWatched(), jobLines > 0);
    QCOMPARE(queue.isJobActive(), !pending.isEmpty());
    QVERIFY2(refusal.isEmpty() ? why.isEmpty() : why.contains(refusal), qPrintable(why));
}

// Each row queues a text, then renews the grant and writes what it takes, as often as given; pieces are the
// characters written under each grant.
void LineQueueTest::pieces_underGrants_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wholeLines");
    QTest::addColumn<QStringList>("pieces");
    const QString longLine = QStringLiteral("G1X1;") + QString(57, QLatin1Char('x')); // 63 bytes with its end
    QTest::newRow("short lines fill a grant with whole lines")
        << QStringLiteral("G0X1|G0X2|G0X3") << true << QStringList { QStringLiteral("G0X1\nG0X2\nG0X3\n") };
    QTest::newRow("a long line behind a short one waits for the next grant, whole")
        << QStringLiteral("G0X2|") + longLine + QStringLiteral("|G0X3") << true
        << QStringList { QStringLiteral("G0X2\n"), longLine + QStringLiteral("\n"), QStringLiteral("G0X3\n") };
    QTest::newRow("filled to the grant's last byte, the long line is cut")
        << QStringLiteral("G0X2|") + longLine + QStringLiteral("|G0X3") << false
        << QStringList { QStringLiteral("G0X2\n") + longLine.left(59), longLine.mid(59) + QStringLiteral("\nG0X3\n") };
    QTest::newRow("a line of exactly one grant")
        << QString(63, QLatin1Char('G')) << true << QStringList { QString(63, QLatin1Char('G')) + QLatin1Char('\n') };
    // 31 characters of two bytes and a line end: 63 bytes; a second such line does not fit behind it.
    const QString wide = QString(31, QChar(0xe9));
    QTest::newRow("two-byte characters are counted as bytes")
        << wide + QLatin1Char('|') + wide << true
        << QStringList { wide + QLatin1Char('\n'), wide + QLatin1Char('\n') };
    const QString astral = QString::fromUcs4(U"\U0001F600");
    // Filled to the grant: 5 + 57 bytes, and the four-byte character would end 2 bytes beyond it.
    QTest::newRow("a four-byte character is never split")
        << QStringLiteral("G0X1|") + QString(57, QLatin1Char('G')) + astral << false
        << QStringList { QStringLiteral("G0X1\n") + QString(57, QLatin1Char('G')), astral + QLatin1Char('\n') };
}

void LineQueueTest::pieces_underGrants()
{
    QFETCH(QString, text);
    QFETCH(bool, wholeLines);
    QFETCH(QStringList, pieces);
    LineQueue queue;
    queue.setCapacity(64);
    queue.setWholeLinePieces(wholeLines);
    QString gcode = lines(text);
    queue.queue(gcode, false, true);
    QStringList written;
    for (int grant = 0; grant < 10 && !queue.isEmpty(); ++grant) {
        queue.renewGrant();
        QString underThisGrant;
        for (QString piece = queue.nextPiece(); !piece.isEmpty(); piece = queue.nextPiece()) {
            const LineQueue::Written w = queue.wrote(piece, piece.toUtf8().size());
            QVERIFY(w.text.toUtf8().size() <= 64);
            underThisGrant += w.text;
        }
        QVERIFY(underThisGrant.toUtf8().size() <= 64);
        written << underThisGrant;
        if (!queue.isEmpty())
            QCOMPARE(queue.grant(), 0); // used up, or the rest given up for the next line
    }
    QCOMPARE(written, pieces);
    QCOMPARE(queue.counters().sent, queue.counters().total + 1); // the last line's end is added when queued
}

// A write that took fewer bytes than the piece: the characters whose bytes all went out leave the queue, the
// rest stays at its head, and a character cut in its middle goes out again whole.
void LineQueueTest::wrote_onlyWholeCharactersLeaveTheQueue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("failed");
    const QString e = QString(QChar(0xe9));
    QTest::newRow("all of it") << QStringLiteral("G0X1") << 5 << QStringLiteral("G0X1\n") << false;
    QTest::newRow("part of a line") << QStringLiteral("G0X1") << 3 << QStringLiteral("G0X") << false;
    QTest::newRow("the middle of a two-byte character") << QStringLiteral("G") + e + QStringLiteral("X") << 2 << "G" << false;
    QTest::newRow("the whole two-byte character") << QStringLiteral("G") + e + QStringLiteral("X") << 3 << "G" + e << false;
    QTest::newRow("nothing") << QStringLiteral("G0X1") << 0 << "" << false;
    QTest::newRow("a failed write") << QStringLiteral("G0X1") << -1 << "" << true;
}

void LineQueueTest::wrote_onlyWholeCharactersLeaveTheQueue()
{
    QFETCH(QString, text);
    QFETCH(int, bytes);
    QFETCH(QString, sent);
    QFETCH(bool, failed);
    LineQueue queue;
    queue.setCapacity(64);
    QString gcode = text;
    queue.queue(gcode, false, true);
    queue.renewGrant();
    const QString all = text + QLatin1Char('\n');
    const LineQueue::Written written = queue.wrote(queue.nextPiece(), bytes);
    QCOMPARE(written.text, sent);
    QCOMPARE(queue.pending(), all.mid(sent.size()));
    QCOMPARE(queue.grant(), failed ? 64 : 64 - bytes);
    // What is left goes out next, so the machine gets the text once and whole.
    if (!queue.isEmpty()) {
        const LineQueue::Written rest = queue.wrote(queue.nextPiece(), queue.pending().toUtf8().size());
        QCOMPARE(sent + rest.text, all);
    }
}

// After a piece that completes a line, the link waits for the answer unless the line is a resume or the bare
// line end that follows a stop sent alone; a stop's answer is waited for only so long.
void LineQueueTest::wrote_waitsForTheReplyOfACompletedLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<bool>("awaits");
    QTest::addColumn<bool>("bounded");
    QTest::newRow("a line") << "G0X1" << true << true << false;
    QTest::newRow("a resume") << "~" << true << false << false;
    QTest::newRow("a stop") << "!" << true << true << true;
}

void LineQueueTest::wrote_waitsForTheReplyOfACompletedLine()
{
    QFETCH(QString, text);
    QFETCH(bool, completes);
    QFETCH(bool, awaits);
    QFETCH(bool, bounded);
    LineQueue queue;
    QString gcode = text;
    queue.queue(gcode, false, true);
    queue.renewGrant();
    const QString piece = queue.nextPiece();
    const LineQueue::Written written = queue.wrote(piece, piece.size());
    QCOMPARE(written.completesLine, completes);
    QCOMPARE(written.awaitsReply, awaits);
    QCOMPARE(written.replyBounded, bounded);
    if (text != QLatin1String("!"))
        return;

    // The stop character gone out on its own without a grant: the line end after it completes an empty line.
    LineQueue alone;
    QString stop = QStringLiteral("!");
    alone.queue(stop, false, true);
    alone.wroteAlone(1);
    alone.renewGrant();
    const LineQueue::Written end = alone.wrote(alone.nextPiece(), 1);
    QCOMPARE(end.text, QStringLiteral("\n"));
    QVERIFY(end.completesLine && !end.awaitsReply);
}

// Answers are the job's only after those owed to what went before it (a prelude, a status reply on its way)
// and apart from the replies to status requests sent during it. done is the share when the script ends.
void LineQueueTest::answers_theJobsOwnAreCounted_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("answered"); // answers counted as the job's
    QTest::addColumn<double>("share");
    QTest::addColumn<bool>("whole"); // the job was answered whole and its watch ended
    const QString job = QStringLiteral("queue G1X20|G1X0|G30");
    const QString ok = QStringLiteral("answer X0.0Y0.0");
    QTest::newRow("the job alone, all answered") << QStringList { job, QStringLiteral("grant"), QStringLiteral("send"), ok, ok, ok } << 3 << 1.0 << true;
    QTest::newRow("two of three answered") << QStringList { job, QStringLiteral("grant"), QStringLiteral("send"), ok, ok } << 2 << 2.0 / 3 << false;
    QTest::newRow("behind a prelude whose two answers are owed")
        << QStringList { QStringLiteral("queue ~|S0|~|M96X0Y0"), job, QStringLiteral("grant"), QStringLiteral("send"), ok, ok, ok, ok }
        << 2 << 2.0 / 3 << false;
    QTest::newRow("behind a prelude, all answered")
        << QStringList { QStringLiteral("queue ~|S0|~|M96X0Y0"), job, QStringLiteral("grant"), QStringLiteral("send"), ok, ok, ok, ok, ok }
        << 3 << 1.0 << true;
    QTest::newRow("queued while a status reply is owed")
        << QStringList { QStringLiteral("grant"), QStringLiteral("status"), job, QStringLiteral("send"), ok, ok, ok }
        << 2 << 2.0 / 3 << false;
    QTest::newRow("a status request during the job is answered among its lines")
        << QStringList { job, QStringLiteral("grant"), QStringLiteral("send"), ok, QStringLiteral("status"), ok, ok }
        << 2 << 2.0 / 3 << false;
    QTest::newRow("nothing sent yet, the grant not come") << QStringList { job } << 0 << 0.0 << false;
    QTest::newRow("every answer in, later status replies change nothing")
        << QStringList { job, QStringLiteral("grant"), QStringLiteral("send"), ok, ok, ok, QStringLiteral("status"), ok }
        << 3 << 1.0 << true;
}

void LineQueueTest::answers_theJobsOwnAreCounted()
{
    QFETCH(QStringList, script);
    QFETCH(int, answered);
    QFETCH(double, share);
    QFETCH(bool, whole);
    LineQueue queue;
    queue.setCapacity(256);
    // The watch is asked after every step, as the manager's poll does.
    bool endedWhole = false;
    QString failure;
    for (const QString& step : script) {
        play(queue, { step });
        endedWhole = queue.takeAnsweredJob(&failure) || endedWhole;
    }
    QCOMPARE(queue.answersToJob(), answered);
    double done = -1;
    QVERIFY(queue.answeredShare(&done));
    QCOMPARE(done, share);
    QCOMPARE(endedWhole, whole);
    QCOMPARE(queue.isJobWatched(), !whole);
    QCOMPARE(failure, QString());
}

void LineQueueTest::answers_flaggedLinesNamedInTheResult_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("result");
    QTest::newRow("one letter error")
        << "G0X1|G1X2Q5|G0X3" << QStringList { "X1.0", "E", "X3.0" }
        << "The job ran to its end, but the machine flagged 1 of its 3 lines with an error and did not carry them "
           "out: line 2 \"G1X2Q5\" (Command Letter Error).";
    QTest::newRow("behind a resume, two codes unsupported")
        << "~|G0X1|G999|G0X2|M123" << QStringList { "X1.0", "U", "X2.0", "U" }
        << "The job ran to its end, but the machine flagged 2 of its 4 lines with an error and did not carry them "
           "out: line 2 \"G999\" (Unsupported Error), line 4 \"M123\" (Unsupported Error).";
    QTest::newRow("two letters on one answer") << "G0X1.1.1Q" << QStringList { "NE" }
                                               << "The job ran to its end, but the machine flagged 1 of its 1 lines with an "
                                                  "error and did not carry them out: line 1 \"G0X1.1.1Q\" (Bad Number "
                                                  "Error, Command Letter Error).";
    QStringList seven;
    for (int i = 0; i < 7; ++i)
        seven << QStringLiteral("E");
    QTest::newRow("more than five named as a count")
        << "Q1|Q2|Q3|Q4|Q5|Q6|Q7" << seven
        << "The job ran to its end, but the machine flagged 7 of its 7 lines with an error and did not carry them "
           "out: line 1 \"Q1\" (Command Letter Error), line 2 \"Q2\" (Command Letter Error), line 3 \"Q3\" "
           "(Command Letter Error), line 4 \"Q4\" (Command Letter Error), line 5 \"Q5\" (Command Letter Error) "
           "and 2 more.";
    QTest::newRow("no flag, no failure") << "G0X1|G0X2" << QStringList { "X1.0", "X2.0" } << "";
}

void LineQueueTest::answers_flaggedLinesNamedInTheResult()
{
    QFETCH(QString, job);
    QFETCH(QStringList, answers);
    QFETCH(QString, result);
    LineQueue queue;
    queue.setCapacity(256);
    QStringList script { QStringLiteral("queue ~|S0|~|M96X0Y0"), QStringLiteral("queue ") + job, QStringLiteral("grant"),
        QStringLiteral("send"), QStringLiteral("answer X0.0Y0.0"), QStringLiteral("answer X0.0Y0.0") };
    for (const QString& answer : answers)
        script << QStringLiteral("answer ") + answer;
    QStringList flagged;
    play(queue, script, nullptr, &flagged);
    QString failure;
    QVERIFY(queue.takeAnsweredJob(&failure));
    QCOMPARE(failure, result);
    QCOMPARE(flagged.size(), answers.filter(QRegularExpression(QStringLiteral("^[NEU]+$"))).size());
}

void LineQueueTest::endJob_namesWhatWasLeft()
{
    LineQueue queue;
    queue.setCapacity(256);
    QStringList flagged;
    play(queue, { QStringLiteral("queue G0X1|Q2|G0X3|G0X4"), QStringLiteral("grant"), QStringLiteral("send"),
                    QStringLiteral("answer X1.0"), QStringLiteral("answer E") },
        nullptr, &flagged);
    QCOMPARE(flagged, QStringList { QStringLiteral("line 2 \"Q2\" (Command Letter Error)") });
    QCOMPARE(queue.endJob(QStringLiteral("the machine reports an exception"), false),
        QStringLiteral("The job was ended: the machine reports an exception, with 2 of its 4 lines unanswered; the "
                       "machine had flagged 1 with an error: line 2 \"Q2\" (Command Letter Error)."));
    QVERIFY(!queue.isJobWatched());
    QString failure;
    QVERIFY(!queue.takeAnsweredJob(&failure)); // an ended job is not answered whole later

    LineQueue silent;
    play(silent, { QStringLiteral("queue G0X1|G0X2") });
    QCOMPARE(silent.endJob(QStringLiteral("the machine has answered nothing for 2 s"), true),
        QStringLiteral("The job was ended: the machine has answered nothing for 2 s, with 2 of its 2 lines unanswered; a "
                       "stop was sent."));
}

// For a status request or a stop the share is the newlines received over those expected, leaving out a status
// reply still owed; with nothing to measure there is no share (the rate reads 0).
void LineQueueTest::share_ofATextThatIsNoJob_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("measured");
    QTest::addColumn<double>("share");
    QTest::addColumn<double>("sending");
    QTest::newRow("nothing queued") << QStringList {} << false << 0.0 << -1.0;
    QTest::newRow("a query has no line end to count")
        << QStringList { "queue ?", "grant", "send", "answer X1.0" } << false << 0.0 << -1.0;
    QTest::newRow("an idle status request, owed") << QStringList { "grant", "status" } << false << 0.0 << -1.0;
    QTest::newRow("an idle status request, answered")
        << QStringList { "grant", "status", "answer X1.0" } << true << 1.0 << -1.0;
    QTest::newRow("a job not yet sent") << QStringList { "queue G0X1|G0X2" } << true << 0.0 << 0.0;
    QTest::newRow("a job sent, not answered") << QStringList { "queue G0X1|G0X2", "grant", "send" } << true << 0.0 << -1.0;
}

void LineQueueTest::share_ofATextThatIsNoJob()
{
    QFETCH(QStringList, script);
    QFETCH(bool, measured);
    QFETCH(double, share);
    QFETCH(double, sending);
    LineQueue queue;
    play(queue, script);
    queue.finishSending();
    double done = -1;
    QCOMPARE(queue.answeredShare(&done), measured);
    if (measured)
        QCOMPARE(done, share);
    QCOMPARE(queue.sendingShare(), sending);
}

QTEST_APPLESS_MAIN(LineQueueTest)
#include "tst_linequeue.moc"
