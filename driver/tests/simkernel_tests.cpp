// The parts of the simulated kernel the driver tests do not reach yet (DPCs, timed waits on
// the virtual clock), checked on their own so later bus back ends can rely on them.
#include <gtest/gtest.h>

#include <atomic>

#include "simcontrol.h"

namespace {

// Fields are written by ProbeDpc and read by the test once the ran event is signalled. irql starts
// at -1, so a DPC that never ran cannot pass the DISPATCH_LEVEL check.
struct DpcProbe {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    PVOID argument = nullptr;
    KEVENT ran;
};

// Records the IRQL, SystemArgument1 and a run count, and signals the event last, so a waiter that
// wakes on it finds every field already set.
void ProbeDpc(PKDPC, PVOID context, PVOID argument1, PVOID)
{
    auto *probe = static_cast<DpcProbe *>(context);
    probe->irql = KeGetCurrentIrql();
    probe->argument = argument1;
    probe->runs++;
    KeSetEvent(&probe->ran, IO_NO_INCREMENT, FALSE);
}

TEST(SimKernel, DpcRunsOnceAtDispatchLevelWithItsArguments)
{
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    // &probe goes in as SystemArgument1, so the later argument check compares it with the same
    // address used as the context.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &probe, nullptr));
    // A null timeout waits with no limit, so the test goes on only after the DPC has signalled.
    KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr);
    // Running the simulator to idle after the wait lets a second, unwanted run of the DPC show up
    // in the count checked next.
    SimRunUntilIdle();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.argument, &probe);
    EXPECT_EQ(SimLiveSystemThreads(), 0u);
    EXPECT_EQ(SimTakeFaults(nullptr, 0), 0u);
}

void Sleeper(PVOID context)
{
    auto *woke = static_cast<std::atomic<ULONGLONG> *>(context);
    LARGE_INTEGER timeout;
    // Negative means relative, in 100 ns units: 5000 * 10000 = 5e7 units, which is 5000 ms.
    timeout.QuadPart = -5000 * 10000LL;  // 5 s, relative
    KEVENT never;
    // Nothing signals this event, so only the timeout can end the wait.
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    if (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
        *woke = KeQueryInterruptTime();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(SimKernel, TimedWaitEndsAtItsDeadlineOnTheVirtualClock)
{
    std::atomic<ULONGLONG> woke{0};
    ULONGLONG start = SimClockNow();
    HANDLE thread;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Sleeper, &woke),
              STATUS_SUCCESS);
    ZwClose(thread);
    // The clock steps are in milliseconds: 4999 ms stops 1 ms short of the 5000 ms deadline, so
    // the thread must still be asleep.
    SimAdvanceClock(4999);
    EXPECT_EQ(woke.load(), 0u);
    // This step passes the deadline by far. The wake time must still equal start plus 5e7 units
    // exactly, and not the end of the step.
    SimAdvanceClock(10000);
    EXPECT_EQ(woke.load(), start + 5000 * 10000ull) << "woke at the deadline, not at the end of the step";
    EXPECT_EQ(SimLiveSystemThreads(), 0u);
    EXPECT_EQ(SimPoolOutstandingAll(), 0u);
}

TEST(SimKernel, PoolWritesOutsideTheirBlockAreReportedAtTheFree)
{
    // Drains any faults left by earlier tests so the count below belongs to this test alone.
    SimTakeFaults(nullptr, 0);
    // -1 is the byte just before the 10-byte block and 10 is the byte just after it.
    for (int offset : {-1, 10}) {
        auto *p = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, 0x74736554u));
        ASSERT_NE(p, nullptr);
        p[offset] = 0;
        ExFreePoolWithTag(p, 0x74736554u);
        char fault[256];
        EXPECT_EQ(SimTakeFaults(fault, sizeof fault), 1u) << offset;
    }
    auto *p = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, 0x74736554u));
    // The first and last bytes inside the block must raise no fault.
    p[0] = p[9] = 0;
    ExFreePoolWithTag(p, 0x74736554u);
    EXPECT_EQ(SimTakeFaults(nullptr, 0), 0u);
}

}  // namespace
