/* Power policy: system power IRPs become device power IRPs; device power changes run the
 * back end's power-up and power-down at PASSIVE_LEVEL in work items. */
#include "vorlik_driver.h"

/* Signature of a deferred power step; the routine owns the IRP and must complete or pass it on. */
typedef void (*POWER_WORK_ROUTINE)(PFDO_EXTENSION Ext, PIRP Irp);

/* One pool block per queued request holds the routine, its arguments and the work item.
   PowerWorkItemRoutine frees both after the routine returns. */
typedef struct _POWER_WORK {
    POWER_WORK_ROUTINE Routine;
    PFDO_EXTENSION Extension;
    PIRP Irp;
    PIO_WORKITEM WorkItem;
} POWER_WORK, *PPOWER_WORK;

/* Carries the system IRP from SystemPowerCompletion to DevicePowerRequestCompletion, which frees
   the record. */
typedef struct _SYSTEM_POWER_RECORD {
    PFDO_EXTENSION Extension;
    PIRP SystemIrp;
} SYSTEM_POWER_RECORD, *PSYSTEM_POWER_RECORD;

static IO_COMPLETION_ROUTINE SystemPowerCompletion;
static IO_COMPLETION_ROUTINE DevicePowerUpCompletion;
static REQUEST_POWER_COMPLETE DevicePowerRequestCompletion;
static IO_WORKITEM_ROUTINE PowerWorkItemRoutine;

static void PowerWorkItemRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    PPOWER_WORK work = (PPOWER_WORK)Context;
    UNREFERENCED_PARAMETER(DeviceObject);
    /* Runs at PASSIVE_LEVEL in a system worker thread, so the back end's PowerUp and PowerDown may
       wait or touch pageable code. */
    work->Routine(work->Extension, work->Irp);
    IoFreeWorkItem(work->WorkItem);
    ExFreePoolWithTag(work, VORLIK_POOL_TAG);
}

static NTSTATUS QueuePowerWorkItem(PFDO_EXTENSION ext, PIRP Irp, POWER_WORK_ROUTINE routine)
{
    PPOWER_WORK work = (PPOWER_WORK)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(POWER_WORK), VORLIK_POOL_TAG);
    /* On either allocation failure nothing is marked pending, and the caller still owns the IRP. */
    if (!work) return STATUS_INSUFFICIENT_RESOURCES;
    work->WorkItem = IoAllocateWorkItem(ext->Self);
    if (!work->WorkItem) {
        ExFreePoolWithTag(work, VORLIK_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->Routine = routine;
    work->Extension = ext;
    work->Irp = Irp;
    /* Marked pending before queueing, because the worker may complete the IRP before the caller
       returns STATUS_PENDING. */
    IoMarkIrpPending(Irp);
    IoQueueWorkItem(work->WorkItem, PowerWorkItemRoutine, DelayedWorkQueue, work);
    return STATUS_PENDING;
}

static void DevicePowerUpWork(PFDO_EXTENSION ext, PIRP Irp)
{
    DEVICE_POWER_STATE target = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    NTSTATUS status = STATUS_SUCCESS;
    /* A request for the current state does no work and completes with success. */
    if (target != ext->DevicePowerState) {
        DEVICE_POWER_STATE previous = ext->DevicePowerState;
        POWER_STATE state;
        state.DeviceState = target;
        PoSetPowerState(ext->Self, DevicePowerState, state);
        ext->DevicePowerState = target;
        /* PowerUp runs only for D0 on started hardware, and it receives the state being left, such
           as D3. */
        if (target == PowerDeviceD0 && ext->HardwareStarted && ext->Ops.PowerUp)
            status = ext->Ops.PowerUp(ext, previous);
    }
    Irp->IoStatus.Status = status;
    PoStartNextPowerIrp(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    /* The remove lock held since DispatchPower is released last, after the IRP is completed. */
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
}

static void DevicePowerDownWork(PFDO_EXTENSION ext, PIRP Irp)
{
    DEVICE_POWER_STATE target = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    NTSTATUS status = STATUS_SUCCESS;
    if (target != ext->DevicePowerState) {
        POWER_STATE state;
        /* PowerDown runs only when leaving D0. D0 to D3 calls it with D3; D2 to D3 only records
           the new state. */
        if (ext->DevicePowerState == PowerDeviceD0 && ext->HardwareStarted && ext->Ops.PowerDown)
            status = ext->Ops.PowerDown(ext, target);
        state.DeviceState = target;
        PoSetPowerState(ext->Self, DevicePowerState, state);
        ext->DevicePowerState = target;
    }
    Irp->IoStatus.Status = status;
    PoStartNextPowerIrp(Irp);
    /* The device is powered down before the IRP goes to lower drivers. */
    IoSkipCurrentIrpStackLocation(Irp);
    PoCallDriver(ext->LowerDevice, Irp);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
}

static void DevicePowerRequestCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                         PVOID Context, PIO_STATUS_BLOCK IoStatus)
{
    PSYSTEM_POWER_RECORD record = (PSYSTEM_POWER_RECORD)Context;
    PFDO_EXTENSION ext = record->Extension;
    PIRP systemIrp = record->SystemIrp;
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    /* The system IRP takes the device IRP's status and completes here. The remove lock taken for
       it in DispatchPower is released only now. */
    systemIrp->IoStatus.Status = IoStatus->Status;
    PoStartNextPowerIrp(systemIrp);
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    ExFreePoolWithTag(record, VORLIK_POOL_TAG);
    IoReleaseRemoveLock(&ext->RemoveLock, systemIrp);
}

static NTSTATUS SystemPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)Context;
    PSYSTEM_POWER_RECORD record;
    POWER_STATE device;
    NTSTATUS status;
    UNREFERENCED_PARAMETER(DeviceObject);

    /* Lower drivers failed the system IRP, so no device IRP is requested and completion continues
       with their status. */
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    record = (PSYSTEM_POWER_RECORD)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*record), VORLIK_POOL_TAG);
    if (record) {
        record->Extension = ext;
        record->SystemIrp = Irp;
        /* Working maps to D0 and any other system state maps to D3; for example, S3 gives D3.
           SystemPowerState was saved in DispatchPower before the IRP went down. */
        device.DeviceState = ext->SystemPowerState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        /* Requested for the physical device object, so the device IRP passes down the whole stack,
           entering DispatchPower here as a device request. */
        status = PoRequestPowerIrp(ext->PhysicalDevice, IRP_MN_SET_POWER, device, DevicePowerRequestCompletion,
                                   record, NULL);
        /* The system IRP stays held until DevicePowerRequestCompletion completes it. */
        if (NT_SUCCESS(status)) return STATUS_MORE_PROCESSING_REQUIRED;
        ExFreePoolWithTag(record, VORLIK_POOL_TAG);
    } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    /* On failure the IRP is completed here with the failing status, and returning
       STATUS_MORE_PROCESSING_REQUIRED stops a second completion. */
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NTSTATUS DevicePowerUpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)Context;
    NTSTATUS status;
    UNREFERENCED_PARAMETER(DeviceObject);
    /* A power-up the lower drivers failed is not applied here. */
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        PoStartNextPowerIrp(Irp);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    /* Power-up runs only after lower drivers have powered up. It goes through a work item because
       completion routines may run at DISPATCH_LEVEL. */
    status = QueuePowerWorkItem(ext, Irp, DevicePowerUpWork);
    if (status != STATUS_PENDING) {
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        /* Refused as delete-pending without touching the remove lock that was not acquired. */
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }

    /* Before the first start, and for every minor function other than SET_POWER, the IRP passes
       down untouched. */
    if (ext->PnpState != PnpStateNotStarted && stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == SystemPowerState) {
            ext->SystemPowerState = stack->Parameters.Power.State.SystemState;
            IoMarkIrpPending(Irp);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            /* Called on success, error and cancel, so the remove lock is released on every path. */
            IoSetCompletionRoutine(Irp, SystemPowerCompletion, ext, TRUE, TRUE, TRUE);
            PoCallDriver(ext->LowerDevice, Irp);
            return STATUS_PENDING;
        }
        /* A lower device state number means more power, D0 being lowest. Example: D0 requested
           while in D3 goes down first and powers up on the way back; D3 requested while in D0 runs
           the power-down first. */
        if (stack->Parameters.Power.State.DeviceState < ext->DevicePowerState) {
            IoMarkIrpPending(Irp);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, DevicePowerUpCompletion, ext, TRUE, TRUE, TRUE);
            PoCallDriver(ext->LowerDevice, Irp);
            return STATUS_PENDING;
        }
        /* Power-down and same-state requests go to DevicePowerDownWork, which passes them down
           after its work. */
        status = QueuePowerWorkItem(ext, Irp, DevicePowerDownWork);
        if (status == STATUS_PENDING) return status;
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(ext->LowerDevice, Irp);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}
