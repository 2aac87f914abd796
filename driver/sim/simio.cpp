// Simulated I/O, PnP and power managers: device objects and stacks, IRPs with completion and
// cancellation, remove locks, work items, device interfaces, the bus driver under the FDO,
// and the user side (handles, buffered and direct control requests, cleanup then close).
#include "siminternal.h"
#include "simpcicontrol.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

using namespace sim;

// ---- requests: the owner an IRP returns to after its last completion routine -------------

struct SimIrpOwner {
    // IoCompleteRequest calls this once, after every stack location has unwound without a
    // completion routine answering STATUS_MORE_PROCESSING_REQUIRED. From then on, the owner alone
    // decides what happens to the IRP and when it is freed.
    virtual void Completed(PIRP irp) = 0;
    virtual ~SimIrpOwner() = default;
};

// A request started from the test side, whether user I/O or a PnP or power IRP. It outlives its
// IRP: Completed frees the IRP but keeps the status here, and SimRequestFree deletes the request
// only once both the completing thread and the dispatching thread are done with it.
struct SimRequest : SimIrpOwner {
    // Set under g_lock after the IRP is freed. SimRequestCancel checks it so that it never touches
    // a freed IRP.
    bool done = false;
    bool dispatched = false;  // the dispatch routine has returned (the sender is done with it)
    // Set after the callback returns. SimRequestFree waits for it so that the callback never runs
    // on a deleted request.
    bool finished = false;    // completion, callback included, no longer touches the request
    // Keeps Dispatch from listing again a request that SimIoctlPrepare has already listed.
    bool listed = false;      // counted among its handle's outstanding requests
    NTSTATUS status = STATUS_PENDING;
    // Compared with the completion status in Dispatch. A request completed during dispatch must
    // return the same status it completed with.
    NTSTATUS dispatchStatus = STATUS_PENDING;
    ULONG_PTR information = 0;
    PIRP irp = nullptr;
    SimHandle *handle = nullptr;
    // Buffered transfers copy the system buffer back to the caller's output.
    void *userOut = nullptr;
    ULONG userOutLength = 0;
    // Only METHOD_BUFFERED control requests copy back. Direct and read/write requests hand the
    // driver an MDL over the caller's own buffer.
    bool copyBack = false;
    SimRequestCallback callback = nullptr;
    // The callback's argument. For PnP requests it carries the DEVICE_CAPABILITIES block that
    // SimPnp reads back and deletes.
    void *context = nullptr;
    std::function<void(PIRP)> onComplete;  // extra work at completion (PnP, power)
    // Recursive because a cancel routine may complete the IRP on the cancelling thread. That
    // thread then enters Completed, which locks the guard again before IoFreeIrp.
    std::recursive_mutex cancelGuard;      // keeps the IRP alive while it is being cancelled
    void Completed(PIRP irp) override;
};

// A user handle: one file object on the top of a stack. It is freed only by SendClose, after
// CLEANUP and after the last outstanding request.
struct SimHandle {
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT target = nullptr;
    // Requests dispatched or prepared on this handle that have not yet completed, under g_lock.
    // CLOSE waits until this is empty.
    std::vector<SimRequest *> outstanding;
    // Set once CLEANUP has completed. From then on the request that empties outstanding sends the
    // close.
    bool cleanedUp = false;
    // Ensures only one of SimCloseHandle and the last completion sends CLOSE, since both test the
    // same condition under g_lock.
    bool closeSent = false;
    std::wstring fileName;  // the path below the device the open named, if any
};

namespace {
// Live counts that tests compare before and after a scenario to find IRPs, devices or work items
// that were never freed.
std::atomic<ULONG> g_liveIrps{0};
std::atomic<ULONG> g_liveDevices{0};
std::atomic<ULONG> g_liveWorkItems{0};
// The one cancel spin lock. IoCancelIrp takes it, and each cancel routine releases it.
KSPIN_LOCK g_cancelLock = 0;

std::mutex g_removeLockLock;
// Every current hold, keyed by lock with its tag. A lock held twice with the same tag appears
// twice, and each release removes one entry.
std::multimap<PIO_REMOVE_LOCK, PVOID> g_removeLockHolds;

struct InterfaceEntry {
    SimDeviceNode *node;
    GUID guid;
    std::wstring name;
    // Only enabled interfaces are found by SimGetInterface and can be opened by
    // SimCreateFileBelow.
    bool enabled;
};
std::vector<SimHandle *> g_handles;  // open handles, under g_lock
std::mutex g_interfaceLock;
std::vector<InterfaceEntry> g_interfaces;
// Makes each registered name unique. It only grows, so a name is not reused after SimDeleteNode.
ULONG g_interfaceSerial = 0;

void SendClose(SimHandle *handle);
}  // namespace

// One bus device with its PDO and the bus driver's programmable answers. The FDO and filters find
// it through SimNode, which IoAttachDeviceToDeviceStack copies up.
struct SimDeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<WCHAR> hardwareIds;
    // propertyQueries counts IoGetDeviceProperty calls since the last SimNodeShortenHardwareIds.
    // From query shortFromQuery on, the answer is cut to shortBytes.
    ULONG propertyQueries = 0, shortFromQuery = 0, shortBytes = 0;
    // Overrides the status BusDispatch would give a PnP minor, including minors it does not handle
    // itself.
    std::map<UCHAR, NTSTATUS> pnpResults;
    struct Handler {
        SimPdoHandler handler;
        void *context;
    };
    // A major function listed here bypasses BusDispatch's built-in handling. The handler must
    // complete the IRP itself.
    std::map<UCHAR, Handler> handlers;
    // Written only by PoSetPowerState for a device on the node other than the PDO, so it shows
    // what the function driver last reported.
    DEVICE_POWER_STATE fdoPowerState = PowerDeviceUnspecified;
    std::vector<unsigned char> rawResources, translatedResources; // carried by the start IRP
};

// ---- IRPs -------------------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN)
{
    // Counts as an allocating call, so a test can make the n-th IRP allocation fail and see the
    // driver's handling of a null IRP.
    if (InjectFailure()) return nullptr;
    auto *irp = static_cast<PIRP>(InternalAlloc(sizeof(IRP)));
    // One extra stack location past the drivers' ones. The current location can then point just
    // above the last usable one before the first IoCallDriver.
    irp->SimStack = static_cast<IO_STACK_LOCATION *>(InternalAlloc(sizeof(IO_STACK_LOCATION) * (stackSize + 1)));
    irp->StackCount = stackSize;
    // Zeroes the IRP and sets the stack position. Without it the memory from InternalAlloc would
    // be used as it stands.
    IoReuseIrp(irp, STATUS_SUCCESS);
    g_liveIrps++;
    return irp;
}

void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    IO_STACK_LOCATION *stack = irp->SimStack;
    CCHAR count = irp->StackCount;
    // The whole IRP is wiped, so the stack pointer and count are saved first and put back after
    // the wipe.
    memset(irp, 0, sizeof(*irp));
    memset(stack, 0, sizeof(IO_STACK_LOCATION) * (count + 1));
    irp->SimStack = stack;
    irp->StackCount = count;
    // Example with StackCount 2: three locations exist, CurrentLocation is 3 and points at entry
    // 2. IoGetNextIrpStackLocation then gives entry 1 for the first driver.
    irp->CurrentLocation = static_cast<CCHAR>(count + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + count;
    irp->IoStatus.Status = status;
}

void IoFreeIrp(PIRP irp)
{
    if (irp->CancelRoutine) Fault("IRP freed with a cancel routine set");
    InternalFree(irp->SimStack);
    InternalFree(irp);
    g_liveIrps--;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("IoCallDriver above DISPATCH_LEVEL");
    // Continuing the example, the first call moves to location 2 (entry 1) and the second to
    // location 1 (entry 0). A third call would have no location to move to, so it stops the run.
    if (irp->CurrentLocation <= 1) Fatal("IoCallDriver: no stack location left for the next driver");
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    // A driver with no routine for the major gets the IRP completed at once with
    // STATUS_INVALID_DEVICE_REQUEST, and the stack location stays consumed.
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
    if (!dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KIRQL before = KeGetCurrentIrql();
    NTSTATUS status = dispatch(device, irp);
    // A dispatch routine must give back the IRQL it was entered at, for example by releasing every
    // spin lock it took.
    if (KeGetCurrentIrql() != before) Fatal("dispatch routine for major %u returned at another IRQL", stack->MajorFunction);
    return status;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }

void IoCompleteRequest(PIRP irp, CCHAR)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("IoCompleteRequest above DISPATCH_LEVEL");
    // After a full completion CurrentLocation is StackCount + 1, so a second completion, or one of
    // an IRP never sent, fails here.
    if (irp->CurrentLocation > irp->StackCount) Fatal("IRP completed twice or by a driver that does not own it");
    if (irp->IoStatus.Status == STATUS_PENDING) Fatal("IRP completed with STATUS_PENDING");
    if (irp->CancelRoutine) Fatal("IRP completed with its cancel routine still set");

    // Unwinds one location per pass, from the lowest driver's location up to the top.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        // Taken before the location is cleared, so a completion routine of the driver above can
        // see through PendingReturned whether the lower driver pended.
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // The completion routine gets the device of the driver that set it, which is the location
        // just popped into. Past the top it gets null, because the IRP's creator set that routine.
        PDEVICE_OBJECT device =
            irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
        NTSTATUS status = irp->IoStatus.Status;
        // Example: a routine set with only SL_INVOKE_ON_SUCCESS is skipped for
        // STATUS_UNSUCCESSFUL, unless the IRP was cancelled and the control also has
        // SL_INVOKE_ON_CANCEL.
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The routine has taken the IRP back. Unwinding stops, and the routine's owner
            // completes it again later from the current location.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine to propagate the pending state, it is carried up, as the I/O manager
            // does.
            IoMarkIrpPending(irp);
        }
    }
    // An IRP that a driver allocated itself must be stopped by its completion routine. Only IRPs
    // with an owner may unwind to the top.
    if (!irp->SimOwner) Fatal("IRP of a driver completed past its top without STATUS_MORE_PROCESSING_REQUIRED");
    irp->SimOwner->Completed(irp);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = TRUE;
    // Clearing the routine under the cancel lock decides the race with the driver's own clear.
    // Only one side gets a non-null routine.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    irp->CancelIrql = irql;
    // The cancel routine runs with the cancel lock held at CancelIrql, and it must release the
    // lock itself.
    routine(irp->Tail.Overlay.CurrentStackLocation->DeviceObject, irp);  // releases the cancel lock
    return TRUE;
}

// As the memory manager describes a buffer: StartVa is its page, ByteOffset its offset in it.
static void DescribeBuffer(PMDL mdl, PVOID address, ULONG length)
{
    memset(mdl, 0, sizeof(*mdl));
    auto a = reinterpret_cast<uintptr_t>(address);
    // Assumes 4 KiB pages. Example: address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(a & ~static_cast<uintptr_t>(0xFFF));
    mdl->ByteOffset = static_cast<ULONG>(a & 0xFFF);
    mdl->MappedSystemVa = address;
    mdl->ByteCount = length;
}

static PMDL NewUserMdl(PVOID address, ULONG length)
{
    // The I/O manager's own MDL for a user buffer. PoolAllocate is never picked by failure
    // injection, so building a request does not fail.
    auto *mdl = static_cast<PMDL>(PoolAllocate(sizeof(MDL), 0x6C646D53 /* Smdl */));
    DescribeBuffer(mdl, address, length);
    return mdl;
}

PMDL IoAllocateMdl(PVOID address, ULONG length, BOOLEAN, BOOLEAN, PIRP irp)
{
    if (InjectFailure()) return nullptr;
    // A driver's MDL: first counted by InjectFailure here, then taken from the tagged pool.
    auto *mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), 0x6C646D53 /* Smdl */));
    if (!mdl) return nullptr;
    DescribeBuffer(mdl, address, length);
    // Attaches the MDL to the IRP, and the MDL is freed with it in SimRequest::Completed. A second
    // MDL for the same IRP would replace the first.
    if (irp) irp->MdlAddress = mdl;
    return mdl;
}

void IoFreeMdl(PMDL mdl) { ExFreePool(mdl); }

// Buffers are already mapped in the test process, so the system address is the caller's address
// itself.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return mdl->MappedSystemVa; }

// ---- device objects ---------------------------------------------------------------------------

static void FreeDeviceObject(PDEVICE_OBJECT device)
{
    InternalFree(device->DeviceExtension);
    InternalFree(device);
    g_liveDevices--;
}

// References keep a deleted device's memory alive for queued work items and open handles.
static void ReferenceDevice(PDEVICE_OBJECT device) { InterlockedIncrement(&device->ReferenceCount); }

static void DereferenceDevice(PDEVICE_OBJECT device)
{
    // The object is freed at the last dereference only once IoDeleteDevice has marked it. A live
    // device at count zero stays.
    if (InterlockedDecrement(&device->ReferenceCount) == 0 && device->Deleted) FreeDeviceObject(device);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING, ULONG type, ULONG characteristics,
                        BOOLEAN exclusive, PDEVICE_OBJECT *result)
{
    // Device creation can be failed by injection. The driver then sees
    // STATUS_INSUFFICIENT_RESOURCES.
    if (InjectFailure()) return STATUS_INSUFFICIENT_RESOURCES;
    auto *device = static_cast<PDEVICE_OBJECT>(InternalAlloc(sizeof(DEVICE_OBJECT)));
    device->DriverObject = driver;
    device->DeviceExtension = extensionSize ? InternalAlloc(extensionSize) : nullptr;
    device->SimExtensionSize = extensionSize;
    device->DeviceType = type;
    device->Characteristics = characteristics;
    device->Exclusive = exclusive;
    // Set at creation. SimAddDevice reports a device whose AddDevice succeeded but left this flag
    // set.
    device->Flags = DO_DEVICE_INITIALIZING;
    device->StackSize = 1;
    g_liveDevices++;
    *result = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device)
{
    if (device->AttachedDevice) Fatal("device object deleted while another is attached to it");
    if (device->Deleted) Fatal("device object deleted twice");
    // A remove lock inside the extension must not be held any more.
    {
        std::lock_guard<std::mutex> guard(g_removeLockLock);
        auto *lo = static_cast<char *>(device->DeviceExtension);
        for (auto &hold : g_removeLockHolds) {
            auto *lock = reinterpret_cast<char *>(hold.first);
            // A lock is taken as belonging to the device when its address lies inside the device
            // extension.
            if (lo && lock >= lo && lock < lo + device->SimExtensionSize) {
                Fault("device deleted while its remove lock is held (tag %p)", hold.second);
                break;
            }
        }
    }
    device->Deleted = TRUE;
    // With references still held, as by a queued work item or an open handle, the memory stays
    // until DereferenceDevice drops the last one.
    if (device->ReferenceCount == 0) FreeDeviceObject(device);
}

static PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    // Attaches above the current top, not above target itself. With a filter already attached, the
    // new device goes above the filter.
    PDEVICE_OBJECT top = TopOf(target);
    top->AttachedDevice = source;
    // One more stack location than the device below. An IRP sized for the new top can then reach
    // every driver down to the PDO.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // Lets the FDO reach the node's power state record and interface entries.
    source->SimNode = target->SimNode;
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT target)
{
    if (!target->AttachedDevice) Fatal("IoDetachDevice on a device with nothing attached");
    // Only the upward link is cleared. The detached device keeps its StackSize and SimNode.
    target->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT top = TopOf(device);
    // The added reference defers freeing as DereferenceDevice does, even if the device is deleted
    // meanwhile.
    ReferenceDevice(top);
    return top;
}

// ---- remove locks -----------------------------------------------------------------------------

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG, ULONG, ULONG size)
{
    if (size != sizeof(IO_REMOVE_LOCK)) Fatal("remove lock size mismatch");
    lock->Removed = FALSE;
    // The count starts at 1 for the lock itself. IoReleaseRemoveLockAndWaitEx drops that extra
    // count, so the event fires only when the last real hold is released.
    lock->IoCount = 1;
    lock->Tag = tag;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, const char *, ULONG, ULONG)
{
    InterlockedIncrement(&lock->IoCount);
    // Checked after the increment, so a release racing the removal still finds a count above zero.
    // The event is set if this undoes the last count.
    if (lock->Removed) {
        if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    std::lock_guard<std::mutex> guard(g_removeLockLock);
    // Recorded only for successful acquires. DropHold and IoDeleteDevice check the holds against
    // this map.
    g_removeLockHolds.emplace(lock, tag);
    return STATUS_SUCCESS;
}

static void DropHold(PIO_REMOVE_LOCK lock, PVOID tag)
{
    std::lock_guard<std::mutex> guard(g_removeLockLock);
    auto range = g_removeLockHolds.equal_range(lock);
    // Removes one hold with the same tag. Releasing a tag that is not held stops the run.
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == tag) {
            g_removeLockHolds.erase(it);
            return;
        }
    }
    Fatal("remove lock released with tag %p that does not hold it", tag);
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG)
{
    DropHold(lock, tag);
    if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
    DropHold(lock, tag);
    lock->Removed = TRUE;
    // The first decrement undoes the initial count of 1 from IoInitializeRemoveLockEx. The second
    // undoes the caller's own hold.
    InterlockedDecrement(&lock->IoCount);
    // Example: two holds besides the caller's give IoCount 4. After both decrements it is 2, so
    // the thread waits until the two other holders release.
    if (InterlockedDecrement(&lock->IoCount) > 0)
        KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

ULONG SimRemoveLockHolds(void)
{
    std::lock_guard<std::mutex> guard(g_removeLockLock);
    return static_cast<ULONG>(g_removeLockHolds.size());
}

// ---- work items ---------------------------------------------------------------------------------

struct _IO_WORKITEM {
    // The device whose reference keeps it alive while the item is queued.
    PDEVICE_OBJECT device;
    bool queued;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device)
{
    if (InjectFailure()) return nullptr;
    auto *item = static_cast<PIO_WORKITEM>(InternalAlloc(sizeof(_IO_WORKITEM)));
    item->device = device;
    g_liveWorkItems++;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM item)
{
    InternalFree(item);
    g_liveWorkItems--;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context)
{
    // A queued item cannot be queued again until its routine has started.
    if (item->queued) Fatal("work item queued twice");
    item->queued = true;
    PDEVICE_OBJECT device = item->device;
    ReferenceDevice(device);  // the device outlives its queued work
    Spawn([item, routine, context, device] {
        // Cleared before the routine runs, so the routine may queue the same item again.
        item->queued = false;
        routine(device, context);  // the routine may free the item
        DereferenceDevice(device);
    });
}

ULONG SimLiveIrps(void) { return g_liveIrps.load(); }
ULONG SimLiveDevices(void) { return g_liveDevices.load(); }
ULONG SimLiveWorkItems(void) { return g_liveWorkItems.load(); }

// ---- device interfaces and properties -----------------------------------------------------------

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID *guid, PUNICODE_STRING reference,
                                   PUNICODE_STRING link)
{
    // Interfaces belong to bus devices only. An FDO passed here is refused.
    if (!pdo->SimNode || pdo != pdo->SimNode->pdo) return STATUS_INVALID_DEVICE_REQUEST;
    // Only an empty reference string is accepted.
    if (reference && reference->Length) return STATUS_NOT_SUPPORTED;
    if (InjectFailure()) return STATUS_INSUFFICIENT_RESOURCES;
    std::wstring name;
    {
        std::lock_guard<std::mutex> guard(g_interfaceLock);
        // Registering the same class on the same node again returns the existing name and adds no
        // entry.
        for (auto &entry : g_interfaces)
            if (entry.node == pdo->SimNode && !memcmp(&entry.guid, guid, sizeof(GUID))) name = entry.name;
        if (name.empty()) {
            // A new entry starts disabled. IoSetDeviceInterfaceState must enable it before tests
            // can find or open it.
            name = L"\\??\\SIM#VORLIK#" + std::to_wstring(++g_interfaceSerial) + L"#{interface}";
            g_interfaces.push_back(InterfaceEntry{pdo->SimNode, *guid, name, false});
        }
    }
    // Includes the terminating NUL, so the buffer can be used as a C string.
    size_t bytes = (name.size() + 1) * sizeof(WCHAR);
    auto *buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, 0x4C6D6953 /* SimL */));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, name.c_str(), bytes);
    link->Buffer = buffer;
    // Length excludes the NUL while MaximumLength includes it. Example: a 20-character name gives
    // 40 and 42 bytes.
    link->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    link->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

static NTSTATUS g_failInterfaceEnable = STATUS_SUCCESS;

void SimFailInterfaceEnable(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(g_interfaceLock);
    g_failInterfaceEnable = status;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link, BOOLEAN enable)
{
    if (!link->Buffer) return STATUS_INVALID_PARAMETER;
    std::wstring name(link->Buffer, link->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> guard(g_interfaceLock);
    // The injected status applies only to enabling and is used once. Disabling is never failed by
    // it.
    if (enable && !NT_SUCCESS(g_failInterfaceEnable)) {
        NTSTATUS status = g_failInterfaceEnable;
        g_failInterfaceEnable = STATUS_SUCCESS;
        return status;
    }
    for (auto &entry : g_interfaces) {
        if (entry.name == name) {
            entry.enabled = enable != 0;
            return STATUS_SUCCESS;
        }
    }
    return static_cast<NTSTATUS>(0xC0000034L); /* object name not found */
}

BOOLEAN SimGetInterface(const GUID *guid, ULONG index, WCHAR *path, ULONG pathChars)
{
    std::lock_guard<std::mutex> guard(g_interfaceLock);
    for (auto &entry : g_interfaces) {
        if (!entry.enabled || memcmp(&entry.guid, guid, sizeof(GUID))) continue;
        // The index counts only enabled interfaces of the class. Example: index 1 skips the first
        // such entry and returns the second.
        if (index-- != 0) continue;
        // A path that does not fit ends the search with false, just as an index past the end does.
        if (entry.name.size() + 1 > pathChars) return FALSE;
        memcpy(path, entry.name.c_str(), (entry.name.size() + 1) * sizeof(WCHAR));
        return TRUE;
    }
    return FALSE;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                             PULONG result)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("IoGetDeviceProperty above PASSIVE_LEVEL");
    SimDeviceNode *node = device->SimNode;
    if (!node || device != node->pdo) return STATUS_INVALID_DEVICE_REQUEST;
    if (property != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER;
    ULONG bytes = static_cast<ULONG>(node->hardwareIds.size() * sizeof(WCHAR));
    // With shortFromQuery 2, the first query after SimNodeShortenHardwareIds gets the full list
    // and every later one gets shortBytes.
    if (++node->propertyQueries >= node->shortFromQuery && node->shortFromQuery != 0) bytes = node->shortBytes;
    *result = bytes;
    // The required size goes to *result even on failure, so a caller can query the size first and
    // then retry with a buffer large enough.
    if (length < bytes) return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, node->hardwareIds.data(), bytes);
    return STATUS_SUCCESS;
}

// ---- power manager ------------------------------------------------------------------------------

namespace {
std::atomic<LONG> g_powerIrpsStarted{0};
}

void PoStartNextPowerIrp(PIRP irp)
{
    // Counts each call, which is made on power IRPs only.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER) Fatal("PoStartNextPowerIrp on a non-power IRP");
    g_powerIrpsStarted++;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state)
{
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    if (type == DevicePowerState && device->SimNode) {
        previous.DeviceState = device->SimNode->fdoPowerState;
        // A call for the PDO itself reads the state but does not record it.
        if (device != device->SimNode->pdo) device->SimNode->fdoPowerState = state.DeviceState;
    }
    return previous;
}

struct PowerRequestOwner : SimIrpOwner {
    PDEVICE_OBJECT target;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    UCHAR minor;
    POWER_STATE state;
    void Completed(PIRP irp) override
    {
        IO_STATUS_BLOCK status = irp->IoStatus;
        // The callback gets a copy of the status, since the IRP is freed right after it.
        if (completion) completion(target, minor, state, context, &status);
        IoFreeIrp(irp);
        delete this;
    }
};

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE completion,
                           PVOID context, PIRP *result)
{
    // Only these two minors may be requested. Any other minor is refused before an IRP is
    // allocated.
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = TopOf(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    auto *owner = new PowerRequestOwner();
    owner->target = device;
    owner->completion = completion;
    owner->context = context;
    owner->minor = minor;
    owner->state = state;
    irp->SimOwner = owner;
    // The status the power manager sends every IRP with. A driver that passes it down untouched
    // sees the bus answer.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = state;
    // The caller gets the pointer before the IRP is sent, so that completion can already have run
    // by the time this function returns.
    if (result) *result = irp;
    // The power manager sends it from its own thread.
    Spawn([top, irp] { IoCallDriver(top, irp); });
    // STATUS_PENDING is returned on every path that gets this far. Only the completion callback
    // learns the outcome.
    return STATUS_PENDING;
}

// ---- the bus driver under the function device ---------------------------------------------------

static DRIVER_OBJECT g_busDriver;

static NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    SimDeviceNode *node = device->SimNode;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto custom = node->handlers.find(stack->MajorFunction);
    // A plugged-in handler takes every IRP of its major function and must complete it itself.
    if (custom != node->handlers.end()) return custom->second.handler(node, irp, custom->second.context);

    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP: {
        auto result = node->pnpResults.find(stack->MinorFunction);
        switch (stack->MinorFunction) {
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = TRUE;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Every sleeping state from S1 up to the last system state maps to D3. The device
            // keeps power only in S0.
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_START_DEVICE: case IRP_MN_QUERY_STOP_DEVICE: case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE: case IRP_MN_QUERY_REMOVE_DEVICE: case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: case IRP_MN_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            break;
        default:
            break;  // not handled: the status passes through
        }
        // An override applies after the built-in answer, so a test can fail a start or a removal
        // query.
        if (result != node->pnpResults.end()) status = result->second;
        break;
    }
    case IRP_MJ_POWER:
        // The bus side of a power IRP: it lets the next one start and succeeds every power IRP.
        PoStartNextPowerIrp(irp);
        status = STATUS_SUCCESS;
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        // WMI requests are completed with whatever status they came with.
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

SimDeviceNode *SimCreateNode(const WCHAR *hardwareIds)
{
    // Sets the shared bus driver's table on every call. Repeating it is harmless, since the values
    // are the same each time.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) g_busDriver.MajorFunction[i] = BusDispatch;
    auto *node = new SimDeviceNode();
    const WCHAR *p = hardwareIds;
    while (*p) p += wcslen(p) + 1;
    // Example: L"A\0B\0\0" stops at index 4, and five characters are kept, both terminators
    // included.
    node->hardwareIds.assign(hardwareIds, p + 1);
    auto *pdo = static_cast<PDEVICE_OBJECT>(InternalAlloc(sizeof(DEVICE_OBJECT)));
    pdo->DriverObject = &g_busDriver;
    pdo->StackSize = 1;
    pdo->SimNode = node;
    pdo->DeviceType = FILE_DEVICE_UNKNOWN;
    node->pdo = pdo;
    return node;
}

void SimNodeShortenHardwareIds(SimDeviceNode *node, ULONG fromQuery, ULONG bytes)
{
    node->propertyQueries = 0;
    node->shortFromQuery = fromQuery;
    node->shortBytes = bytes < node->hardwareIds.size() * sizeof(WCHAR) ? bytes : 0;
}

void SimDeleteNode(SimDeviceNode *node)
{
    if (node->pdo->AttachedDevice) Fault("bus device deleted with a device still attached");
    {
        std::lock_guard<std::mutex> guard(g_interfaceLock);
        // Interfaces of the node are forgotten, so SimGetInterface no longer finds them and
        // SimCreateFileBelow can no longer open them.
        for (size_t i = 0; i < g_interfaces.size();)
            if (g_interfaces[i].node == node) g_interfaces.erase(g_interfaces.begin() + static_cast<long>(i));
            else ++i;
    }
    InternalFree(node->pdo);
    delete node;
}

PDEVICE_OBJECT SimNodePdo(SimDeviceNode *node) { return node->pdo; }
// Returns null when nothing is attached, as after removal, instead of the PDO.
PDEVICE_OBJECT SimNodeTop(SimDeviceNode *node) { return node->pdo->AttachedDevice ? TopOf(node->pdo) : nullptr; }
void SimNodeSetPnpResult(SimDeviceNode *node, UCHAR minor, NTSTATUS status) { node->pnpResults[minor] = status; }
void SimNodeSetHandler(SimDeviceNode *node, UCHAR major, SimPdoHandler handler, void *context)
{
    // A null handler takes the major back to BusDispatch's built-in handling.
    if (handler) node->handlers[major] = SimDeviceNode::Handler{handler, context};
    else node->handlers.erase(major);
}
DEVICE_POWER_STATE SimNodeFdoPowerState(SimDeviceNode *node) { return node->fdoPowerState; }

PDRIVER_OBJECT SimLoadDriver(DRIVER_INITIALIZE *entry)
{
    auto *driver = static_cast<PDRIVER_OBJECT>(InternalAlloc(sizeof(DRIVER_OBJECT)));
    // The extension lives inside the driver object, so AddDevice and other fields set by
    // DriverEntry need no separate allocation.
    driver->DriverExtension = &driver->ExtensionStorage;
    driver->DriverExtension->DriverObject = driver;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VORLIKx64");
    // If DriverEntry fails, the object is freed without calling DriverUnload, and null tells the
    // test that loading failed.
    NTSTATUS status = entry(driver, &path);
    if (!NT_SUCCESS(status)) {
        InternalFree(driver);
        return nullptr;
    }
    return driver;
}

void SimUnloadDriver(PDRIVER_OBJECT driver)
{
    if (driver->DriverUnload) driver->DriverUnload(driver);
    InternalFree(driver);
}

NTSTATUS SimAddDevice(SimDeviceNode *node, PDRIVER_OBJECT driver)
{
    // Calls AddDevice on the test's thread. The driver must have set the routine in DriverEntry.
    NTSTATUS status = driver->DriverExtension->AddDevice(driver, node->pdo);
    PDEVICE_OBJECT top = SimNodeTop(node);
    // After a successful AddDevice the top device must be ready for I/O. After a failed one
    // nothing may stay attached.
    if (NT_SUCCESS(status) && top && (top->Flags & DO_DEVICE_INITIALIZING))
        Fault("AddDevice left DO_DEVICE_INITIALIZING set");
    if (!NT_SUCCESS(status) && top) Fault("AddDevice failed but left a device attached");
    return status;
}

// ---- requests -----------------------------------------------------------------------------------

void SimRequest::Completed(PIRP completed)
{
    // NT_ERROR is false for warning statuses, so a warning such as a partial transfer still copies
    // the bytes it reports.
    if (copyBack && !NT_ERROR(completed->IoStatus.Status) && userOut) {
        ULONG_PTR n = completed->IoStatus.Information;
        if (n > userOutLength) Fault("driver returned %llu bytes into a %lu-byte buffer", (unsigned long long)n, (unsigned long)userOutLength);
        // Copies at most the caller's buffer size, even when the driver reported more.
        memcpy(userOut, completed->AssociatedIrp.SystemBuffer, n < userOutLength ? n : userOutLength);
    }
    if (completed->AssociatedIrp.SystemBuffer) InternalFree(completed->AssociatedIrp.SystemBuffer);
    if (completed->MdlAddress) IoFreeMdl(completed->MdlAddress);
    // Runs before the request is marked done, so a waiter sees its effects once SimRequestWait
    // returns.
    if (onComplete) onComplete(completed);
    SimHandle *owner = handle;
    bool closeNow = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        status = completed->IoStatus.Status;
        information = completed->IoStatus.Information;
        irp = nullptr;
        if (owner) {
            auto &list = owner->outstanding;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i] == this) {
                    list.erase(list.begin() + static_cast<long>(i));
                    break;
                }
            // The close is due when the handle is cleaned up, no close has been sent and this was
            // its last request. It is decided under the same lock as SimCloseHandle.
            closeNow = owner->cleanedUp && !owner->closeSent && list.empty();
            if (closeNow) owner->closeSent = true;
        }
    }
    {
        // Frees the IRP only while no SimRequestCancel holds the guard, so a cancel in progress
        // never sees freed memory.
        std::lock_guard<std::recursive_mutex> guard(cancelGuard);
        IoFreeIrp(completed);
    }
    SimRequestCallback cb = callback;
    void *cbContext = context;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // done is set after the IRP is freed, so a test that finds the request done can already
        // check the live IRP count.
        done = true;
    }
    g_changed.notify_all();
    // Runs on the completing thread, which may be a driver thread, a work item or the cancelling
    // thread.
    if (cb) cb(this, cbContext);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // From here the completion no longer touches the request, so SimRequestFree may delete it.
        finished = true;
    }
    g_changed.notify_all();
    // The last request of a cleaned-up handle lets the close go, from a system thread.
    if (closeNow) Spawn([owner] { SendClose(owner); });
}

BOOLEAN SimRequestWait(SimRequest *request, ULONG realMilliseconds)
{
    std::unique_lock<std::mutex> lock(g_lock);
    // Needs the dispatch routine to have returned too, so the caller also sees the dispatch status
    // and the checks in Dispatch.
    return g_changed.wait_for(lock, std::chrono::milliseconds(realMilliseconds),
                              [request] { return request->done && request->dispatched; });
}

BOOLEAN SimRequestDone(SimRequest *request)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return request->done && request->dispatched;
}

NTSTATUS SimRequestStatus(SimRequest *request) { return request->status; }
ULONG_PTR SimRequestInformation(SimRequest *request) { return request->information; }
NTSTATUS SimRequestDispatchStatus(SimRequest *request) { return request->dispatchStatus; }

BOOLEAN SimRequestCancel(SimRequest *request)
{
    std::lock_guard<std::recursive_mutex> cancelling(request->cancelGuard);
    PIRP irp;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        irp = request->done ? nullptr : request->irp;
    }
    return irp ? IoCancelIrp(irp) : FALSE;
}

void SimRequestFree(SimRequest *request)
{
    std::unique_lock<std::mutex> lock(g_lock);
    // Waits without a time limit. The request must be completed, or this call blocks.
    g_changed.wait(lock, [request] { return request->finished && request->dispatched; });
    lock.unlock();
    delete request;
}

// Builds an IRP for the top of the stack with the first stack location filled by setup.
static SimRequest *NewRequest(PDEVICE_OBJECT top, SimHandle *handle, const std::function<void(PIRP, PIO_STACK_LOCATION)> &setup)
{
    // Unlike IoAllocateIrp, this does not call InjectFailure. The simulated I/O manager's own
    // requests are always built.
    auto *request = new SimRequest();
    PIRP irp = static_cast<PIRP>(InternalAlloc(sizeof(IRP)));
    irp->StackCount = top->StackSize;
    irp->SimStack = static_cast<IO_STACK_LOCATION *>(InternalAlloc(sizeof(IO_STACK_LOCATION) * (top->StackSize + 1)));
    IoReuseIrp(irp, STATUS_SUCCESS);
    g_liveIrps++;
    irp->SimOwner = request;
    // The issuing thread is recorded so that SimCancelIo and SimCancelThreadIo can find its
    // requests.
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->RequestorMode = UserMode;
    // The first driver's location, which IoCallDriver makes current when it sends the IRP to the
    // top.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (handle) {
        stack->FileObject = handle->file;
        irp->Tail.Overlay.OriginalFileObject = handle->file;
    }
    setup(irp, stack);
    request->irp = irp;
    request->handle = handle;
    return request;
}

static void Dispatch(SimRequest *request, PDEVICE_OBJECT top)
{
    PIRP irp = request->irp;
    if (request->handle) {
        std::lock_guard<std::mutex> guard(g_lock);
        // Listed before the call, because the driver may complete the IRP inside dispatch.
        // Completed then looks for the request in this list.
        if (!request->listed) request->handle->outstanding.push_back(request);
        request->listed = true;
    }
    // Runs on the caller's thread. SimPnpBegin and SimSetSystemPower call this from a spawned
    // system thread instead.
    NTSTATUS status = IoCallDriver(top, irp);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        request->dispatchStatus = status;
        request->dispatched = true;
        // A request completed at once must say so; one still in flight must have been pended.
        if (status != STATUS_PENDING && !request->done)
            Fault("dispatch returned %08lx for a request it did not complete", (unsigned long)status);
        else if (status != STATUS_PENDING && request->status != status)
            Fault("dispatch returned %08lx but completed with %08lx", (unsigned long)status, (unsigned long)request->status);
    }
    g_changed.notify_all();
}

SimRequest *SimPnpBegin(SimDeviceNode *node, UCHAR minor)
{
    PDEVICE_OBJECT top = TopOf(node->pdo);
    // A fresh block for each PnP request, with Size and Version set as a driver expects for a
    // capabilities query.
    auto *caps = new DEVICE_CAPABILITIES();
    caps->Size = sizeof(DEVICE_CAPABILITIES);
    caps->Version = 1;
    // The node is captured so that a start IRP gets the node's resources as they are when the
    // request is built.
    SimRequest *request = NewRequest(top, nullptr, [minor, caps, node](PIRP irp, PIO_STACK_LOCATION stack) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what the PnP manager starts every IRP with
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        if (minor == IRP_MN_QUERY_CAPABILITIES) stack->Parameters.DeviceCapabilities.Capabilities = caps;
        if (minor == IRP_MN_START_DEVICE) {
            auto list = [](std::vector<unsigned char> &v) {
                return v.empty() ? nullptr : reinterpret_cast<PCM_RESOURCE_LIST>(v.data());
            };
            // Points into the node's own buffers, which stay valid until SimNodeSetResources is
            // called again. Without resources the pointers are null.
            stack->Parameters.StartDevice.AllocatedResources = list(node->rawResources);
            stack->Parameters.StartDevice.AllocatedResourcesTranslated = list(node->translatedResources);
        }
    });
    request->context = caps;
    Spawn([request, top] { Dispatch(request, top); });
    return request;
}

void SimNodeSetResources(SimDeviceNode *node, const CM_RESOURCE_LIST *raw, ULONG rawBytes,
                         const CM_RESOURCE_LIST *translated, ULONG translatedBytes)
{
    auto copy = [](std::vector<unsigned char> &v, const CM_RESOURCE_LIST *list, ULONG bytes) {
        auto *p = reinterpret_cast<const unsigned char *>(list);
        // A null list empties the copy, so later start IRPs carry no resources.
        if (list) v.assign(p, p + bytes);
        else v.clear();
    };
    copy(node->rawResources, raw, rawBytes);
    copy(node->translatedResources, translated, translatedBytes);
}

NTSTATUS SimPnp(SimDeviceNode *node, UCHAR minor, PDEVICE_CAPABILITIES caps)
{
    SimRequest *request = SimPnpBegin(node, minor);
    // The limit is real time, not virtual. A driver that waits on the virtual clock for this IRP
    // never completes it.
    if (!SimRequestWait(request, 20000)) Fatal("PnP IRP %u did not complete within 20 s", minor);
    NTSTATUS status = request->status;
    auto *answer = static_cast<PDEVICE_CAPABILITIES>(request->context);
    if (caps) *caps = *answer;
    SimRequestFree(request);
    delete answer;
    // Lets the work the driver started while handling the IRP settle before the test checks the
    // results.
    SimRunUntilIdle();
    return status;
}

NTSTATUS SimSetSystemPower(SimDeviceNode *node, SYSTEM_POWER_STATE state)
{
    PDEVICE_OBJECT top = TopOf(node->pdo);
    SimRequest *request = NewRequest(top, nullptr, [state](PIRP irp, PIO_STACK_LOCATION stack) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = IRP_MN_SET_POWER;
        stack->Parameters.Power.Type = SystemPowerState;
        stack->Parameters.Power.State.SystemState = state;
    });
    Spawn([request, top] { Dispatch(request, top); });
    if (!SimRequestWait(request, 20000)) Fatal("system power IRP did not complete within 20 s");
    NTSTATUS status = request->status;
    SimRequestFree(request);
    SimRunUntilIdle();
    return status;
}

// ---- user side ----------------------------------------------------------------------------------

static NTSTATUS Synchronous(SimRequest *request, PDEVICE_OBJECT top, ULONG_PTR *information)
{
    // Dispatched on the caller's thread, then waited for, since the driver may pend the IRP and
    // complete it from another thread.
    Dispatch(request, top);
    if (!SimRequestWait(request, 20000)) Fatal("synchronous request did not complete within 20 s");
    NTSTATUS status = request->status;
    if (information) *information = request->information;
    SimRequestFree(request);
    return status;
}

NTSTATUS SimCreateFile(const WCHAR *path, SimHandle **result) { return SimCreateFileBelow(path, nullptr, result); }

NTSTATUS SimCreateFileBelow(const WCHAR *path, const WCHAR *below, SimHandle **result)
{
    SimDeviceNode *node = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_interfaceLock);
        // The loop has no break, so if two enabled entries had the same name, the last one listed
        // would win.
        for (auto &entry : g_interfaces)
            if (entry.enabled && entry.name == path) node = entry.node;
    }
    *result = nullptr;
    // Only an enabled interface of a device with a stack above its PDO can be opened. Otherwise
    // the status is the one for a name not found.
    if (!node || !node->pdo->AttachedDevice) return static_cast<NTSTATUS>(0xC0000034L);
    PDEVICE_OBJECT top = TopOf(node->pdo);
    {
        // An exclusive device admits one file object: the I/O manager refuses the next open
        // itself, before any driver sees it, until the first one is closed.
        std::lock_guard<std::mutex> guard(g_lock);
        if (top->Exclusive)
            for (SimHandle *open : g_handles)
                if (open->target == top) return STATUS_ACCESS_DENIED;
    }
    auto *handle = new SimHandle();
    handle->file = static_cast<PFILE_OBJECT>(InternalAlloc(sizeof(FILE_OBJECT)));
    handle->file->DeviceObject = top;
    if (below) {
        handle->fileName = below;
        handle->file->FileName.Buffer = const_cast<WCHAR *>(handle->fileName.c_str());
        handle->file->FileName.Length = static_cast<USHORT>(handle->fileName.size() * sizeof(WCHAR));
        handle->file->FileName.MaximumLength = handle->file->FileName.Length;
    }
    handle->target = top;
    SimRequest *request = NewRequest(top, handle, [](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CREATE; });
    // Not outstanding, so a failed create needs no close and leaves nothing in the handle's list.
    request->handle = nullptr;  // the create is not an outstanding request of the handle
    // The driver's create answer decides the open. On failure the file object and handle are freed
    // without CLEANUP or CLOSE.
    NTSTATUS status = Synchronous(request, top, nullptr);
    if (!NT_SUCCESS(status)) {
        InternalFree(handle->file);
        delete handle;
        return status;
    }
    // The handle holds a reference on the top device until SendClose.
    ReferenceDevice(top);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Listed among the open handles, which the exclusive check and SimCancelThreadIo go
        // through.
        g_handles.push_back(handle);
    }
    *result = handle;
    return status;
}

namespace {
void SendClose(SimHandle *handle)
{
    PDEVICE_OBJECT top = handle->target;
    SimRequest *request = NewRequest(top, handle, [](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CLOSE; });
    request->handle = nullptr;
    // CLOSE comes after CLEANUP and after every request of the handle, on whichever thread found
    // the list empty.
    Synchronous(request, top, nullptr);
    // Drops the reference taken when the create succeeded, which may free a device already
    // deleted.
    DereferenceDevice(top);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Removed from the open handles, so an exclusive device accepts a new open from here on.
        for (size_t i = 0; i < g_handles.size(); ++i)
            if (g_handles[i] == handle) {
                g_handles.erase(g_handles.begin() + static_cast<long>(i));
                break;
            }
    }
    InternalFree(handle->file);
    delete handle;
}
}  // namespace

void SimCloseHandle(SimHandle *handle)
{
    PDEVICE_OBJECT top = handle->target;
    SimRequest *request = NewRequest(top, handle, [](PIRP, PIO_STACK_LOCATION stack) { stack->MajorFunction = IRP_MJ_CLEANUP; });
    request->handle = nullptr;
    // CLEANUP is sent even when requests are still outstanding. The driver is expected to complete
    // them in answer.
    Synchronous(request, top, nullptr);
    bool closeNow;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        handle->cleanedUp = true;
        // When requests are still outstanding, the last one to complete sends the close from a
        // system thread.
        closeNow = handle->outstanding.empty() && !handle->closeSent;
        if (closeNow) handle->closeSent = true;
    }
    if (closeNow) SendClose(handle);
}

static SimRequest *IoctlBuild(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                              ULONG outLength, SimRequestCallback callback, void *context, bool cancelled)
{
    // The transfer method is in the low two bits of the control code.
    ULONG method = code & 3;
    SimRequest *request = NewRequest(handle->target, handle, [&](PIRP irp, PIO_STACK_LOCATION stack) {
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        irp->UserBuffer = out;
        // One system buffer for both directions, as large as the larger length. Example: 8 bytes
        // in and 64 out gives a 64-byte buffer with the input in its first 8 bytes.
        if (method == METHOD_BUFFERED) {
            ULONG size = inLength > outLength ? inLength : outLength;
            if (size) {
                irp->AssociatedIrp.SystemBuffer = InternalAlloc(size);
                if (in && inLength) memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
            }
        } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
            // Direct methods still buffer the input. The output is reached through an MDL over the
            // caller's buffer, so nothing is copied back.
            if (inLength) {
                irp->AssociatedIrp.SystemBuffer = InternalAlloc(inLength);
                if (in) memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
            }
            // With no output buffer or a zero length, the IRP carries no MDL.
            if (outLength && out) irp->MdlAddress = NewUserMdl(out, outLength);
        } else {
            // METHOD_NEITHER passes the caller's pointers as they are: the input in
            // Type3InputBuffer and the output in UserBuffer.
            stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(in);
        }
    });
    request->copyBack = method == METHOD_BUFFERED;
    request->userOut = out;
    request->userOutLength = outLength;
    request->callback = callback;
    request->context = context;
    // Set before dispatch with no cancel routine, so the driver finds Cancel set when it first
    // sees the IRP.
    if (cancelled) request->irp->Cancel = TRUE;
    return request;
}

static SimRequest *IoctlBegin(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                              ULONG outLength, SimRequestCallback callback, void *context, bool cancelled)
{
    SimRequest *request = IoctlBuild(handle, code, in, inLength, out, outLength, callback, context, cancelled);
    Dispatch(request, handle->target);
    return request;
}

SimRequest *SimIoctlPrepare(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                            ULONG outLength)
{
    // Built without a callback, so only SimRequestWait or SimRequestDone report its completion.
    SimRequest *request = IoctlBuild(handle, code, in, inLength, out, outLength, nullptr, nullptr, false);
    std::lock_guard<std::mutex> guard(g_lock);
    // Listed now, so a SimCloseHandle sent before SimRequestSend still holds CLOSE back for this
    // request.
    handle->outstanding.push_back(request);
    request->listed = true;
    return request;
}

// Dispatched on the caller's thread. Dispatch does not list the request a second time.
void SimRequestSend(SimRequest *request) { Dispatch(request, request->handle->target); }

SimRequest *SimIoctlBegin(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                          SimRequestCallback callback, void *context)
{
    return IoctlBegin(handle, code, in, inLength, out, outLength, callback, context, false);
}

SimRequest *SimIoctlBeginCancelled(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                                   ULONG outLength)
{
    return IoctlBegin(handle, code, in, inLength, out, outLength, nullptr, nullptr, true);
}

NTSTATUS SimIoctl(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                  ULONG_PTR *information)
{
    SimRequest *request = SimIoctlBegin(handle, code, in, inLength, out, outLength, nullptr, nullptr);
    if (!SimRequestWait(request, 20000)) Fatal("control request %08lx did not complete within 20 s", (unsigned long)code);
    NTSTATUS status = request->status;
    if (information) *information = request->information;
    SimRequestFree(request);
    return status;
}

static NTSTATUS ReadWrite(SimHandle *handle, UCHAR major, void *buffer, ULONG length, ULONG_PTR *information)
{
    SimRequest *request = NewRequest(handle->target, handle, [&](PIRP irp, PIO_STACK_LOCATION stack) {
        stack->MajorFunction = major;
        stack->Parameters.Read.Length = length;
        irp->UserBuffer = buffer;
        // Read and write always pass the caller's buffer through an MDL. A zero length gives no
        // MDL.
        if (length) irp->MdlAddress = NewUserMdl(buffer, length);
    });
    Dispatch(request, handle->target);
    if (!SimRequestWait(request, 20000)) Fatal("read/write did not complete within 20 s");
    NTSTATUS status = request->status;
    if (information) *information = request->information;
    SimRequestFree(request);
    return status;
}

NTSTATUS SimRead(SimHandle *handle, void *buffer, ULONG length, ULONG_PTR *information)
{
    return ReadWrite(handle, IRP_MJ_READ, buffer, length, information);
}

NTSTATUS SimWrite(SimHandle *handle, const void *buffer, ULONG length, ULONG_PTR *information)
{
    return ReadWrite(handle, IRP_MJ_WRITE, const_cast<void *>(buffer), length, information);
}

void SimCancelThreadIo(void)
{
    PETHREAD self = PsGetCurrentThread();
    std::vector<SimRequest *> requests;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (SimHandle *handle : g_handles)
            for (SimRequest *request : handle->outstanding)
                if (request->irp && request->irp->Tail.Overlay.Thread == self) requests.push_back(request);
    }
    // Cancelled outside g_lock, because a cancel routine may complete the IRP, and Completed takes
    // g_lock.
    for (SimRequest *request : requests) SimRequestCancel(request);
}

void SimCancelIo(SimHandle *handle)
{
    PETHREAD self = PsGetCurrentThread();
    std::vector<SimRequest *> requests;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (SimRequest *request : handle->outstanding)
            if (request->irp && request->irp->Tail.Overlay.Thread == self) requests.push_back(request);
    }
    for (SimRequest *request : requests) SimRequestCancel(request);
}

// ---- driver-built requests ------------------------------------------------------------------

namespace {
struct BuiltRequestOwner : SimIrpOwner {
    PKEVENT event;
    PIO_STATUS_BLOCK status;
    void Completed(PIRP irp) override
    {
        *status = irp->IoStatus;
        // The event pointer is saved first, because the owner deletes itself before the event is
        // set.
        PKEVENT done = event;
        IoFreeIrp(irp);
        delete this;
        // Set last, so a waiter that wakes finds the status written and the IRP freed.
        if (done) KeSetEvent(done, IO_NO_INCREMENT, FALSE);
    }
};
}  // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out,
                                   ULONG outLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK status)
{
    // Buffers are supported only for METHOD_NEITHER, where they pass through as the raw pointers
    // set below.
    if ((code & 3) != METHOD_NEITHER && (in || out)) Fatal("IoBuildDeviceIoControlRequest: only buffer-less requests are simulated");
    // Sized for the stack above the given device and counted by failure injection, so building can
    // return null.
    PIRP irp = IoAllocateIrp(TopOf(device)->StackSize, FALSE);
    if (!irp) return nullptr;
    auto *owner = new BuiltRequestOwner();
    owner->event = event;
    owner->status = status;
    irp->SimOwner = owner;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    // The input pointer goes in as given, since METHOD_NEITHER is the only method accepted with
    // buffers.
    stack->Parameters.DeviceIoControl.Type3InputBuffer = in;
    irp->UserBuffer = out;
    // The IRP is only built here. The driver sends it with IoCallDriver, and the owner frees it on
    // completion.
    return irp;
}
