#pragma once
// A unit of work run by a thread of a scheduler: prepared once, run step by
// step while it asks to go on, then finished. The server's per-connection
// context is a task.
class TIdYarn;

class TIdTask {
public:
    // AYarn: the scheduler handle of the thread that will run the task; borrowed.
    explicit TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}
    virtual ~TIdTask() = default;
    TIdTask(const TIdTask&) = delete;
    TIdTask& operator=(const TIdTask&) = delete;

    TIdYarn* Yarn() const { return FYarn; }
    // True once DoBeforeRun has started the task's preparation.
    bool BeforeRunDone() const { return FBeforeRunDone; }

    // Called by the running thread, in this order: DoBeforeRun once, DoRun
    // while it returns true, DoAfterRun once (also after an error in DoRun,
    // never after an error in DoBeforeRun). Errors pass on to the thread.
    void DoBeforeRun() {
        FBeforeRunDone = true;
        PrepareTask();
    }
    bool DoRun() { return RunTask(); }
    void DoAfterRun() { FinishTask(); }

protected:
    virtual void FinishTask() {}
    virtual void PrepareTask() {}
    // One step of the work; false ends it.
    virtual bool RunTask() = 0;

private:
    TIdYarn* FYarn;
    bool FBeforeRunDone = false;
};
