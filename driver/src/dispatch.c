/* Create, close, cleanup, read/write and device-control dispatch of the generic layer. */
#include "vorlik_driver.h"

/* Returns Status so a caller can complete and return in one statement. After this call the IRP
   belongs to the I/O manager, so its fields must not be read. */
static NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* Waits without a timeout and without alertable wakeup. OpenHandleCount, HardwareAccessOpen and
   ControlsInFlight are changed only under this mutex. */
static void LockDevice(PFDO_EXTENSION ext)
{
    KeWaitForSingleObject(&ext->DeviceMutex, Executive, KernelMode, FALSE, NULL);
}

static void UnlockDevice(PFDO_EXTENSION ext) { KeReleaseMutex(&ext->DeviceMutex, FALSE); }

/* The checks run in a fixed order: named path, started state, existing handle, then the back end's
   OnCreate. OpenHandleCount rises only on success and inside the mutex, so of two racing creates
   only one passes the busy test. */
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);

    LockDevice(ext);
    if (file && file->FileName.Length != 0)
        status = STATUS_ACCESS_DENIED; /* the device has no namespace below it */
    else if (ext->PnpState != PnpStateStarted)
        status = STATUS_NO_SUCH_DEVICE;
    else if (ext->OpenHandleCount != 0)
        status = STATUS_DEVICE_BUSY; /* one handle per receiver, whatever the back end */
    else if (ext->Ops.OnCreate)
        status = ext->Ops.OnCreate(ext, file);
    else
        status = STATUS_SUCCESS;
    if (NT_SUCCESS(status)) ext->OpenHandleCount++;
    UnlockDevice(ext);

    CompleteRequest(Irp, status, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

/* Always succeeds. The count is lowered only when nonzero, so a close with no recorded open cannot
   wrap it below zero. */
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);

    LockDevice(ext);
    if (ext->Ops.OnClose) ext->Ops.OnClose(ext, IoGetCurrentIrpStackLocation(Irp)->FileObject);
    if (ext->Context) {
        CloseBackEndContext(ext->Context, IoGetCurrentIrpStackLocation(Irp)->FileObject);
        UnlockPageable(ext->Context);
    }
    if (ext->OpenHandleCount) ext->OpenHandleCount--;
    UnlockDevice(ext);

    CompleteRequest(Irp, STATUS_SUCCESS, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_SUCCESS;
}

/* Runs without the device mutex, so OnCleanup and CleanupBackEndContext must not rely on it. */
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);

    if (ext->Ops.OnCleanup) ext->Ops.OnCleanup(ext, file);
    /* Power off and end the handle's long poll: a waiter left pending would keep the file
     * object referenced, so the close would never arrive and the device would stay busy. */
    if (ext->Context) CleanupBackEndContext(ext->Context, file);

    CompleteRequest(Irp, STATUS_SUCCESS, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_SUCCESS;
}

/* Every read and write fails with STATUS_INVALID_DEVICE_REQUEST; only the remove-lock check can
   produce another status. */
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);
    CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

/* Codes answered from the context alone, also while the hardware is gone. */
static BOOLEAN NeedsNoHardware(ULONG code)
{
    return code == IOCTL_VORLIK_GET_INFO || code == IOCTL_VORLIK_WAIT_STATE;
}

/* Admission is decided under the mutex, but the back end runs outside it. The first admitted
   control clears ControlsDrained and the last to finish sets it. With two in flight the count goes
   0 to 1 (clear), 1 to 2, then 2 to 1 and 1 to 0 (set), so a waiter on the event sees no back-end
   control running. */
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    BOOLEAN admitted = FALSE;
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) return CompleteRequest(Irp, status, 0);

    /* Cleared up front, so every path that fails before the back end runs completes with zero
       bytes. */
    Irp->IoStatus.Information = 0;
    if (!ext->Ops.DeviceControl) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (ext->Context && FileCleanedUp(ext->Context, stack->FileObject)) {
        status = STATUS_FILE_CLOSED; /* sent by a thread that raced the handle's close */
    } else {
        LockDevice(ext);
        if (ext->HardwareAccessOpen) {
            admitted = TRUE;
            if (ext->ControlsInFlight++ == 0) KeClearEvent(&ext->ControlsDrained);
        }
        UnlockDevice(ext);

        if (admitted)
            status = ext->Ops.DeviceControl(ext, Irp);
        else if (ext->Context && NeedsNoHardware(code))
            status = CommonDeviceControl(ext->Context, Irp, stack);
        else
            status = STATUS_NO_SUCH_DEVICE; /* stopped or surprise-removed: nothing is mapped */

        if (admitted) {
            LockDevice(ext);
            if (--ext->ControlsInFlight == 0) KeSetEvent(&ext->ControlsDrained, IO_NO_INCREMENT, FALSE);
            UnlockDevice(ext);
        }
    }

    /* A pended request keeps its remove lock until the back end completes it. */
    if (status == STATUS_PENDING) return status;
    CompleteRequest(Irp, status, Irp->IoStatus.Information);
    IoReleaseRemoveLock(&ext->RemoveLock, Irp);
    return status;
}

/* Passed to the lower device unchanged, without taking the remove lock. */
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFDO_EXTENSION ext = (PFDO_EXTENSION)DeviceObject->DeviceExtension;
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(ext->LowerDevice, Irp);
}
