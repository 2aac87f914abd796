/* Driver entry, AddDevice, hardware-identifier match and device object creation. */
#include "vorlik_driver.h"

/* Set once by DriverEntry to the driver object it is given. */
PDRIVER_OBJECT VorlikDriverObject;

/* Copied into every back-end table by AddDeviceForHardwareId and registered on the PDO as the
   device interface class. */
static const GUID VorlikInterfaceGuid = { VORLIK_INTERFACE_GUID_DATA };

static DRIVER_ADD_DEVICE AddDevice;
static DRIVER_UNLOAD DriverUnload;
static IO_COMPLETION_ROUTINE SyncForwardCompletion;

/* Registers AddDevice, unload and one dispatch routine per major function; reads and writes share
   DispatchReadWrite. Nothing here can fail, so success is returned unconditionally. */
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    VorlikDriverObject = DriverObject;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

/* Has no work: DriverEntry allocates nothing driver-wide. */
static void DriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

/* "<prefix>%04X&<middle>%04X" without a C library. */
static void FormatId(WCHAR *out, const char *prefix, USHORT first, const char *middle, USHORT second)
{
    static const char hex[] = "0123456789ABCDEF";
    /* The output buffer gets no bounds check; both calls in MatchHardwareId need 22 WCHARs (8-char
       prefix, four digits, 5-char middle, four digits, terminator) out of their 32. */
    WCHAR *p = out;
    while (*prefix) *p++ = (WCHAR)*prefix++;
    /* Emits four uppercase hex digits, most significant first and zero-padded: 0x0A2B becomes
       "0A2B". */
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = (WCHAR)hex[(first >> shift) & 0xF];
    while (*middle) *p++ = (WCHAR)*middle++;
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = (WCHAR)hex[(second >> shift) & 0xF];
    *p = 0;
}

/* Folds only ASCII a to z; every other WCHAR is compared unchanged. */
static WCHAR AsciiUpper(WCHAR c) { return (c >= L'a' && c <= L'z') ? (WCHAR)(c - 32) : c; }

static BOOLEAN StartsWithNoCase(const WCHAR *entry, ULONG entryLength, const WCHAR *prefix)
{
    ULONG i = 0;
    /* Walks the prefix to its terminator. An entry shorter than the prefix fails at the length
       check, and a longer entry still matches, so an ID with a trailing "&REV_..." part is
       accepted. */
    for (; prefix[i]; ++i)
        if (i >= entryLength || AsciiUpper(entry[i]) != AsciiUpper(prefix[i])) return FALSE;
    return TRUE;
}

/* Scans a multi-string of hardware IDs and lets the back end of the first entry that starts with
   the USB or the PCI identifier fill Table; within one entry USB is tried first. With no match it
   returns STATUS_UNSUCCESSFUL and Table stays as the caller left it. */
VORLIK_PAGEABLE NTSTATUS MatchHardwareId(const WCHAR *Ids, ULONG LengthInChars, PBACKEND_OPS Table)
{
    WCHAR usbId[32], pciId[32];
    ULONG pos = 0;
    VORLIK_PAGED_CODE();
    FormatId(usbId, "USB\\VID_", VORLIK_USB_VENDOR_ID, "&PID_", VORLIK_USB_PRODUCT_ID);
    FormatId(pciId, "PCI\\VEN_", VORLIK_PCI_VENDOR_ID, "&DEV_", VORLIK_PCI_DEVICE_ID);

    /* The first matching entry decides; an empty entry ends the multi-string. */
    while (pos < LengthInChars && Ids[pos] != 0) {
        ULONG length = 0;
        while (pos + length < LengthInChars && Ids[pos + length] != 0) ++length;
        if (StartsWithNoCase(Ids + pos, length, usbId)) {
            UsbInitOps(Table);
            return STATUS_SUCCESS;
        }
        if (StartsWithNoCase(Ids + pos, length, pciId)) {
            PciInitOps(Table);
            return STATUS_SUCCESS;
        }
        /* Steps over the entry and its terminator to the next entry. */
        pos += length + 1;
    }
    return STATUS_UNSUCCESSFUL;
}

/* Teardown for a device that has been through IoCreateDevice; each member is checked, so a partly
   built extension can come here. FreeContext runs first, while Context and the lower device are
   still in place, and IoDeleteDevice runs last because the extension lives inside the device
   object. */
static void DeleteFunctionDevice(PFDO_EXTENSION ext)
{
    if (ext->Ops.FreeContext) ext->Ops.FreeContext(ext);
    if (ext->LowerDevice) IoDetachDevice(ext->LowerDevice);
    if (ext->Context) ExFreePoolWithTag(ext->Context, VORLIK_POOL_TAG);
    if (ext->InterfaceName.Buffer) RtlFreeUnicodeString(&ext->InterfaceName);
    IoDeleteDevice(ext->Self);
}

/* Builds the function device for Pdo from a filled back-end table: create and zero, flags, locks
   and power state, ContextSize bytes of non-paged context, InitContext, attach, AfterAttach,
   interface registration. *Extension is written only on success. */
static VORLIK_PAGEABLE NTSTATUS CreateFunctionDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo,
                                                     const BACKEND_OPS *Table, PFDO_EXTENSION *Extension)
{
    PDEVICE_OBJECT fdo = NULL;
    PFDO_EXTENSION ext;
    POWER_STATE d3;
    NTSTATUS status;
    VORLIK_PAGED_CODE();

    if (!Table) return STATUS_INVALID_PARAMETER;
    /* Secure open: the device's security also governs opens of names below it. */
    status = IoCreateDevice(Driver, sizeof(FDO_EXTENSION), NULL, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            TRUE, &fdo);
    if (!NT_SUCCESS(status)) return status;

    ext = (PFDO_EXTENSION)fdo->DeviceExtension;
    /* Zeroing makes every pointer NULL, which DeleteFunctionDevice relies on when a later step
       fails. */
    RtlZeroMemory(ext, sizeof(*ext));
    ext->PhysicalDevice = Pdo;
    ext->Self = fdo;
    ext->Ops = Table->Ops;
    ext->BusKind = Table->BusKind;

    /* Power IRPs are to arrive at PASSIVE_LEVEL, and read and write buffers come described by
       MDLs. */
    fdo->Flags &= ~(ULONG)DO_POWER_INRUSH;
    fdo->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;

    IoInitializeRemoveLockEx(&ext->RemoveLock, VORLIK_POOL_TAG, 0, 0, sizeof(IO_REMOVE_LOCK));
    ext->PnpState = PnpStateNotStarted;
    ext->PreviousPnpState = PnpStateNotStarted;
    ext->SystemPowerState = PowerSystemWorking;
    /* The device begins in D3; PoSetPowerState below reports the same state to the power manager. */
    ext->DevicePowerState = PowerDeviceD3;
    KeInitializeMutex(&ext->DeviceMutex, 0);
    /* Created signaled, so a wait on it returns at once until some code resets it. */
    KeInitializeEvent(&ext->ControlsDrained, NotificationEvent, TRUE);

    /* A table with ContextSize 0 leaves Context NULL. */
    if (Table->ContextSize != 0) {
        ext->Context = (PBACKEND_CONTEXT)ExAllocatePoolWithTag(NonPagedPoolNx, Table->ContextSize, VORLIK_POOL_TAG);
        if (!ext->Context) {
            IoDeleteDevice(fdo);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(ext->Context, Table->ContextSize);
    }

    d3.DeviceState = PowerDeviceD3;
    PoSetPowerState(fdo, DevicePowerState, d3);

    /* InitContext runs before attaching, so its failure needs only the pool freed and the device
       deleted, with nothing to detach. */
    if (ext->Ops.InitContext) {
        status = ext->Ops.InitContext(ext);
        if (!NT_SUCCESS(status)) {
            if (ext->Context) ExFreePoolWithTag(ext->Context, VORLIK_POOL_TAG);
            IoDeleteDevice(fdo);
            return status;
        }
    }

    ext->LowerDevice = IoAttachDeviceToDeviceStack(fdo, Pdo);
    /* A NULL lower device becomes STATUS_UNSUCCESSFUL and skips the remaining steps. */
    status = ext->LowerDevice ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status) && ext->Ops.AfterAttach) status = ext->Ops.AfterAttach(ext);
    if (NT_SUCCESS(status))
        status = IoRegisterDeviceInterface(Pdo, &Table->InterfaceClass, NULL, &ext->InterfaceName);
    if (!NT_SUCCESS(status)) {
        /* The device may already be attached here, so the full teardown runs; it detaches only
           when LowerDevice is set. */
        DeleteFunctionDevice(ext);
        return status;
    }
    *Extension = ext;
    return STATUS_SUCCESS;
}

/* Queries the PDO's hardware IDs with the two-call size pattern, matches them to a back end and
   creates the function device. *Extension stays NULL on every failure. */
VORLIK_PAGEABLE NTSTATUS AddDeviceForHardwareId(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo, PFDO_EXTENSION *Extension)
{
    ULONG bytes = 0;
    WCHAR *ids;
    BACKEND_OPS table;
    NTSTATUS status;
    VORLIK_PAGED_CODE();

    *Extension = NULL;
    status = IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, 0, NULL, &bytes);
    /* The sizing call passes no buffer, so only STATUS_BUFFER_TOO_SMALL lets it go on; any other
       status, success included, is returned as it is. */
    if (status != STATUS_BUFFER_TOO_SMALL) return status;
    if (bytes < sizeof(WCHAR)) return STATUS_UNSUCCESSFUL;
    ids = (WCHAR *)ExAllocatePoolWithTag(PagedPool, bytes, VORLIK_POOL_TAG);
    if (!ids) return STATUS_INSUFFICIENT_RESOURCES;
    /* The size from the first call, kept because the second call overwrites bytes. */
    ULONG allocated = bytes;
    status = IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, allocated, ids, &bytes);
    /* The second answer is the one read: it must hold at least the terminator, in the buffer. */
    if (NT_SUCCESS(status) && (bytes < sizeof(WCHAR) || bytes > allocated)) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(ids, VORLIK_POOL_TAG);
        return status;
    }
    /* Forces the last WCHAR to 0 so the scan ends inside the buffer: 44 bytes give 22 WCHARs and
       ids[21] = 0. */
    ids[bytes / sizeof(WCHAR) - 1] = 0;

    /* Zeroing leaves each operation a back end does not set as NULL, and CreateFunctionDevice
       skips NULL operations. */
    RtlZeroMemory(&table, sizeof(table));
    table.InterfaceClass = VorlikInterfaceGuid;
    status = MatchHardwareId(ids, bytes / sizeof(WCHAR), &table);
    /* The IDs can be freed before creation, since MatchHardwareId keeps no pointer into them. */
    ExFreePoolWithTag(ids, VORLIK_POOL_TAG);
    if (!NT_SUCCESS(status)) return status;
    return CreateFunctionDevice(Driver, Pdo, &table, Extension);
}

/* Clears DO_DEVICE_INITIALIZING only after every step has succeeded; a failed device has already
   been deleted. */
static VORLIK_PAGEABLE NTSTATUS AddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo)
{
    PFDO_EXTENSION ext = NULL;
    NTSTATUS status = AddDeviceForHardwareId(Driver, Pdo, &ext);
    if (!NT_SUCCESS(status)) return status;
    /* Success without an extension, which the sizing call's success produces, is reported as an
       internal error. */
    if (!ext) return STATUS_INTERNAL_ERROR;
    ext->Self->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    return status;
}

/* The event is set only when the lower driver returned pending, the one case in which the caller
   waits. STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP stays with the caller. */
static NTSTATUS SyncForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends Irp down, waits for it and returns its final status. The IRP is not completed here, so the
   caller must complete it. The unbounded wait needs an IRQL at which waiting is allowed. */
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp)
{
    KEVENT done;
    NTSTATUS status;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SyncForwardCompletion, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(LowerDevice, Irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return Irp->IoStatus.Status;
}

void DelayMilliseconds(ULONG Milliseconds)
{
    LARGE_INTEGER interval;
    /* A negative interval is relative and counted in 100-ns units: 5 ms gives -50000. */
    interval.QuadPart = -(LONGLONG)Milliseconds * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
