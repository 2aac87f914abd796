/* The device state word, the state waiter, the common control codes, the power level and
 * the health monitor: the part of the back-end context both buses share. */
#include "vorlik_driver.h"

static DRIVER_CANCEL CancelStateWait;
static void HealthThread(PVOID StartContext);

/* ContextLock is a kernel mutex, so one thread may nest holds, as in StateLeaveD0 → PowerOff →
   StopHealthThread; each hold needs its own release. */
void AcquireContextLock(PBACKEND_CONTEXT Context)
{
    KeWaitForSingleObject(&Context->ContextLock, Executive, KernelMode, FALSE, NULL);
}

void ReleaseContextLock(PBACKEND_CONTEXT Context) { KeReleaseMutex(&Context->ContextLock, FALSE); }

NTSTATUS InitBackEndContext(PBACKEND_CONTEXT Context, PFDO_EXTENSION Extension)
{
    /* A new context has only the started bit set and no health thread. */
    Context->StateWord = VORLIK_STATE_STARTED;
    Context->HealthThread = NULL;
    Context->Extension = Extension;
    KeInitializeEvent(&Context->HealthStopEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Context->StateWaiterLock);
    KeInitializeMutex(&Context->ContextLock, 0);
    /* PipeTableLock is an executive resource and must be deleted through DeleteBackEndResource
       before its memory is freed. */
    ExInitializeResourceLite(&Context->PipeTableLock);
    return STATUS_SUCCESS;
}

void DeleteBackEndResource(PBACKEND_CONTEXT Context) { ExDeleteResourceLite(&Context->PipeTableLock); }

static void CompleteWaiter(PBACKEND_CONTEXT Context, PIRP Irp, NTSTATUS Status)
{
    if (NT_SUCCESS(Status)) {
        /* Returns the word current at completion, read under the context lock, not the one that
           triggered the notification. */
        AcquireContextLock(Context);
        *(ULONG *)Irp->AssociatedIrp.SystemBuffer = Context->StateWord;
        ReleaseContextLock(Context);
        Irp->IoStatus.Information = sizeof(ULONG);
    } else {
        Irp->IoStatus.Information = 0;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    /* Releases the remove lock held for this request. */
    IoReleaseRemoveLock(&Context->Extension->RemoveLock, Irp);
}

void NotifyStateChange(PBACKEND_CONTEXT Context)
{
    PIRP waiter = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->StateWaiterLock, &irql);
    /* Completes only when the word differs from WaiterLastSeen and the cancel routine can still be
       taken back. A NULL from IoSetCancelRoutine means CancelStateWait owns the IRP and clears the
       slot itself. */
    if (Context->StateWaiter && Context->WaiterLastSeen != Context->StateWord &&
        IoSetCancelRoutine(Context->StateWaiter, NULL) != NULL) {
        waiter = Context->StateWaiter;
        Context->StateWaiter = NULL;
    }
    KeReleaseSpinLock(&Context->StateWaiterLock, irql);
    /* Completed after the spin lock is dropped, because CompleteWaiter waits on the context mutex. */
    if (waiter) CompleteWaiter(Context, waiter, STATUS_SUCCESS);
}

static void CancelStateWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PBACKEND_CONTEXT context = ((PFDO_EXTENSION)DeviceObject->DeviceExtension)->Context;
    KIRQL irql;
    /* The cancel spin lock is dropped first. The slot is cleared only if it still holds this IRP,
       since NotifyStateChange may already have taken it. */
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&context->StateWaiterLock, &irql);
    if (context->StateWaiter == Irp) context->StateWaiter = NULL;
    KeReleaseSpinLock(&context->StateWaiterLock, irql);
    CompleteWaiter(context, Irp, STATUS_CANCELLED);
}

/* Ends the long poll of a handle that is being cleaned up. */
static void CancelStateWaiterOf(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject)
{
    PIRP waiter = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Context->StateWaiterLock, &irql);
    /* Only a waiter sent on this file object is ended; another handle's long poll stays pending. */
    if (Context->StateWaiter && IoGetCurrentIrpStackLocation(Context->StateWaiter)->FileObject == FileObject &&
        IoSetCancelRoutine(Context->StateWaiter, NULL) != NULL) {
        waiter = Context->StateWaiter;
        Context->StateWaiter = NULL;
    }
    KeReleaseSpinLock(&Context->StateWaiterLock, irql);
    if (waiter) CompleteWaiter(Context, waiter, STATUS_CANCELLED);
}

static NTSTATUS IoctlGetInfo(PBACKEND_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    VORLIK_DRIVER_INFO info;
    /* The output length must equal VORLIK_DRIVER_INFO exactly; a larger buffer is refused too. */
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(info) || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    info.InterfaceVersion = VORLIK_INTERFACE_VERSION;
    info.BusType = Context->BusType;
    info.VendorId = Context->VendorId;
    info.ProductId = Context->ProductId;
    info.Reserved[0] = Context->Reserved[0];
    info.Reserved[1] = Context->Reserved[1];
    for (int i = 0; i < 4; ++i) info.Firmware[i] = Context->Firmware[i];
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &info, sizeof(info));
    Irp->IoStatus.Information = sizeof(info);
    return STATUS_SUCCESS;
}

static NTSTATUS IoctlWaitState(PBACKEND_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG *buffer = (ULONG *)Irp->AssociatedIrp.SystemBuffer;
    ULONG inputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    NTSTATUS status;
    KIRQL irql;

    /* The output is always one ULONG. An input of 0 bytes reads the word now; 4 bytes gives a
       last-seen value to wait on. */
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength != sizeof(ULONG) || !buffer)
        return STATUS_INVALID_PARAMETER;
    if (inputLength != 0 && inputLength != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;

    AcquireContextLock(Context);
    /* CleanedUpFile is written by CleanupBackEndContext under this same lock. */
    if (Stack->FileObject && Stack->FileObject == Context->CleanedUpFile) {
        ReleaseContextLock(Context); /* a waiter pended now would hold the close off for ever */
        return STATUS_FILE_CLOSED;
    }
    if (inputLength == 0) {
        *buffer = Context->StateWord;
        Irp->IoStatus.Information = sizeof(ULONG);
        ReleaseContextLock(Context);
        return STATUS_SUCCESS;
    }

    /* Example: the caller passes 0x5. If the word is 0x5 the request pends until it changes; if
       the word is 0x7, 0x7 is returned at once. */
    ULONG lastSeen = *buffer;
    /* The spin lock is taken inside the context mutex, the same order NotifyStateChange runs in
       when called from ChangeState. */
    KeAcquireSpinLock(&Context->StateWaiterLock, &irql);
    if (Context->StateWord != lastSeen) {
        *buffer = Context->StateWord;
        Irp->IoStatus.Information = sizeof(ULONG);
        status = STATUS_SUCCESS;
    } else if (Context->StateWaiter) {
        status = STATUS_RESOURCE_IN_USE;
    } else {
        status = STATUS_PENDING;
        IoMarkIrpPending(Irp);
        /* The cancel routine is set before Irp->Cancel is tested, so a racing cancel is caught
           either here or by CancelStateWait. */
        IoSetCancelRoutine(Irp, CancelStateWait);
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
            KeReleaseSpinLock(&Context->StateWaiterLock, irql);
            ReleaseContextLock(Context);
            CompleteWaiter(Context, Irp, STATUS_CANCELLED);
            /* The IRP was marked pending, so STATUS_PENDING is returned even though it is already
               completed. */
            return STATUS_PENDING;
        }
        if (!Irp->Cancel) {
            Context->WaiterLastSeen = lastSeen;
            Context->StateWaiter = Irp;
        }
        /* else the cancel routine owns the request and completes it */
    }
    KeReleaseSpinLock(&Context->StateWaiterLock, irql);
    ReleaseContextLock(Context);
    return status;
}

static NTSTATUS IoctlLockPageable(PBACKEND_CONTEXT Context)
{
    NTSTATUS status = STATUS_SUCCESS;
    AcquireContextLock(Context);
    if (!Context->PageableHandle) {
        /* Locks the pageable data section holding AddDeviceForHardwareId. One handle is kept, so
           repeat calls succeed without locking again. */
        Context->PageableHandle = MmLockPagableDataSection((PVOID)AddDeviceForHardwareId);
        if (!Context->PageableHandle) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ReleaseContextLock(Context);
    return status;
}

void UnlockPageable(PBACKEND_CONTEXT Context)
{
    AcquireContextLock(Context);
    if (Context->PageableHandle) {
        /* The handle is cleared so a later IOCTL_VORLIK_LOCK_PAGEABLE locks the section again. */
        MmUnlockPagableImageSection(Context->PageableHandle);
        Context->PageableHandle = NULL;
    }
    ReleaseContextLock(Context);
}

static NTSTATUS SetLevel(PBACKEND_CONTEXT Context, UCHAR Level)
{
    /* With no SetPowerLevel callback, every level is refused with STATUS_NOT_SUPPORTED. */
    return Context->SetPowerLevel ? Context->SetPowerLevel(Context, Level) : STATUS_NOT_SUPPORTED;
}

static ULONG PowerLevelOf(ULONG word) { return (word & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT; }

static NTSTATUS IoctlSetPower(PBACKEND_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UCHAR level;
    NTSTATUS status = STATUS_SUCCESS;
    /* The input is exactly one byte, the requested level. */
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != 1 || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    level = *(const UCHAR *)Irp->AssociatedIrp.SystemBuffer;

    AcquireContextLock(Context);
    if (Stack->FileObject && Stack->FileObject == Context->CleanedUpFile) {
        status = STATUS_FILE_CLOSED; /* would power the receiver on with no handle left */
    } else if (level != 0) {
        /* A nonzero level needs the D0 bit and a running monitor before it is applied; level 0
           needs neither. */
        if (!(Context->StateWord & VORLIK_STATE_D0)) status = STATUS_POWER_STATE_INVALID;
        else status = StartHealthThread(Context);
    }
    if (NT_SUCCESS(status)) {
        status = SetLevel(Context, level);
        /* The state word is checked after SetLevel, whatever SetLevel returned, so the monitor
           stops whenever the word shows level 0. */
        if (PowerLevelOf(Context->StateWord) == 0) StopHealthThread(Context);
    }
    ReleaseContextLock(Context);
    return status;
}

NTSTATUS CommonDeviceControl(PBACKEND_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_VORLIK_GET_INFO: return IoctlGetInfo(Context, Irp, Stack);
    case IOCTL_VORLIK_WAIT_STATE: return IoctlWaitState(Context, Irp, Stack);
    case IOCTL_VORLIK_LOCK_PAGEABLE: return IoctlLockPageable(Context);
    case IOCTL_VORLIK_SET_POWER: return IoctlSetPower(Context, Irp, Stack);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS StartHealthThread(PBACKEND_CONTEXT Context)
{
    HANDLE handle;
    PVOID thread;
    NTSTATUS status;
    AcquireContextLock(Context);
    /* A running thread is kept, so repeat calls never start a second one. */
    if (Context->HealthThread) {
        ReleaseContextLock(Context);
        return STATUS_SUCCESS;
    }
    /* Cleared before creation, so a stop signaled for an earlier thread does not end this one at
       once. */
    KeClearEvent(&Context->HealthStopEvent);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, HealthThread, Context);
    if (NT_SUCCESS(status)) {
        /* The object reference keeps the thread waitable after its handle is closed below. */
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
        if (NT_SUCCESS(status)) {
            Context->HealthThread = (PKTHREAD)thread;
            KeSetPriorityThread((PKTHREAD)thread, LOW_REALTIME_PRIORITY);
        } else {
            /* Without a reference the thread cannot be waited for: stop it now. */
            KeSetEvent(&Context->HealthStopEvent, IO_NO_INCREMENT, FALSE);
            ZwWaitForSingleObject(handle, FALSE, NULL);
        }
        ZwClose(handle);
    }
    ReleaseContextLock(Context);
    return status;
}

void StopHealthThread(PBACKEND_CONTEXT Context)
{
    AcquireContextLock(Context);
    if (Context->HealthThread) {
        /* This works even when the caller holds the context lock, because the thread waits for the
           stop event and the lock together. The pointer is cleared so StartHealthThread can create
           a new thread. */
        KeSetEvent(&Context->HealthStopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(Context->HealthThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(Context->HealthThread);
        Context->HealthThread = NULL;
    }
    ReleaseContextLock(Context);
}

#ifdef VORLIK_SIM
/* Kernel waits take a negative value as a relative time in 100 ns units: 20,000,000 × 100 ns = 2
   s. */
LONGLONG VorlikHealthPeriod = -20000000LL;
#endif

static void HealthThread(PVOID StartContext)
{
    PBACKEND_CONTEXT context = (PBACKEND_CONTEXT)StartContext;
    ULONG overLimitCount = 0;
    LARGE_INTEGER period;
    PVOID objects[2];
    objects[0] = &context->HealthStopEvent;
    objects[1] = &context->ContextLock;

    for (;;) {
        period.QuadPart = VORLIK_HEALTH_PERIOD;
        /* A timeout means one period passed without a stop, so a check round follows. */
        if (KeWaitForSingleObject(&context->HealthStopEvent, Executive, KernelMode, FALSE, &period) ==
            STATUS_SUCCESS)
            break;
        /* Waiting on both objects lets a stopper that holds the lock still end the thread. With
           WaitAny, the lower index wins when both are signaled, so a stop beats the lock. */
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) break;
        /* Any other wait result skips the round and retries after 10 ms. */
        if (wait != STATUS_WAIT_1) {
            DelayMilliseconds(10);
            continue;
        }
        /* At level 0 there is nothing to watch, and the over-limit count restarts. */
        if (PowerLevelOf(context->StateWord) == 0) {
            overLimitCount = 0;
        } else {
            BOOLEAN overLimit = FALSE;
            NTSTATUS status = context->ReadHealth ? context->ReadHealth(context, &overLimit) : STATUS_SUCCESS;
            if (!NT_SUCCESS(status)) {
                /* A failed read drops to level 0 without setting the fault bit. */
                SetLevel(context, 0);
            } else if (!overLimit) {
                overLimitCount = 0;
            } else if (++overLimitCount >= VORLIK_HEALTH_FAULT_COUNT) {
                /* The fault bit is set and the waiter notified before the level drops.
                   StateApplyPowerLevel keeps the bit at level 0, so the fault stays visible. */
                context->StateWord |= VORLIK_STATE_HEALTH_FAULT;
                NotifyStateChange(context);
                SetLevel(context, 0);
                overLimitCount = 0;
            }
        }
        ReleaseContextLock(context);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- state-word changes made by the back ends' operations ---------------------------------- */

static void ChangeState(PBACKEND_CONTEXT Context, ULONG set, ULONG clear)
{
    AcquireContextLock(Context);
    /* Clear wins over set for the same bit. Notification happens only on a real change, so a
       repeat call wakes no waiter. */
    ULONG word = (Context->StateWord | set) & ~clear;
    if (word != Context->StateWord) {
        Context->StateWord = word;
        NotifyStateChange(Context);
    }
    ReleaseContextLock(Context);
}

/* Level 0 through the bus (when not already 0) and the monitor off. */
static void PowerOff(PBACKEND_CONTEXT Context)
{
    AcquireContextLock(Context);
    /* The bus is called only when the level is nonzero; the monitor is stopped either way. */
    if (PowerLevelOf(Context->StateWord) != 0) SetLevel(Context, 0);
    StopHealthThread(Context);
    ReleaseContextLock(Context);
}

void StateApplyPowerLevel(PBACKEND_CONTEXT Context, UCHAR Level)
{
    /* Only the low three bits are used; for example, Level 9 applies level 1. */
    ULONG level = Level & 7u;
    AcquireContextLock(Context);
    ULONG word = Context->StateWord & ~VORLIK_STATE_POWER_LEVEL;
    word |= level << VORLIK_STATE_POWER_SHIFT;
    /* A nonzero level clears an earlier health fault; level 0 leaves it set. */
    if (level != 0) word &= ~VORLIK_STATE_HEALTH_FAULT;
    if (word != Context->StateWord) {
        Context->StateWord = word;
        NotifyStateChange(Context);
    }
    ReleaseContextLock(Context);
}

void StateEnterD0(PBACKEND_CONTEXT Context) { ChangeState(Context, VORLIK_STATE_D0, 0); }

void StateLeaveD0(PBACKEND_CONTEXT Context)
{
    AcquireContextLock(Context);
    /* Power goes off before D0 is cleared, in one hold of the lock, so IoctlSetPower, which tests
       D0 under that lock, cannot raise a level in between. */
    PowerOff(Context);
    ChangeState(Context, 0, VORLIK_STATE_D0);
    ReleaseContextLock(Context);
}

void StateStopped(PBACKEND_CONTEXT Context)
{
    AcquireContextLock(Context);
    PowerOff(Context);
    /* Same order for the started bit: power off first, then the bit is cleared and waiters
       notified. */
    ChangeState(Context, 0, VORLIK_STATE_STARTED);
    ReleaseContextLock(Context);
}

void StateStarted(PBACKEND_CONTEXT Context) { ChangeState(Context, VORLIK_STATE_STARTED, 0); }

/* The handle is marked under the context lock before the power-off, so a request on it that
 * raced the close either ran before (and is undone here) or finds the mark. */
void CleanupBackEndContext(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject)
{
    AcquireContextLock(Context);
    Context->CleanedUpFile = FileObject;
    PowerOff(Context);
    ReleaseContextLock(Context);
    /* Done after the lock is released; only this file's long poll ends as cancelled. */
    CancelStateWaiterOf(Context, FileObject);
}

BOOLEAN FileCleanedUp(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject)
{
    BOOLEAN cleaned;
    AcquireContextLock(Context);
    /* A NULL file object never matches, even when no handle has been cleaned up. */
    cleaned = FileObject != NULL && FileObject == Context->CleanedUpFile;
    ReleaseContextLock(Context);
    return cleaned;
}

void CloseBackEndContext(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject)
{
    AcquireContextLock(Context);
    PowerOff(Context);
    /* The mark is cleared only if it still names this file, so a later cleanup of another handle
       keeps its own mark. */
    if (Context->CleanedUpFile == FileObject) Context->CleanedUpFile = NULL;
    ReleaseContextLock(Context);
}
