/* Plug and Play state machine of the function device. */
#include "vorlik_driver.h"

/* Waits on DeviceMutex, a kernel mutex, so the same thread may take it again while holding it;
   each wait needs its own UnlockDevice. */
static void LockDevice(PFDO_EXTENSION ext)
{
    KeWaitForSingleObject(&ext->DeviceMutex, Executive, KernelMode, FALSE, NULL);
}

static void UnlockDevice(PFDO_EXTENSION ext) { KeReleaseMutex(&ext->DeviceMutex, FALSE); }

/* The one transition function (device mutex held): every change keeps the old state for
 * the cancel requests. */
static void SetPnpStateLocked(PFDO_EXTENSION ext, PNP_STATE state)
{
    /* Only one step of history is kept. Example: Started then QUERY_STOP leaves PnpState =
       StopPending and PreviousPnpState = Started, which CancelStopOrRemove restores. */
    ext->PreviousPnpState = ext->PnpState;
    ext->PnpState = state;
}

static void SetPnpState(PFDO_EXTENSION ext, PNP_STATE state)
{
    LockDevice(ext);
    SetPnpStateLocked(ext, state);
    UnlockDevice(ext);
}

static NTSTATUS CompletePnp(PFDO_EXTENSION ext, PIRP Irp, NTSTATUS status)
{
    /* Completes the IRP, then gives back the remove lock DispatchPnp took for it; the IRP must not
       be touched after this call. */
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

static NTSTATUS PassDown(PFDO_EXTENSION ext, PIRP Irp)
{
    NTSTATUS status;
    /* The lower driver reuses this stack location. The remove lock is released only after
       IoCallDriver returns, so RemoveDevice's wait covers the call in flight. */
    IoSkipCurrentIrpStackLocation(Irp);
    status = IoCallDriver(ext->LowerDevice, Irp);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

/* Close the door to control requests that reach the hardware and wait for those inside. */
static void CloseHardwareAccess(PFDO_EXTENSION ext)
{
    LockDevice(ext);
    /* Cleared under the device mutex, so code that tests HardwareAccessOpen under that mutex
       either entered before this point or sees it closed. */
    ext->HardwareAccessOpen = FALSE;
    UnlockDevice(ext);
    /* Blocks until ControlsDrained is signaled, so no admitted control request still reaches the
       hardware when StopHardware goes on. */
    KeWaitForSingleObject(&ext->ControlsDrained, Executive, KernelMode, FALSE, NULL);
}

static void StopHardware(PFDO_EXTENSION ext)
{
    CloseHardwareAccess(ext);
    /* Access is closed even when the hardware never started, so a stop after a failed start still
       keeps control requests out. */
    if (!ext->HardwareStarted) return;
    /* PowerDown to D3 runs before Stop. */
    if (ext->Ops.PowerDown) ext->Ops.PowerDown(ext, PowerDeviceD3);
    if (ext->Ops.Stop) ext->Ops.Stop(ext);
    ext->HardwareStarted = FALSE;
}

/* A failed start leaves the device as it found it: hardware stopped, power state restored. */
static NTSTATUS FailStart(PFDO_EXTENSION ext, DEVICE_POWER_STATE previous, NTSTATUS status)
{
    POWER_STATE state;
    /* The cached state and the power manager's record both go back to the value saved before
       StartDevice set D0. Example: a start from D3 reports D3 again. */
    ext->HardwareStarted = FALSE;
    ext->DevicePowerState = previous;
    state.DeviceState = previous;
    PoSetPowerState(ext->Self, DevicePowerState, state);
    return status;
}

static NTSTATUS StartDevice(PFDO_EXTENSION ext, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DEVICE_POWER_STATE previous;
    POWER_STATE d0;
    /* Lower drivers must finish the start first. If they fail, nothing here has changed and the
       status goes straight to CompletePnp. */
    NTSTATUS status = ForwardIrpSynchronously(ext->LowerDevice, Irp);
    if (!NT_SUCCESS(status)) return status;

    /* previous is handed to PowerUp and is what FailStart restores. */
    previous = ext->DevicePowerState;
    ext->DevicePowerState = PowerDeviceD0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(ext->Self, DevicePowerState, d0);

    /* Without a Start op the hardware still counts as started. */
    if (ext->Ops.Start) {
        status = ext->Ops.Start(ext, stack->Parameters.StartDevice.AllocatedResources,
                                stack->Parameters.StartDevice.AllocatedResourcesTranslated);
        if (!NT_SUCCESS(status)) return FailStart(ext, previous, status);
    }
    ext->HardwareStarted = TRUE;
    if (ext->Ops.PowerUp) {
        status = ext->Ops.PowerUp(ext, previous);
        /* Unwinding undoes only the steps already done: a PowerUp failure undoes Start, while an
           interface failure below also undoes PowerUp with PowerDown. */
        if (!NT_SUCCESS(status)) {
            if (ext->Ops.Stop) ext->Ops.Stop(ext);
            return FailStart(ext, previous, status);
        }
    }
    /* A receiver restarted after a stop (resource rebalance) is present again. */
    if (ext->Context) StateStarted(ext->Context);

    status = IoSetDeviceInterfaceState(&ext->InterfaceName, TRUE);
    if (!NT_SUCCESS(status)) {
        if (ext->Ops.PowerDown) ext->Ops.PowerDown(ext, PowerDeviceD3);
        if (ext->Ops.Stop) ext->Ops.Stop(ext);
        return FailStart(ext, previous, status);
    }
    /* The state and the access flag change in one hold of the mutex, after every other step
       succeeded, so control requests reach only a fully started device. */
    LockDevice(ext);
    SetPnpStateLocked(ext, PnpStateStarted);
    ext->HardwareAccessOpen = TRUE;
    UnlockDevice(ext);
    return STATUS_SUCCESS;
}

/* QUERY_STOP and QUERY_REMOVE: refused while a handle is open. */
static NTSTATUS QueryStopOrRemove(PFDO_EXTENSION ext, PIRP Irp, PNP_STATE pending)
{
    BOOLEAN refused;
    LockDevice(ext);
    /* The count check and the pending state are done in one hold of the mutex. Example: one open
       handle gives STATUS_UNSUCCESSFUL, the state is unchanged and the IRP does not go down. */
    refused = ext->OpenHandleCount != 0;
    if (!refused) SetPnpStateLocked(ext, pending);
    UnlockDevice(ext);
    if (refused) return CompletePnp(ext, Irp, STATUS_UNSUCCESSFUL);
    /* An accepted query is passed down already marked successful. */
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(ext, Irp);
}

static NTSTATUS CancelStopOrRemove(PFDO_EXTENSION ext, PIRP Irp, PNP_STATE pending)
{
    /* Lower drivers handle the cancel first; the state is restored only when they succeed. */
    NTSTATUS status = ForwardIrpSynchronously(ext->LowerDevice, Irp);
    if (NT_SUCCESS(status)) {
        LockDevice(ext);
        /* Only a state set by the matching query is rolled back. A cancel after a refused query
           finds the state unchanged and leaves it. */
        if (ext->PnpState == pending) SetPnpStateLocked(ext, ext->PreviousPnpState);
        UnlockDevice(ext);
    }
    return CompletePnp(ext, Irp, status);
}

static NTSTATUS RemoveDevice(PFDO_EXTENSION ext, PIRP Irp)
{
    NTSTATUS status;
    /* Releases this IRP's hold and waits for every other holder. After this, IoAcquireRemoveLock
       fails, so DispatchPnp and DispatchPower refuse new IRPs. */
    IoReleaseRemoveLockAndWait(&ext->RemoveLock, Irp);
    /* After a surprise removal, the interface and hardware were already shut down while handling
       that IRP. */
    if (ext->PnpState != PnpStateSurpriseRemoved) {
        IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
        StopHardware(ext);
    }
    SetPnpState(ext, PnpStateRemoved);
    if (ext->Context) {
        /* The context is about to go: nothing may still run on it, whatever ops exist. */
        AcquireContextLock(ext->Context);
        StopHealthThread(ext->Context);
        ReleaseContextLock(ext->Context);
    }
    /* FreeContext runs only after the health thread is stopped. */
    if (ext->Ops.FreeContext) ext->Ops.FreeContext(ext);

    IoSkipCurrentIrpStackLocation(Irp);
    /* Lower drivers see the removal before the detach; their status is the one returned. */
    status = IoCallDriver(ext->LowerDevice, Irp);

    IoDetachDevice(ext->LowerDevice);
    if (ext->Context) ExFreePoolWithTag(ext->Context, VORLIK_POOL_TAG);
    ext->Context = NULL;
    RtlFreeUnicodeString(&ext->InterfaceName);
    /* The extension lives inside the device object, so ext must not be used after this line. */
    IoDeleteDevice(ext->Self);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    /* The acquire failed, so there is no remove lock to release. */
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* StartDevice's status, success or failure, completes the IRP here. */
        return CompletePnp(ext, Irp, StartDevice(ext, Irp));
    case IRP_MN_QUERY_STOP_DEVICE:
        return QueryStopOrRemove(ext, Irp, PnpStateStopPending);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CancelStopOrRemove(ext, Irp, PnpStateStopPending);
    case IRP_MN_STOP_DEVICE:
        /* The interface is offered only while the device runs; START enables it again. */
        IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
        StopHardware(ext);
        SetPnpState(ext, PnpStateStopped);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return QueryStopOrRemove(ext, Irp, PnpStateRemovePending);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return CancelStopOrRemove(ext, Irp, PnpStateRemovePending);
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
        StopHardware(ext);
        SetPnpState(ext, PnpStateSurpriseRemoved);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(ext, Irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(ext, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        /* SurpriseRemovalOK is set before forwarding and again after a successful forward, since
           lower drivers may change the capabilities while handling the IRP. */
        if (ext->BusKind == VORLIK_BUS_KIND_USB) {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->SurpriseRemovalOK = TRUE;
            status = ForwardIrpSynchronously(ext->LowerDevice, Irp);
            if (NT_SUCCESS(status)) caps->SurpriseRemovalOK = TRUE;
            return CompletePnp(ext, Irp, status);
        }
        return PassDown(ext, Irp);
    default:
        /* Unhandled minor functions go down unchanged. */
        return PassDown(ext, Irp);
    }
}
