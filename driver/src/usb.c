/* USB back end: device start and stop, request helpers, power level and indicator, memory,
 * vendor pass-through and pipe codes, open, cleanup and close. The stream transfers and guard
 * requests are in usb_stream.c. */
#include "usb_backend.h"

/* Passed to USBD_CreateHandle in UsbAttachDevice as the client contract version. */
#define VORLIK_USBD_CONTRACT_VERSION 0x602

/* The cast relies on Ext->Context holding a USB_CONTEXT, whose size UsbInitOps reports as
   ContextSize; Common is its first field, so the same pointer also serves as the PBACKEND_CONTEXT
   passed to the callbacks. */
static PUSB_CONTEXT UsbContextOf(PFDO_EXTENSION Ext) { return (PUSB_CONTEXT)Ext->Context; }

/* Masks the power-level bits out of the shared state word and shifts them down, so a result of 0
   means the receiver is off. */
static ULONG PowerLevelOf(ULONG word) { return (word & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT; }

/* ---- request helpers ------------------------------------------------------------------------- */

void UsbIoRefAdd(PUSB_CONTEXT Context)
{
    /* Counts one request in flight. Only the 0 to 1 step clears RequestsIdle, so WaitRequestsIdle
       blocks from the first outstanding request until the last one ends; the spin lock keeps the
       count and the event in step. */
    KIRQL irql;
    KeAcquireSpinLock(&Context->RequestCountLock, &irql);
    if (Context->OutstandingRequests++ == 0) KeClearEvent(&Context->RequestsIdle);
    KeReleaseSpinLock(&Context->RequestCountLock, irql);
}

void UsbIoRefRelease(PUSB_CONTEXT Context)
{
    /* Mirror of UsbIoRefAdd: only the step back to 0 signals RequestsIdle, waking anyone in
       WaitRequestsIdle. Every add needs exactly one release, or the event never fires again. */
    KIRQL irql;
    KeAcquireSpinLock(&Context->RequestCountLock, &irql);
    if (--Context->OutstandingRequests == 0) KeSetEvent(&Context->RequestsIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Context->RequestCountLock, irql);
}

static void WaitRequestsIdle(PUSB_CONTEXT Context)
{
    /* Waits with no timeout. It returns at once when nothing is outstanding, because RequestsIdle
       starts signalled in UsbInitContext and is a notification event. */
    KeWaitForSingleObject(&Context->RequestsIdle, Executive, KernelMode, FALSE, NULL);
}

static NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Event)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    /* The event is needed only when IoCallDriver returned STATUS_PENDING; otherwise the caller
       already has the final status and never waits. */
    if (Irp->PendingReturned) KeSetEvent((PKEVENT)Event, IO_NO_INCREMENT, FALSE);
    /* Stops completion here, so the IRP still belongs to UsbSubmitUrbSync, which reads its status
       and frees it with IoFreeIrp. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbSubmitUrbSync(PUSB_CONTEXT Context, PURB Urb)
{
    PDEVICE_OBJECT lower = Context->Common.Extension->LowerDevice;
    PIO_STACK_LOCATION next;
    LARGE_INTEGER limit;
    KEVENT done;
    NTSTATUS status;
    /* A private IRP sized for the lower stack, freed at the end of this function on every path
       after allocation. */
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;

    KeInitializeEvent(&done, NotificationEvent, FALSE);
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    /* Binds the URB to the stack location through the USBD handle; the URB must stay valid until
       the IRP returns, which the waits below guarantee. */
    USBD_AssignUrbToIoStackLocation(Context->UsbdHandle, next, Urb);
    IoSetCompletionRoutine(irp, SyncCompletion, &done, TRUE, TRUE, TRUE);

    /* The reference covers the whole round trip, timeout included, so UsbUnconfigure and
       UsbSelectConfiguration wait for this request before changing the pipe table. */
    UsbIoRefAdd(Context);
    status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        /* A negative value is a relative wait in 100 ns units; the header defines it as 5 s. */
        limit.QuadPart = VORLIK_USB_REQUEST_TIMEOUT;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            /* The URB stays with the stack until the cancelled IRP comes back. */
            IoCancelIrp(irp);
            /* After the cancel, the wait has no limit, because the completion routine must run
               before the IRP and URB can be freed. */
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = STATUS_IO_TIMEOUT;
        } else {
            /* Read only after the completion routine has run. When the call did not pend, status
               already holds the lower driver's answer. */
            status = irp->IoStatus.Status;
        }
    }
    UsbIoRefRelease(Context);
    IoFreeIrp(irp);
    return status;
}

/* One vendor device request on the default pipe; the data stage by address or by MDL. */
static NTSTATUS UsbVendorTransfer(PUSB_CONTEXT Context, BOOLEAN In, UCHAR Request, USHORT Value, USHORT Index,
                                  PVOID Buffer, PMDL Mdl, ULONG Length, ULONG *Transferred)
{
    PURB urb;
    /* The URB comes from the USBD handle and goes back to it on every path below. */
    NTSTATUS status = USBD_UrbAllocate(Context->UsbdHandle, &urb);
    /* Zeroed before any failure can return, so callers see 0 bytes moved on error. */
    if (Transferred) *Transferred = 0;
    if (!NT_SUCCESS(status)) return status;
    /* For IN transfers, short-transfer-OK makes a reply shorter than Length a success; the real
       count then comes back through TransferBufferLength. With Length 0 no data stage is
       described, and any buffer or MDL passed in is ignored. */
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, Request, Value, Index,
                          Length ? Buffer : NULL, Length ? Mdl : NULL, Length, NULL);
    status = UsbSubmitUrbSync(Context, urb);
    /* After completion the stack has replaced the requested length with the number of bytes
       actually moved; a 64-byte IN request answered with 10 bytes reports 10. */
    if (NT_SUCCESS(status) && Transferred) *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    USBD_UrbFree(Context->UsbdHandle, urb);
    return status;
}

static NTSTATUS UsbVendorRequest(PUSB_CONTEXT Context, BOOLEAN In, UCHAR Request, USHORT Value, USHORT Index,
                                 PVOID Buffer, ULONG Length, ULONG *Transferred)
{
    /* Data stage by virtual address only; UsbIoctlVendor calls UsbVendorTransfer directly when the
       data is described by the caller's MDL. */
    return UsbVendorTransfer(Context, In, Request, Value, Index, Buffer, NULL, Length, Transferred);
}

static NTSTATUS UsbPipeRequest(PUSB_CONTEXT Context, USHORT Function, USBD_PIPE_HANDLE Pipe)
{
    PURB urb;
    NTSTATUS status = USBD_UrbAllocate(Context->UsbdHandle, &urb);
    if (!NT_SUCCESS(status)) return status;
    /* The pipe URB is filled by hand: header length, function code and pipe handle are all that
       the abort and reset functions read. */
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = Pipe;
    status = UsbSubmitUrbSync(Context, urb);
    USBD_UrbFree(Context->UsbdHandle, urb);
    return status;
}

void UsbAbortAllPipes(PUSB_CONTEXT Context)
{
    /* The critical region keeps the thread from being suspended while it holds the executive
       resource, which ExAcquireResourceExclusiveLite requires. */
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Context->Common.PipeTableLock, TRUE);
    /* Exclusive ownership keeps the table from being replaced or freed while each abort goes down
       one after another; results are ignored, so a failing pipe does not stop the rest. With no
       table the loop does nothing. */
    for (ULONG i = 0; Context->PipeTable && i < Context->PipeCount; ++i)
        UsbPipeRequest(Context, URB_FUNCTION_ABORT_PIPE, Context->PipeTable[i].PipeHandle);
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
}

static NTSTATUS UsbResetPort(PUSB_CONTEXT Context)
{
    IO_STATUS_BLOCK io;
    KEVENT done;
    NTSTATUS status;
    PIRP irp;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    /* Passing TRUE builds an internal device control. The I/O manager frees this IRP itself,
       signalling done and filling io, so unlike UsbSubmitUrbSync there is no IoFreeIrp, no timeout
       and no outstanding-request count. */
    irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, Context->Common.Extension->LowerDevice, NULL, 0,
                                        NULL, 0, TRUE, &done, &io);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    status = IoCallDriver(Context->Common.Extension->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        /* io is read only after the event, because the I/O manager fills it when the IRP
           completes. */
        status = io.Status;
    }
    return status;
}

/* ---- configuration ------------------------------------------------------------------------- */

static void UsbFreePipeTable(PUSB_CONTEXT Context)
{
    PUSBD_PIPE_INFORMATION table;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Context->Common.PipeTableLock, TRUE);
    /* The pointer is detached under exclusive ownership, so no shared holder (pipe codes, vendor
       pass-through) can still be reading the table when it is freed outside the lock. */
    table = Context->PipeTable;
    Context->PipeTable = NULL;
    Context->PipeCount = 0;
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
    if (table) ExFreePoolWithTag(table, VORLIK_POOL_TAG);
}

static NTSTATUS UsbGetDescriptor(PUSB_CONTEXT Context, UCHAR Type, PVOID Buffer, ULONG Length, ULONG *Transferred)
{
    PURB urb;
    NTSTATUS status = USBD_UrbAllocate(Context->UsbdHandle, &urb);
    *Transferred = 0;
    if (!NT_SUCCESS(status)) return status;
    /* Descriptor index 0 and language 0; the stack rewrites the transfer length with the bytes
       actually received. */
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, 0, 0, Buffer, NULL, Length,
                                 NULL);
    status = UsbSubmitUrbSync(Context, urb);
    if (NT_SUCCESS(status)) *Transferred = urb->UrbControlDescriptorRequest.TransferBufferLength;
    USBD_UrbFree(Context->UsbdHandle, urb);
    return status;
}

static void UsbUnconfigure(PUSB_CONTEXT Context)
{
    PURB urb;
    /* Waiting for idle first lets no request already in flight use a pipe handle that the reset
       below makes stale. */
    WaitRequestsIdle(Context);
    UsbFreePipeTable(Context);
    if (!NT_SUCCESS(USBD_UrbAllocate(Context->UsbdHandle, &urb))) return;
    /* A select-configuration URB with a NULL configuration descriptor returns the device to the
       unconfigured state; its result is not checked, since unconfiguring is best effort. */
    UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    UsbSubmitUrbSync(Context, urb);
    USBD_UrbFree(Context->UsbdHandle, urb);
}

static NTSTATUS UsbSelectConfiguration(PUSB_CONTEXT Context)
{
    USB_CONFIGURATION_DESCRIPTOR head;
    PUSB_CONFIGURATION_DESCRIPTOR config = NULL;
    PUSBD_INTERFACE_LIST_ENTRY list = NULL;
    PUSBD_PIPE_INFORMATION table = NULL;
    PURB urb = NULL;
    ULONG transferred, found = 0, total;
    NTSTATUS status;

    /* Any earlier table is dropped before reading descriptors, so a failed reconfiguration leaves
       the context unconfigured rather than holding stale handles. */
    WaitRequestsIdle(Context);
    UsbFreePipeTable(Context);

    /* The first read fetches only the fixed header, to learn wTotalLength; the second read fetches
       the whole descriptor at that size. */
    status = UsbGetDescriptor(Context, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head, &transferred);
    if (!NT_SUCCESS(status)) return status;
    total = head.wTotalLength;
    if (transferred < sizeof head || total < sizeof head || head.bNumInterfaces == 0) return STATUS_UNSUCCESSFUL;
    config = (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, total, VORLIK_POOL_TAG);
    list = (PUSBD_INTERFACE_LIST_ENTRY)ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(USBD_INTERFACE_LIST_ENTRY) * (head.bNumInterfaces + 1u), VORLIK_POOL_TAG);
    if (!config || !list) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto done;
    }
    RtlZeroMemory(list, sizeof(USBD_INTERFACE_LIST_ENTRY) * (head.bNumInterfaces + 1u));
    status = UsbGetDescriptor(Context, USB_CONFIGURATION_DESCRIPTOR_TYPE, config, total, &transferred);
    if (!NT_SUCCESS(status)) goto done;
    /* Both lengths must agree, so a descriptor that changed size between the two reads is
       rejected. */
    if (transferred != total || config->wTotalLength != total) {
        status = STATUS_UNSUCCESSFUL;
        goto done;
    }

    /* Interface numbers are bytes: a descriptor that names fewer interfaces with alternate
     * setting 0 than it counts is malformed, and the device is not configured. */
    for (LONG number = 0; number < 256 && found < head.bNumInterfaces; ++number) {
        /* Looks up alternate setting 0 of interface number; with bNumInterfaces 2 and interfaces 0
           and 3 present, the loop stops at number 3 with found 2. If only interface 0 exists, it
           runs through 255 and fails at the check below. */
        PUSB_INTERFACE_DESCRIPTOR in = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        if (in) list[found++].InterfaceDescriptor = in;
    }
    if (found != head.bNumInterfaces) {
        status = STATUS_UNSUCCESSFUL;
        goto done;
    }

    /* On success the URB also carries the interface information that list[i].Interface points
       into, so those pointers are valid only while the URB lives. */
    status = USBD_SelectConfigUrbAllocateAndBuild(Context->UsbdHandle, config, list, &urb);
    if (!NT_SUCCESS(status)) goto done;
    status = UsbSubmitUrbSync(Context, urb);
    if (!NT_SUCCESS(status)) goto done;

    {
        /* Only the first interface's pipes are kept; pipes of any other interface get no table
           entries. */
        PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
        ULONG pipes = first->NumberOfPipes;
        if (pipes == 0) {
            status = STATUS_UNSUCCESSFUL;
            goto unconfigure;
        }
        /* Paged pool suits a table read under the resource at passive level; it is copied out of
           the URB before the URB is freed on the done path. */
        table = (PUSBD_PIPE_INFORMATION)ExAllocatePoolWithTag(PagedPool, sizeof(USBD_PIPE_INFORMATION) * pipes,
                                                              VORLIK_POOL_TAG);
        if (!table) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto unconfigure;
        }
        RtlCopyMemory(table, first->Pipes, sizeof(USBD_PIPE_INFORMATION) * pipes);
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&Context->Common.PipeTableLock, TRUE);
        /* Published under exclusive ownership, so shared readers see either no table or a complete
           one with its count. */
        Context->PipeTable = table;
        Context->PipeCount = pipes;
        ExReleaseResourceLite(&Context->Common.PipeTableLock);
        KeLeaveCriticalRegion();
        status = STATUS_SUCCESS;
        goto done;
    }

unconfigure:
    /* The URB is freed before UsbUnconfigure allocates its own, and urb is cleared so the done
       label does not free it twice. */
    USBD_UrbFree(Context->UsbdHandle, urb);
    urb = NULL;
    UsbUnconfigure(Context);
done:
    if (urb) USBD_UrbFree(Context->UsbdHandle, urb);
    if (list) ExFreePoolWithTag(list, VORLIK_POOL_TAG);
    if (config) ExFreePoolWithTag(config, VORLIK_POOL_TAG);
    return status;
}

/* ---- power level and indicator ------------------------------------------------------------ */

static NTSTATUS UsbUpdateLed(PUSB_CONTEXT Context)
{
    USHORT pattern;
    /* LED_OFF and LED_ON force fixed patterns; any other mode picks one from state: closed with no
       open handle, powered with a handle and a nonzero level, open otherwise. */
    switch (Context->LedMode) {
    case VORLIK_LED_OFF: pattern = VORLIK_LED_PATTERN_OFF; break;
    case VORLIK_LED_ON: pattern = VORLIK_LED_PATTERN_ON; break;
    default:
        if (Context->Common.Extension->OpenHandleCount == 0) pattern = VORLIK_LED_PATTERN_CLOSED;
        else if (PowerLevelOf(Context->Common.StateWord) != 0) pattern = VORLIK_LED_PATTERN_POWERED;
        else pattern = VORLIK_LED_PATTERN_OPEN;
        break;
    }
    /* The pattern goes out as wValue with no data stage. */
    return UsbVendorRequest(Context, FALSE, VORLIK_REQ_SET_LED, pattern, 0, NULL, 0, NULL);
}

/* Called with the context lock held. */
static NTSTATUS UsbSetPowerLevel(PBACKEND_CONTEXT Common, UCHAR Level)
{
    PUSB_CONTEXT context = (PUSB_CONTEXT)Common;
    /* Only the low three bits count, so levels run 0 to 7; asking for the current level sends
       nothing. */
    ULONG level = Level & 7u, old = PowerLevelOf(Common->StateWord);
    NTSTATUS status;
    if (level == old) return STATUS_SUCCESS;
    if (level == 0) {
        /* The word shows the receiver off from the first step, whatever the device answers. */
        StateApplyPowerLevel(Common, 0);
        UsbAbortAllPipes(context);
        /* From an odd level above 1 (3, 5 or 7) the device is first set to level 1 and then to 0;
           from 2 or 1 it goes straight to 0. The result of the extra step is ignored. */
        if ((old & 1u) && old > 1) UsbVendorRequest(context, FALSE, VORLIK_REQ_SET_POWER, 1, 0, NULL, 0, NULL);
    }
    status = UsbVendorRequest(context, FALSE, VORLIK_REQ_SET_POWER, (USHORT)level, 0, NULL, 0, NULL);
    /* On failure the LED is left untouched, and a nonzero level is not recorded, so the word keeps
       the old level. */
    if (!NT_SUCCESS(status)) return status;
    /* Nonzero levels enter the state word only after the device accepted them, the reverse of the
       order used for level 0. */
    if (level != 0) StateApplyPowerLevel(Common, (UCHAR)level);
    UsbUpdateLed(context);
    return status;
}

static NTSTATUS UsbReadHealth(PBACKEND_CONTEXT Common, BOOLEAN *OverLimit)
{
    SHORT readings[4] = {0, 0, 0, 0}; /* a short answer leaves the missing readings in limit */
    NTSTATUS status;
    *OverLimit = FALSE;
    status = UsbVendorRequest((PUSB_CONTEXT)Common, TRUE, VORLIK_REQ_GET_STATUS, 0, 0, readings, sizeof readings, NULL);
    if (!NT_SUCCESS(status)) return status;
    *OverLimit = readings[0] >= 77 || readings[1] >= 72 || readings[2] >= 70;
    return STATUS_SUCCESS;
}

/* ---- back-end operations ------------------------------------------------------------------- */

static NTSTATUS UsbInitContext(PFDO_EXTENSION Ext)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    InitBackEndContext(&context->Common, Ext);
    context->Common.BusType = VORLIK_BUS_USB2;
    context->Common.ReadHealth = UsbReadHealth;
    context->Common.SetPowerLevel = UsbSetPowerLevel;
    context->UsbdHandle = NULL;
    context->OutstandingRequests = 0;
    /* Starts signalled: no requests are outstanding yet, so a first WaitRequestsIdle returns at
       once. */
    KeInitializeEvent(&context->RequestsIdle, NotificationEvent, TRUE);
    KeInitializeSpinLock(&context->RequestCountLock);
    context->LedMode = VORLIK_LED_AUTOMATIC;
    context->PipeCount = 0;
    context->PipeTable = NULL;
    InitializeSListHead(&context->RecycledEntries);
    context->StreamTransfers = 0;
    InitializeListHead(&context->GuardList);
    KeInitializeSpinLock(&context->GuardLock);
    context->AbortWork = NULL;
    /* Also starts signalled, so UsbOnClose does not block when no abort work was ever queued. */
    KeInitializeEvent(&context->AbortIdle, NotificationEvent, TRUE);
    context->AbortQueued = 0;
    return STATUS_SUCCESS;
}

static NTSTATUS UsbAttachDevice(PFDO_EXTENSION Ext)
{
    return USBD_CreateHandle(Ext->Self, Ext->LowerDevice, VORLIK_USBD_CONTRACT_VERSION, VORLIK_POOL_TAG,
                             &UsbContextOf(Ext)->UsbdHandle);
}

static NTSTATUS UsbFreeContext(PFDO_EXTENSION Ext)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    /* Closing the handle first means no URB can be allocated from it afterwards; the table is
       freed without taking the lock. */
    if (context->UsbdHandle) USBD_CloseHandle(context->UsbdHandle);
    context->UsbdHandle = NULL;
    if (context->PipeTable) ExFreePoolWithTag(context->PipeTable, VORLIK_POOL_TAG);
    context->PipeTable = NULL;
    DeleteBackEndResource(&context->Common);
    return STATUS_SUCCESS;
}

static NTSTATUS UsbStartDevice(PFDO_EXTENSION Ext, PCM_RESOURCE_LIST Raw, PCM_RESOURCE_LIST Translated)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    PUSB_DEVICE_DESCRIPTOR descriptor;
    USHORT firmware[3];
    ULONG transferred;
    NTSTATUS status;
    UNREFERENCED_PARAMETER(Raw);
    UNREFERENCED_PARAMETER(Translated);

    /* The descriptor is read into nonpaged pool rather than the stack, and freed on every exit
       below. */
    descriptor = (PUSB_DEVICE_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(USB_DEVICE_DESCRIPTOR),
                                                               VORLIK_POOL_TAG);
    if (!descriptor) return STATUS_INSUFFICIENT_RESOURCES;
    /* The context lock is held for the whole start: descriptors, configuration and firmware read. */
    AcquireContextLock(&context->Common);
    status = UsbGetDescriptor(context, USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof(USB_DEVICE_DESCRIPTOR),
                              &transferred);
    /* Success of the transfer is not enough: the descriptor must be full length, match the
       expected vendor and product, offer a configuration and claim USB 2.0 or later (bcdUSB 0x0200
       and up). */
    if (NT_SUCCESS(status) &&
        (transferred != sizeof(USB_DEVICE_DESCRIPTOR) || descriptor->idVendor != VORLIK_USB_VENDOR_ID ||
         descriptor->idProduct != VORLIK_USB_PRODUCT_ID || descriptor->bNumConfigurations == 0 ||
         descriptor->bcdUSB < 0x0200))
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        /* Every failure, whatever its cause, reaches the caller as STATUS_UNSUCCESSFUL. */
        status = STATUS_UNSUCCESSFUL;
        goto done;
    }
    /* A device reporting bcdUSB 0x0210 counts as USB2 and one reporting 0x0300 or more as USB3. */
    context->Common.BusType = descriptor->bcdUSB < 0x0300 ? VORLIK_BUS_USB2 : VORLIK_BUS_USB3;
    context->Common.VendorId = descriptor->idVendor;
    context->Common.ProductId = descriptor->idProduct;

    status = UsbSelectConfiguration(context);
    if (!NT_SUCCESS(status)) goto done;

    status = UsbVendorRequest(context, TRUE, VORLIK_REQ_GET_FIRMWARE, 0, 0, firmware, sizeof firmware, &transferred);
    /* The firmware answer must fill all three 16-bit words; otherwise the configuration just
       selected is undone, so the device is not left half-started. */
    if (!NT_SUCCESS(status) || transferred != sizeof firmware) {
        UsbUnconfigure(context);
        status = STATUS_UNSUCCESSFUL;
        goto done;
    }
    for (int i = 0; i < 3; ++i) context->Common.Firmware[i] = firmware[i];
    /* The fourth firmware slot is not read from the device and is set to 0. */
    context->Common.Firmware[3] = 0;
done:
    ReleaseContextLock(&context->Common);
    ExFreePoolWithTag(descriptor, VORLIK_POOL_TAG);
    return status;
}

static NTSTATUS UsbStopDevice(PFDO_EXTENSION Ext)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    AcquireContextLock(&context->Common);
    /* Stop order: level 0 (which aborts pipes), health thread off, stopped LED pattern, state
       stopped, then unconfigure, which waits for outstanding requests. Each of these runs under
       the context lock. */
    UsbSetPowerLevel(&context->Common, 0);
    StopHealthThread(&context->Common);
    UsbVendorRequest(context, FALSE, VORLIK_REQ_SET_LED, VORLIK_LED_PATTERN_STOPPED, 0, NULL, 0, NULL);
    StateStopped(&context->Common);
    UsbUnconfigure(context);
    ReleaseContextLock(&context->Common);
    UsbFreePipeTable(context);
    /* Nothing is left to guard, and no release could reach a stopped device: a client waiting
     * for its guard before it closes would wait for ever. */
    UsbIoctlReleaseAllGuards(context, NULL);
    return STATUS_SUCCESS;
}

static NTSTATUS UsbPowerUp(PFDO_EXTENSION Ext, DEVICE_POWER_STATE Previous)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    UNREFERENCED_PARAMETER(Previous);
    AcquireContextLock(&context->Common);
    StateEnterD0(&context->Common);
    UsbUpdateLed(context);
    ReleaseContextLock(&context->Common);
    return STATUS_SUCCESS;
}

static NTSTATUS UsbPowerDown(PFDO_EXTENSION Ext, DEVICE_POWER_STATE NewState)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    UNREFERENCED_PARAMETER(NewState);
    AcquireContextLock(&context->Common);
    StateLeaveD0(&context->Common); /* level 0 through UsbSetPowerLevel, monitor off, D0 clear */
    ReleaseContextLock(&context->Common);
    return STATUS_SUCCESS;
}

static NTSTATUS UsbOnCreate(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    UNREFERENCED_PARAMETER(FileObject);
    /* Only one handle may be open at a time; a second open is refused before anything is
       allocated. */
    if (Ext->OpenHandleCount != 0) return STATUS_DEVICE_BUSY;
    /* The abort work item lives exactly as long as this handle and is freed in UsbOnClose. */
    context->AbortWork = IoAllocateWorkItem(Ext->Self);
    if (!context->AbortWork) return STATUS_INSUFFICIENT_RESOURCES;
    /* The LED result is ignored, so a device that refuses the pattern does not fail the open. */
    UsbVendorRequest(context, FALSE, VORLIK_REQ_SET_LED, VORLIK_LED_PATTERN_OPEN, 0, NULL, 0, NULL);
    return STATUS_SUCCESS;
}

static void UsbOnCleanup(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    AcquireContextLock(&context->Common);
    /* The level drops to 0 under the lock, but the health thread is stopped only after the lock is
       released. */
    UsbSetPowerLevel(&context->Common, 0);
    ReleaseContextLock(&context->Common);
    StopHealthThread(&context->Common);
    UsbAbortAllPipes(context);
    /* Guards still pending belong to a handle that is going away: they end as cancelled. */
    UsbCancelGuardsOfFile(context, FileObject);
    /* The IRP pool is freed last, after pipe aborts and guard cancellation have made in-flight
       stream transfers finish. */
    UsbFreeIrpPool(context);
}

static void UsbOnClose(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    UNREFERENCED_PARAMETER(FileObject);
    /* A work item may not be freed while queued or running; AbortIdle is clear for exactly that
       span, so this wait comes first. */
    KeWaitForSingleObject(&context->AbortIdle, Executive, KernelMode, FALSE, NULL);
    if (context->AbortWork) IoFreeWorkItem(context->AbortWork);
    context->AbortWork = NULL;
    AcquireContextLock(&context->Common);
    /* The next open starts in automatic LED mode, whatever the last handle chose. */
    context->LedMode = VORLIK_LED_AUTOMATIC;
    ReleaseContextLock(&context->Common);
    UsbVendorRequest(context, FALSE, VORLIK_REQ_SET_LED, VORLIK_LED_PATTERN_CLOSED, 0, NULL, 0, NULL);
    /* Paired with the locking done elsewhere in the common code; it runs last, after every request
       of this close. */
    UnlockPageable(&context->Common);
}

/* ---- control codes -------------------------------------------------------------------------- */

static NTSTATUS UsbIoctlMemory(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN Read)
{
    ULONG length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    VORLIK_MEMORY_ADDRESS address;
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR buffer;
    ULONG done = 0, unit;

    /* Memory access is allowed only while the receiver is at power level 0, checked under the
       context lock, which stays held for the whole transfer. */
    AcquireContextLock(&Context->Common);
    if (PowerLevelOf(Context->Common.StateWord) != 0) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto out;
    }
    /* The address block is copied out of the system buffer before it is checked, so the checks and
       the transfer use the same values. */
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof address || !Irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
        goto out;
    }
    RtlCopyMemory(&address, Irp->AssociatedIrp.SystemBuffer, sizeof address);
    /* The length must be a whole number of units and the end, Address times the unit plus length,
       must not pass the limit; the 64-bit product keeps a large Address from wrapping round the
       check. */
    if (address.Region >= VORLIK_MEMORY_REGIONS || length % VORLIK_MEMORY_UNIT != 0 || length >= VORLIK_MEMORY_LIMIT ||
        (ULONGLONG)address.Address * VORLIK_MEMORY_UNIT + length > VORLIK_MEMORY_LIMIT) {
        status = STATUS_INVALID_PARAMETER;
        goto out;
    }
    /* An empty request has no buffer and needs none: it succeeds with nothing moved. */
    if (length == 0) goto out;
    /* The data travels through the caller's MDL and never through the system buffer. */
    if (!Irp->MdlAddress) {
        status = STATUS_INVALID_PARAMETER;
        goto out;
    }
    buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (!buffer) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto out;
    }
    unit = address.Address;
    /* The transfer is split into pieces of at most VORLIK_MEMORY_PIECE bytes. For a length of two
       pieces plus one unit, three requests go out, the last one unit long, and the unit address
       (sent as wIndex) advances by piece / VORLIK_MEMORY_UNIT after each. */
    while (done < length) {
        ULONG piece = length - done < VORLIK_MEMORY_PIECE ? length - done : VORLIK_MEMORY_PIECE, moved;
        status = UsbVendorRequest(Context, Read, (UCHAR)(Read ? VORLIK_REQ_READ_MEMORY : VORLIK_REQ_WRITE_MEMORY),
                                  address.Region, (USHORT)unit, buffer + done, piece, &moved);
        if (!NT_SUCCESS(status)) goto out;
        /* A short read or write stops the transfer with an error, and Information stays 0. */
        if (moved != piece) {
            status = STATUS_UNSUCCESSFUL;
            goto out;
        }
        done += piece;
        unit += piece / VORLIK_MEMORY_UNIT;
    }
    /* Information is set only when every piece moved in full. */
    Irp->IoStatus.Information = length;
out:
    ReleaseContextLock(&Context->Common);
    return status;
}

static NTSTATUS UsbIoctlGetPipes(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_SUCCESS;
    KeEnterCriticalRegion();
    /* A shared hold lets several queries run at once while blocking UsbFreePipeTable and a new
       configuration from replacing the table underneath. */
    ExAcquireResourceSharedLite(&Context->Common.PipeTableLock, TRUE);
    if (!Context->PipeTable || Context->PipeCount == 0) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else if (length < sizeof(VORLIK_PIPE_ENTRY) * Context->PipeCount) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (!Irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        VORLIK_PIPE_ENTRY *out = (VORLIK_PIPE_ENTRY *)Irp->AssociatedIrp.SystemBuffer;
        for (ULONG i = 0; i < Context->PipeCount; ++i) {
            /* Each entry is built in a local and then copied into place in the output buffer. */
            VORLIK_PIPE_ENTRY entry;
            entry.EndpointAddress = Context->PipeTable[i].EndpointAddress;
            entry.MaximumPacketSize = Context->PipeTable[i].MaximumPacketSize;
            entry.Interval = Context->PipeTable[i].Interval;
            entry.PipeType = (UCHAR)Context->PipeTable[i].PipeType;
            RtlCopyMemory(&out[i], &entry, sizeof entry);
        }
        Irp->IoStatus.Information = sizeof(VORLIK_PIPE_ENTRY) * Context->PipeCount;
    }
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
    return status;
}

static NTSTATUS UsbIoctlPipe(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack, USHORT Function)
{
    NTSTATUS status;
    UCHAR index;
    /* The input is a single byte holding a pipe index into the table built from the first
       interface. */
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != 1 || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    index = *(const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&Context->Common.PipeTableLock, TRUE);
    if (!Context->PipeTable) status = STATUS_DEVICE_NOT_CONNECTED;
    else if (index >= Context->PipeCount) status = STATUS_INVALID_PARAMETER;
    else status = UsbPipeRequest(Context, Function, Context->PipeTable[index].PipeHandle);
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
    return status;
}

/* Requests the driver itself owns: power, memory and firmware identity keep their rules only
 * when they cannot be sent around them. The status read (203) stays open to the library. */
static BOOLEAN IsDriverOwnedRequest(UCHAR request)
{
    return request == VORLIK_REQ_SET_POWER || request == VORLIK_REQ_READ_MEMORY || request == VORLIK_REQ_WRITE_MEMORY;
}

static NTSTATUS UsbIoctlVendor(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN In)
{
    ULONG length = Stack->Parameters.DeviceIoControl.OutputBufferLength, transferred;
    VORLIK_VENDOR_REQUEST request;
    NTSTATUS status;
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof request || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&request, Irp->AssociatedIrp.SystemBuffer, sizeof request);
    /* A data stage needs the caller's MDL; with length 0 none is used and the request has no data
       stage. */
    if (length > 0xFFFF || (length && !Irp->MdlAddress)) return STATUS_INVALID_PARAMETER; /* wLength is 16 bits */
    if (IsDriverOwnedRequest(request.Request)) return STATUS_ACCESS_DENIED;
    KeEnterCriticalRegion();
    /* Held shared for the whole transfer, so vendor requests pass through only while a
       configuration is in place, and unconfiguring waits for them. */
    ExAcquireResourceSharedLite(&Context->Common.PipeTableLock, TRUE);
    if (!Context->PipeTable) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        /* The data stage is described by the MDL alone; the virtual address is NULL. */
        status = UsbVendorTransfer(Context, In, request.Request, request.Value, request.Index, NULL,
                                   length ? Irp->MdlAddress : NULL, length, &transferred);
        if (NT_SUCCESS(status)) Irp->IoStatus.Information = transferred;
    }
    ExReleaseResourceLite(&Context->Common.PipeTableLock);
    KeLeaveCriticalRegion();
    return status;
}

static NTSTATUS UsbIoctlLedMode(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR mode;
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != 1 || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    mode = *(const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
    /* Modes above VORLIK_LED_AUTOMATIC are refused; a mode equal to the current one succeeds
       without sending anything. */
    if (mode > VORLIK_LED_AUTOMATIC) return STATUS_INVALID_PARAMETER;
    AcquireContextLock(&Context->Common);
    if (mode != Context->LedMode) {
        Context->LedMode = mode;
        status = UsbUpdateLed(Context);
    }
    ReleaseContextLock(&Context->Common);
    return status;
}

static NTSTATUS UsbIoctlLedPattern(PUSB_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const UCHAR *in = (const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != 2 || !in) return STATUS_INVALID_PARAMETER;
    /* The two input bytes form wValue low byte first: bytes 0x34, 0x12 give pattern 0x1234.
       LedMode is not changed, so the next automatic update can overwrite this pattern. */
    return UsbVendorRequest(Context, FALSE, VORLIK_REQ_SET_LED, (USHORT)(in[0] | in[1] << 8), 0, NULL, 0, NULL);
}

static NTSTATUS UsbDeviceControl(PFDO_EXTENSION Ext, PIRP Irp)
{
    PUSB_CONTEXT context = UsbContextOf(Ext);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    /* Cleared first so any handler that fails reports no bytes; successful handlers set their own
       count. */
    Irp->IoStatus.Information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_VORLIK_USB_READ_MEMORY: return UsbIoctlMemory(context, Irp, stack, TRUE);
    case IOCTL_VORLIK_USB_WRITE_MEMORY: return UsbIoctlMemory(context, Irp, stack, FALSE);
    case IOCTL_VORLIK_USB_GET_PIPES: return UsbIoctlGetPipes(context, Irp, stack);
    case IOCTL_VORLIK_USB_READ_PIPE:
        /* Reads accept a short packet as success; writes go out with no transfer flags. */
        return UsbIoctlStreamTransfer(context, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, Irp);
    case IOCTL_VORLIK_USB_WRITE_PIPE: return UsbIoctlStreamTransfer(context, 0, Irp);
    case IOCTL_VORLIK_USB_VENDOR_IN: return UsbIoctlVendor(context, Irp, stack, TRUE);
    case IOCTL_VORLIK_USB_VENDOR_OUT: return UsbIoctlVendor(context, Irp, stack, FALSE);
    case IOCTL_VORLIK_USB_SET_LED_MODE: return UsbIoctlLedMode(context, Irp, stack);
    case IOCTL_VORLIK_USB_SET_LED_PATTERN: return UsbIoctlLedPattern(context, Irp, stack);
    case IOCTL_VORLIK_USB_ABORT_PIPE: return UsbIoctlPipe(context, Irp, stack, URB_FUNCTION_ABORT_PIPE);
    case IOCTL_VORLIK_USB_RESET_PIPE:
        return UsbIoctlPipe(context, Irp, stack, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    case IOCTL_VORLIK_USB_SYNC_RESET_PIPE: return UsbIoctlPipe(context, Irp, stack, URB_FUNCTION_SYNC_RESET_PIPE);
    case IOCTL_VORLIK_USB_SYNC_CLEAR_STALL: return UsbIoctlPipe(context, Irp, stack, URB_FUNCTION_SYNC_CLEAR_STALL);
    case IOCTL_VORLIK_USB_RESET_PORT: return UsbResetPort(context);
    /* Accepted and ignored: port resets here are synchronous, so there is never one pending to
       cancel. */
    case IOCTL_VORLIK_USB_CANCEL_PORT_RESET: return STATUS_SUCCESS;
    case IOCTL_VORLIK_USB_WAIT_GUARD: return UsbIoctlWaitGuard(context, Irp);
    case IOCTL_VORLIK_USB_RELEASE_GUARD: return UsbIoctlReleaseGuard(context, Irp);
    case IOCTL_VORLIK_USB_RELEASE_ALL_GUARDS: return UsbIoctlReleaseAllGuards(context, Irp);
    /* Codes not listed here fall through to the handling shared by all back ends. */
    default: return CommonDeviceControl(&context->Common, Irp, stack);
    }
}

void UsbInitOps(PBACKEND_OPS Table)
{
    /* ContextSize tells the common code how much room Ext->Context needs, and UsbContextOf depends
       on that. */
    Table->ContextSize = sizeof(USB_CONTEXT);
    Table->BusKind = VORLIK_BUS_KIND_USB;
    Table->Ops.Start = UsbStartDevice;
    Table->Ops.Stop = UsbStopDevice;
    Table->Ops.PowerUp = UsbPowerUp;
    Table->Ops.PowerDown = UsbPowerDown;
    Table->Ops.InitContext = UsbInitContext;
    /* The USBD handle is created after attach, once LowerDevice exists; every URB helper in this
       file allocates through that handle. */
    Table->Ops.AfterAttach = UsbAttachDevice;
    Table->Ops.FreeContext = UsbFreeContext;
    Table->Ops.OnCreate = UsbOnCreate;
    Table->Ops.OnCleanup = UsbOnCleanup;
    Table->Ops.OnClose = UsbOnClose;
    Table->Ops.DeviceControl = UsbDeviceControl;
}
