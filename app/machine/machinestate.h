#pragma once

// The snapshot a behavior publishes about its machine: the status report plus the connection state, the job
// state and the result of the start-up machine check. Travels by value through queued signals.

#include "statusreport.h"

#include <QMetaType>

// The job a machine is on, as the job state's numbers (processState) give it.
enum class JobState : int {
    None = 0, // no job
    Program = 1, // a G-code program
    Maintenance = 3, // a maintenance text: a move, the move to the origin, the prelude
};

class MachineState {
public:
    MachineState() = default;

    void setStatus(const StatusReport& report);
    void resetConnection();

    bool isConnected() const { return connectionState == 0; }
    bool isChillerOk() const { return !chillerOff_; }

    bool doorOpen() const { return doorOpen_; }
    bool chillerOff() const { return chillerOff_; }
    bool limitHit() const { return limitHit_; }
    QString note() const { return note_; }
    const StatusReport& status() const { return status_; }
    JobState job() const { return job_; }
    int processState() const { return int(job_); }
    int checkResult() const { return checkResult_; }
    int connectionStateValue() const { return connectionState; }
    void setConnectionState(int value) { connectionState = value; }
    void setJob(JobState job) { job_ = job; }
    void setCheckResult(int value) { checkResult_ = value; }
    // How many programs the behavior has taken to run since it was attached: the facade, which counts those
    // it sent, knows a program is under way before a published state shows it.
    int programsTaken() const { return programsTaken_; }
    void countProgramTaken() { ++programsTaken_; }
    void forgetProgramsTaken() { programsTaken_ = 0; }

private:
    bool doorOpen_ = false;
    bool chillerOff_ = false;
    bool limitHit_ = false;
    QString note_;
    StatusReport status_;
    int connectionState = 1; // 0 while the port is open, 1 while it is closed
    JobState job_ = JobState::None;
    int checkResult_ = 0; // result of the start-up machine check
    int programsTaken_ = 0;
};

Q_DECLARE_METATYPE(MachineState)
