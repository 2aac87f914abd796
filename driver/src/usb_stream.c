/* USB stream transfers on recycled IRPs and URBs, and the guard requests that abort every pipe
 * when their issuer goes away with transfers in flight. */
#include "usb_backend.h"

static IO_COMPLETION_ROUTINE UsbStreamCompletion;
static DRIVER_CANCEL UsbCancelGuard;
static IO_WORKITEM_ROUTINE UsbAbortWorkRoutine;

/* Power-level field of a state word; UsbIoctlStreamTransfer refuses transfers while it is 0. */
static ULONG PowerLevelOf(ULONG word) { return (word & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT; }

/* Completes the caller, then releases the remove lock tagged with that request, so each request
   ending here must hold the remove lock under its own pointer. */
static void CompleteCaller(PUSB_CONTEXT Context, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Context->Common.Extension->RemoveLock, Irp);
}

/* Either pointer may be null when TakeEntry gave up half way. */
static void FreeEntry(PUSB_CONTEXT Context, PUSB_STREAM_ENTRY Entry)
{
    if (Entry->Irp) IoFreeIrp(Entry->Irp);
    if (Entry->Urb) USBD_UrbFree(Context->UsbdHandle, Entry->Urb);
    ExFreePoolWithTag(Entry, VORLIK_POOL_TAG);
}

/* Reuses a recycled entry when the lock-free list has one; otherwise allocates one whose IRP has
   exactly the lower device's stack size. */
static NTSTATUS TakeEntry(PUSB_CONTEXT Context, PUSB_STREAM_ENTRY *Result)
{
    PDEVICE_OBJECT lower = Context->Common.Extension->LowerDevice;
    PSLIST_ENTRY link = InterlockedPopEntrySList(&Context->RecycledEntries);
    PUSB_STREAM_ENTRY entry;
    NTSTATUS status;
    if (link) {
        entry = CONTAINING_RECORD(link, USB_STREAM_ENTRY, Link);
        /* Its last completion returned STATUS_MORE_PROCESSING_REQUIRED, so the IRP is still the
           driver's and is reset before reuse. */
        IoReuseIrp(entry->Irp, STATUS_SUCCESS);
        *Result = entry;
        return STATUS_SUCCESS;
    }
    entry = (PUSB_STREAM_ENTRY)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_STREAM_ENTRY), VORLIK_POOL_TAG);
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(entry, sizeof *entry);
    entry->Context = Context;
    status = USBD_UrbAllocate(Context->UsbdHandle, &entry->Urb);
    if (NT_SUCCESS(status)) {
        entry->Irp = IoAllocateIrp(lower->StackSize, FALSE);
        if (!entry->Irp) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        FreeEntry(Context, entry);
        return status;
    }
    *Result = entry;
    return STATUS_SUCCESS;
}

/* Input is a one-byte pipe index, and the data travels by the request's MDL. Returns
   STATUS_PENDING once the completion routine owns the request; any other status is returned with
   the request uncompleted. */
NTSTATUS UsbIoctlStreamTransfer(PUSB_CONTEXT Context, ULONG TransferFlags, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PDEVICE_OBJECT lower = Context->Common.Extension->LowerDevice;
    PUSB_STREAM_ENTRY entry = NULL;
    PIO_STACK_LOCATION next;
    NTSTATUS status;
    UCHAR index;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != 1 || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    index = *(const UCHAR *)Irp->AssociatedIrp.SystemBuffer;

    /* Shared ownership lets transfers overlap while keeping an exclusive owner from replacing the
       pipe table until the URB is sent. */
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&Context->Common.PipeTableLock, TRUE);
    /* The first failing test decides the status: with PipeCount 3, index 3 gives
       STATUS_INVALID_PARAMETER. */
    if (PowerLevelOf(Context->Common.StateWord) == 0) status = STATUS_POWER_STATE_INVALID;
    else if (Irp->Cancel) status = STATUS_CANCELLED;
    else if (!Context->PipeTable) status = STATUS_DEVICE_NOT_CONNECTED;
    else if (!Irp->MdlAddress || length == 0 || index >= Context->PipeCount) status = STATUS_INVALID_PARAMETER;
    else status = TakeEntry(Context, &entry);

    if (NT_SUCCESS(status)) {
        UsbBuildInterruptOrBulkTransferRequest(entry->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               Context->PipeTable[index].PipeHandle, NULL, Irp->MdlAddress, length,
                                               TransferFlags, NULL);
        next = IoGetNextIrpStackLocation(entry->Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        USBD_AssignUrbToIoStackLocation(Context->UsbdHandle, next, entry->Urb);
        entry->CallerIrp = Irp;
        /* Runs on success, error and cancel alike, because only the completion routine completes
           the caller and recycles the entry. */
        IoSetCompletionRoutine(entry->Irp, UsbStreamCompletion, entry, TRUE, TRUE, TRUE);

        /* All three come before IoCallDriver, because the completion routine may run, and undo
           them, before IoCallDriver returns. */
        UsbIoRefAdd(Context);
        IoMarkIrpPending(Irp);
        InterlockedIncrement(&Context->StreamTransfers);
        IoCallDriver(lower, entry->Irp);
        status = STATUS_PENDING;
    }
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
    return status;
}

static NTSTATUS UsbStreamCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID EntryContext)
{
    PUSB_STREAM_ENTRY entry = (PUSB_STREAM_ENTRY)EntryContext;
    PUSB_CONTEXT context = entry->Context;
    PIRP caller = entry->CallerIrp;
    NTSTATUS status = Irp->IoStatus.Status;
    /* Bytes actually moved on success; 0 on failure. */
    ULONG_PTR moved = NT_SUCCESS(status) ? entry->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    UNREFERENCED_PARAMETER(DeviceObject);

    /* Dropped before completing, so a guard cancelled later no longer counts this transfer. */
    InterlockedDecrement(&context->StreamTransfers);
    entry->CallerIrp = NULL;
    /* Recycled before the caller hears of it, so a read it sends at once finds the entry; nothing
     * here touches the entry after the push. The context outlives the request count: the
     * caller's request still holds the remove lock. */
    InterlockedPushEntrySList(&context->RecycledEntries, &entry->Link);
    UsbIoRefRelease(context);
    CompleteCaller(context, caller, status, moved);
    /* Keeps the I/O manager off the IRP that TakeEntry reuses. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Waits at passive level for RequestsIdle, then frees every recycled entry. */
void UsbFreeIrpPool(PUSB_CONTEXT Context)
{
    PSLIST_ENTRY link;
    KeWaitForSingleObject(&Context->RequestsIdle, Executive, KernelMode, FALSE, NULL);
    while ((link = InterlockedPopEntrySList(&Context->RecycledEntries)) != NULL)
        FreeEntry(Context, CONTAINING_RECORD(link, USB_STREAM_ENTRY, Link));
}

/* ---- guards ----------------------------------------------------------------------------------- */

static void UsbAbortWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID WorkContext)
{
    PUSB_CONTEXT context = (PUSB_CONTEXT)WorkContext;
    UNREFERENCED_PARAMETER(DeviceObject);
    /* Idle is signalled only after the abort: the close that waits for it frees the work item,
     * and the removal after it the context this routine still uses. */
    UsbAbortAllPipes(context);
    /* Cleared before the event, so a later cancel can queue the abort again. */
    InterlockedExchange(&context->AbortQueued, 0);
    KeSetEvent(&context->AbortIdle, IO_NO_INCREMENT, FALSE);
}

/* Only the caller that moves AbortQueued from 0 to 1 queues the work; another cancel meanwhile
   returns at once. Without a work item the flag is put back. */
void UsbQueueAbortWork(PUSB_CONTEXT Context)
{
    if (InterlockedCompareExchange(&Context->AbortQueued, 1, 0) != 0) return;
    if (!Context->AbortWork) {
        InterlockedExchange(&Context->AbortQueued, 0);
        return;
    }
    /* Cleared before queuing, because the routine may set the event before IoQueueWorkItem
       returns. */
    KeClearEvent(&Context->AbortIdle);
    IoQueueWorkItem(Context->AbortWork, UsbAbortWorkRoutine, DelayedWorkQueue, Context);
}

static void EndGuard(PUSB_CONTEXT Context, PIRP Irp, NTSTATUS Status)
{
    /* Only cancelled guards, with transfers still counted in flight, abort the pipes. */
    if (Status == STATUS_CANCELLED && Context->StreamTransfers != 0) UsbQueueAbortWork(Context);
    CompleteCaller(Context, Irp, Status, 0);
}

static void UsbCancelGuard(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PUSB_CONTEXT context = (PUSB_CONTEXT)((PFDO_EXTENSION)DeviceObject->DeviceExtension)->Context;
    KIRQL irql;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&context->GuardLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    /* Self-linked, so a second RemoveEntryList on it changes nothing. */
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&context->GuardLock, irql);
    EndGuard(context, Irp, STATUS_CANCELLED);
}

NTSTATUS UsbIoctlWaitGuard(PUSB_CONTEXT Context, PIRP Irp)
{
    KIRQL irql;
    /* Marked before it is listed, because a cancel routine may complete it as soon as GuardLock
       drops. */
    IoMarkIrpPending(Irp);
    KeAcquireSpinLock(&Context->GuardLock, &irql);
    InsertTailList(&Context->GuardList, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, UsbCancelGuard);
    /* A cancel that came before the routine was set found none to call, so a non-null result here
       means this path completes the request. A null result means the cancel routine is already
       running and will complete it. */
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Context->GuardLock, irql);
        EndGuard(Context, Irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Context->GuardLock, irql);
    return STATUS_PENDING;
}

/* Takes the oldest guard that matches (any thread when Thread is null, any file when File is
 * null) whose cancel routine can still be cleared; null when none. */
static PIRP TakeGuard(PUSB_CONTEXT Context, PETHREAD Thread, PFILE_OBJECT File)
{
    PLIST_ENTRY link;
    KIRQL irql;
    KeAcquireSpinLock(&Context->GuardLock, &irql);
    for (link = Context->GuardList.Flink; link != &Context->GuardList;) {
        PIRP irp = CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
        link = link->Flink;
        if (Thread && irp->Tail.Overlay.Thread != Thread) continue;
        if (File && IoGetCurrentIrpStackLocation(irp)->FileObject != File) continue;
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        /* Non-null: this caller completes the IRP. Null: the cancel routine does, and its unlink
           of the self-linked entry is harmless. */
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            KeReleaseSpinLock(&Context->GuardLock, irql);
            return irp;
        }
        /* Its cancel routine is running and completes it. */
        if (Thread) break;
    }
    KeReleaseSpinLock(&Context->GuardLock, irql);
    return NULL;
}

NTSTATUS UsbIoctlReleaseGuard(PUSB_CONTEXT Context, PIRP Irp)
{
    /* The calling thread, as the I/O manager recorded it in the request: the same record that
     * names each guard's thread. A request without one has no guard of its own to release. */
    PETHREAD caller = Irp->Tail.Overlay.Thread;
    PIRP guard = caller ? TakeGuard(Context, caller, NULL) : NULL;
    if (guard) CompleteCaller(Context, guard, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS UsbIoctlReleaseAllGuards(PUSB_CONTEXT Context, PIRP Irp)
{
    /* Each pass rescans from the head, and every guard is completed outside GuardLock. */
    PIRP guard;
    UNREFERENCED_PARAMETER(Irp);
    while ((guard = TakeGuard(Context, NULL, NULL)) != NULL) CompleteCaller(Context, guard, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

/* Cancels each guard sent on FileObject; each one may queue the pipe abort. */
void UsbCancelGuardsOfFile(PUSB_CONTEXT Context, PFILE_OBJECT FileObject)
{
    PIRP guard;
    while ((guard = TakeGuard(Context, NULL, FileObject)) != NULL) EndGuard(Context, guard, STATUS_CANCELLED);
}
