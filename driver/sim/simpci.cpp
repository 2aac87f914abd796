// Simulated kernel, PCI side: I/O space mapping onto register callbacks, interrupt objects
// raised by the simulated card, a DMA adapter whose bus addresses lie above 4 GiB (so a lost
// high word cannot go unseen) and disappear when a list or buffer is returned, fast mutexes.
#include "siminternal.h"
#include "simpcicontrol.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

using namespace sim;

// ---- I/O space ----------------------------------------------------------------------------------

namespace {
// One registered range of device memory: its length caps how much a mapping may cover, and its
// callbacks and context are handed to SimMapRegisters for each mapping.
struct IoSpace {
    ULONG length;
    SimRegisterRead read;
    SimRegisterWrite write;
    void *context;
};
std::mutex g_ioLock;
// Keyed by physical base, and MmMapIoSpace looks up the exact base, so a mapping must start at a
// registered base and not inside a range.
std::map<ULONGLONG, IoSpace> g_ioSpaces;
std::map<void *, ULONGLONG> g_ioMappings;  // virtual base -> physical base
}  // namespace

// Registering the same physical base again replaces the entry that later MmMapIoSpace calls will
// find.
void SimRegisterIoSpace(ULONGLONG physical, ULONG length, SimRegisterRead read, SimRegisterWrite write, void *context)
{
    std::lock_guard<std::mutex> guard(g_ioLock);
    g_ioSpaces[physical] = IoSpace{length, read, write, context};
}

// Existing mappings in g_ioMappings are left alone, so they stay counted by SimLiveIoMappings
// until each is unmapped.
void SimUnregisterIoSpace(ULONGLONG physical)
{
    std::lock_guard<std::mutex> guard(g_ioLock);
    g_ioSpaces.erase(physical);
}

// A nonzero count after teardown means some mapping was never passed to MmUnmapIoSpace.
ULONG SimLiveIoMappings(void)
{
    std::lock_guard<std::mutex> guard(g_ioLock);
    return static_cast<ULONG>(g_ioMappings.size());
}

// Returns null on an injected failure, on an unknown base, or when more bytes are asked for than
// were registered. For example, with 0x1000 bytes registered at 0xF0000000, mapping 0x2000 bytes
// there faults and returns null.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE)
{
    if (InjectFailure()) return nullptr;
    std::lock_guard<std::mutex> guard(g_ioLock);
    auto it = g_ioSpaces.find(static_cast<ULONGLONG>(physical.QuadPart));
    if (it == g_ioSpaces.end() || bytes > it->second.length) {
        Fault("MmMapIoSpace of %llx (%zu bytes): no such device memory", (unsigned long long)physical.QuadPart,
              (size_t)bytes);
        return nullptr;
    }
    // Address space only: every access goes to the device's callbacks.
    void *base = InternalAlloc(bytes);
    // The register mapping covers only the bytes requested, not the whole registered length.
    SimMapRegisters(base, static_cast<ULONG>(bytes), it->second.read, it->second.write, it->second.context);
    // Recorded so that MmUnmapIoSpace can tell a live mapping from a stray or repeated one.
    g_ioMappings[base] = it->first;
    return base;
}

// The entry is erased under the lock before registers are torn down, so an unknown or repeated
// unmap is fatal before the register mapping or its memory is touched.
void MmUnmapIoSpace(PVOID base, SIZE_T)
{
    {
        std::lock_guard<std::mutex> guard(g_ioLock);
        if (!g_ioMappings.erase(base)) Fatal("MmUnmapIoSpace of %p that is not mapped", base);
    }
    SimUnmapRegisters(base);
    InternalFree(base);
}

// ---- interrupts -----------------------------------------------------------------------------------

struct _KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    PVOID context;
    // Used as the lock when the caller passes no SpinLock; it lives inside the object, which the
    // shared_ptr keeps alive while a service routine runs.
    KSPIN_LOCK ownLock;
    PKSPIN_LOCK lock;
    // Synchronize IRQL; IoConnectInterruptEx always sets it above DISPATCH_LEVEL.
    KIRQL irql;
    ULONG vector;
};

namespace {
std::mutex g_interruptLock;
// One interrupt per vector; the shared_ptr lets a raised interrupt finish even if it is
// disconnected meanwhile.
std::map<ULONG, std::shared_ptr<_KINTERRUPT>> g_interrupts;
// Number of DPCs queued or running, kept by SimDpcQueued and SimDpcFinished.
std::atomic<int> g_dpcsRunning{0};
}  // namespace

NTSTATUS IoConnectInterruptEx(PIO_CONNECT_INTERRUPT_PARAMETERS p)
{
    // Only the fully specified form of connection is accepted.
    if (p->Version != CONNECT_FULLY_SPECIFIED) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("IoConnectInterruptEx above PASSIVE_LEVEL");
    if (InjectFailure()) return STATUS_INSUFFICIENT_RESOURCES;
    const auto &f = p->FullySpecified;
    auto interrupt = std::make_shared<_KINTERRUPT>();
    interrupt->routine = f.ServiceRoutine;
    interrupt->context = f.ServiceContext;
    interrupt->ownLock = 0;
    interrupt->lock = f.SpinLock ? f.SpinLock : &interrupt->ownLock;
    // A SynchronizeIrql of PASSIVE_LEVEL or DISPATCH_LEVEL becomes DISPATCH_LEVEL + 1; any value
    // above DISPATCH_LEVEL is kept.
    interrupt->irql = f.SynchronizeIrql > DISPATCH_LEVEL ? f.SynchronizeIrql : DISPATCH_LEVEL + 1;
    interrupt->vector = f.Vector;
    std::lock_guard<std::mutex> guard(g_interruptLock);
    // On a refused duplicate the new object is freed as the shared_ptr leaves scope and
    // InterruptObject is not written. With ShareVector set, the new entry replaces the old one, so
    // only the newest routine is raised on that vector.
    if (g_interrupts.count(f.Vector) && !f.ShareVector) return STATUS_INVALID_PARAMETER;
    g_interrupts[f.Vector] = interrupt;
    *f.InterruptObject = interrupt.get();
    return STATUS_SUCCESS;
}

// The map is keyed by vector, so the object is found by a linear search; an object that is not
// connected is fatal.
void IoDisconnectInterruptEx(PIO_DISCONNECT_INTERRUPT_PARAMETERS p)
{
    std::lock_guard<std::mutex> guard(g_interruptLock);
    for (auto it = g_interrupts.begin(); it != g_interrupts.end(); ++it)
        if (it->second.get() == p->ConnectionContext.InterruptObject) {
            g_interrupts.erase(it);
            return;
        }
    Fatal("IoDisconnectInterruptEx of an interrupt that is not connected");
}

ULONG SimLiveInterrupts(void)
{
    std::lock_guard<std::mutex> guard(g_interruptLock);
    return static_cast<ULONG>(g_interrupts.size());
}

// Raises to the interrupt's IRQL before taking its lock, the same IRQL and lock a raised interrupt
// uses, so code holding this lock excludes the service routine.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt)
{
    KIRQL old;
    KeRaiseIrql(interrupt->irql, &old);
    KeAcquireSpinLockAtDpcLevel(interrupt->lock);
    return old;
}

// Reverses KeAcquireInterruptSpinLock: drops the lock first, then restores the IRQL it returned.
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL old)
{
    KeReleaseSpinLockFromDpcLevel(interrupt->lock);
    KeLowerIrql(old);
}

// The interrupt is copied out under g_interruptLock and the lock is dropped before spawning, so
// the service routine never runs under it. FALSE means no interrupt is connected on the vector;
// TRUE means only that the routine was handed to Spawn at the interrupt's IRQL.
BOOLEAN SimRaiseInterrupt(ULONG vector)
{
    std::shared_ptr<_KINTERRUPT> interrupt;
    {
        std::lock_guard<std::mutex> guard(g_interruptLock);
        auto it = g_interrupts.find(vector);
        if (it == g_interrupts.end()) return FALSE;
        interrupt = it->second;
    }
    Spawn(
        [interrupt] {
            KeAcquireSpinLockAtDpcLevel(interrupt->lock);
            interrupt->routine(interrupt.get(), interrupt->context);
            KeReleaseSpinLockFromDpcLevel(interrupt->lock);
        },
        interrupt->irql);
    return TRUE;
}

// The simulated kernel runs each queued DPC on a thread of its own; flushing waits for those
// that are queued or running now.
extern "C" void SimDpcQueued(void) { g_dpcsRunning++; }
extern "C" void SimDpcFinished(void) { g_dpcsRunning--; }

void KeFlushQueuedDpcs(void)
{
    // Polls every millisecond until the counter is seen at zero, so DPCs queued during the wait
    // are waited for too.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("KeFlushQueuedDpcs above PASSIVE_LEVEL");
    while (g_dpcsRunning.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- DMA adapter ---------------------------------------------------------------------------------

namespace {
const ULONGLONG kPage = 4096;
// Bus pages start above 4 GiB; a gap page between allocations keeps lists non-contiguous.
const ULONGLONG kBusBase = 0x0000000D00000000ull;

std::mutex g_dmaLock;
std::map<ULONGLONG, uintptr_t> g_busPages;  // bus page -> host page
// Only ever grows, so bus addresses are never reused and a stale address cannot reach a later
// mapping.
ULONGLONG g_nextBusPage = kBusBase;
std::atomic<ULONG> g_liveDmaObjects{0};
// Test controls: a nonzero status makes GetScatterGatherList fail, defer runs its callback on
// another thread, and split sets elements per page.
std::atomic<NTSTATUS> g_failScatterGather{0};
std::atomic<bool> g_deferScatterGather{false};
std::atomic<ULONG> g_splitScatterGather{1};

// Caller holds g_dmaLock. With pages = 2 and the next page at 0xD00000000, it maps 0xD00000000 and
// 0xD00001000 and advances to 0xD00003000, leaving 0xD00002000 unmapped as the gap.
ULONGLONG MapPagesLocked(uintptr_t host, ULONGLONG pages)
{
    ULONGLONG bus = g_nextBusPage;
    for (ULONGLONG i = 0; i < pages; ++i) g_busPages[bus + i * kPage] = host + i * kPage;
    g_nextBusPage += (pages + 1) * kPage;
    return bus;
}

// Every page must still be mapped; returning one again is fatal.
void UnmapPagesLocked(ULONGLONG bus, ULONGLONG pages)
{
    for (ULONGLONG i = 0; i < pages; ++i)
        if (!g_busPages.erase(bus + i * kPage)) Fatal("bus page %llx returned twice", bus + i * kPage);
}

// The first pass checks that each page in the range is mapped, so an access partly outside returns
// FALSE with nothing copied. The second copies page-sized chunks. For bus 0xD00000FF0 and length
// 0x20, 0x10 bytes come from the end of one page and 0x10 from the next, which must be mapped; a
// zero length returns TRUE without copying.
template <typename Move>
BOOLEAN DmaAccess(ULONGLONG bus, ULONG length, Move move)
{
    std::lock_guard<std::mutex> guard(g_dmaLock);
    for (ULONGLONG a = bus; a < bus + length;) {
        auto it = g_busPages.find(a & ~(kPage - 1));
        if (it == g_busPages.end()) return FALSE;
        a = (a & ~(kPage - 1)) + kPage;
    }
    for (ULONGLONG a = bus, done = 0; done < length;) {
        // move gets the host address, the offset into the caller's buffer and the chunk size.
        ULONGLONG inPage = std::min<ULONGLONG>(kPage - (a & (kPage - 1)), length - done);
        move(reinterpret_cast<unsigned char *>(g_busPages[a & ~(kPage - 1)] + (a & (kPage - 1))), done, inPage);
        a += inPage;
        done += inPage;
    }
    return TRUE;
}

void PutAdapter(PDMA_ADAPTER adapter)
{
    delete adapter->DmaOperations;
    delete adapter;
    g_liveDmaObjects--;
}

// Length is rounded up to whole pages: 5000 bytes takes 2 pages, 8192 bytes. Its bus pages are
// consecutive, so the buffer is contiguous on the bus; on a null return logical is not written.
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("AllocateCommonBuffer above PASSIVE_LEVEL");
    if (InjectFailure() || length == 0) return nullptr;
    ULONGLONG pages = (length + kPage - 1) / kPage;
    void *p = _aligned_malloc(pages * kPage, kPage);
    memset(p, 0xCD, pages * kPage);
    std::lock_guard<std::mutex> guard(g_dmaLock);
    logical->QuadPart = static_cast<LONGLONG>(MapPagesLocked(reinterpret_cast<uintptr_t>(p), pages));
    g_liveDmaObjects++;
    return p;
}

// Only the first page is checked against va. Length must round to the same page count as at
// allocation, because an extra page would be the unmapped gap page and is fatal.
void FreeCommonBuffer(PDMA_ADAPTER, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN)
{
    {
        std::lock_guard<std::mutex> guard(g_dmaLock);
        auto it = g_busPages.find(static_cast<ULONGLONG>(logical.QuadPart));
        if (it == g_busPages.end() || it->second != reinterpret_cast<uintptr_t>(va))
            Fatal("FreeCommonBuffer of %p at %llx: not a common buffer", va, (unsigned long long)logical.QuadPart);
        UnmapPagesLocked(static_cast<ULONGLONG>(logical.QuadPart), (length + kPage - 1) / kPage);
    }
    _aligned_free(va);
    g_liveDmaObjects--;
}

// The list remembers where each element's bus page came from so it can be returned.
struct SimSgList {
    SCATTER_GATHER_LIST head;  // Elements continue past the struct
};

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT device, PMDL mdl, PVOID currentVa, ULONG length,
                              PDRIVER_LIST_CONTROL routine, PVOID context, BOOLEAN)
{
    // Must be called at DISPATCH_LEVEL; a forced failure returns before any other check, and the
    // callback is not called.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) Fatal("GetScatterGatherList not at DISPATCH_LEVEL");
    NTSTATUS fail = g_failScatterGather.load();
    if (fail) return fail;
    auto start = reinterpret_cast<uintptr_t>(currentVa);
    auto mdlStart = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
    if (start < mdlStart || start + length > mdlStart + MmGetMdlByteCount(mdl) || length == 0)
        Fatal("GetScatterGatherList outside the MDL");
    // Room is pages touched times pieces: start offset 0xF00 with length 0x200 touches 2 pages, so
    // with one piece there is room for 2 elements.
    ULONGLONG first = start & ~(kPage - 1), last = (start + length - 1) & ~(kPage - 1);
    const ULONG pieces = std::max<ULONG>(1, g_splitScatterGather.load());
    const ULONG pages = static_cast<ULONG>((last - first) / kPage + 1);
    size_t bytes = sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT) * size_t(pages) * pieces;
    auto *list = static_cast<PSCATTER_GATHER_LIST>(InternalAlloc(bytes));
    ULONG count = 0;
    {
        // Each element has a bus page of its own, so each is returned on its own.
        std::lock_guard<std::mutex> guard(g_dmaLock);
        uintptr_t a = start;
        while (a < start + length) {
            ULONG inPage = static_cast<ULONG>(std::min<ULONGLONG>(kPage - (a & (kPage - 1)), start + length - a));
            // With pieces = 4 each element is at most 1024 bytes, so a full page gives 4 elements;
            // a split count of 0 is treated as 1.
            if (pieces > 1 && inPage > kPage / pieces) inPage = static_cast<ULONG>(kPage / pieces);
            // Each element gets a fresh bus page followed by a gap, so consecutive elements are
            // never contiguous on the bus.
            ULONGLONG bus = MapPagesLocked(a & ~(kPage - 1), 1);
            list->Elements[count].Address.QuadPart = static_cast<LONGLONG>(bus + (a & (kPage - 1)));
            list->Elements[count].Length = inPage;
            ++count;
            a += inPage;
        }
    }
    list->NumberOfElements = count;
    g_liveDmaObjects++;
    // When deferred, the callback runs on another thread at DISPATCH_LEVEL and may run after this
    // returns success; otherwise it runs before the return. The IRP argument is always null.
    if (g_deferScatterGather.load()) {
        Spawn([device, list, routine, context] { routine(device, nullptr, list, context); }, DISPATCH_LEVEL);
    } else {
        routine(device, nullptr, list, context);
    }
    return STATUS_SUCCESS;
}

void PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST list, BOOLEAN)
{
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) Fatal("PutScatterGatherList not at DISPATCH_LEVEL");
    {
        std::lock_guard<std::mutex> guard(g_dmaLock);
        // Element addresses are rounded down to their page, and each element owns a single page,
        // so each is unmapped once.
        for (ULONG i = 0; i < list->NumberOfElements; ++i)
            UnmapPagesLocked(static_cast<ULONGLONG>(list->Elements[i].Address.QuadPart) & ~(kPage - 1), 1);
    }
    InternalFree(list);
    g_liveDmaObjects--;
}
}  // namespace

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT pdo, PDEVICE_DESCRIPTION description, PULONG mapRegisters)
{
    if (!pdo || !description) Fatal("IoGetDmaAdapter without a device or description");
    if (InjectFailure()) return nullptr;
    // Reported with Fault, not Fatal, so the adapter is still returned.
    if (!description->Master || !description->ScatterGather) Fault("DMA adapter asked for without bus-master scatter/gather");
    auto *ops = new DMA_OPERATIONS();
    ops->Size = sizeof(DMA_OPERATIONS);
    ops->PutDmaAdapter = PutAdapter;
    ops->AllocateCommonBuffer = AllocateCommonBuffer;
    ops->FreeCommonBuffer = FreeCommonBuffer;
    ops->GetScatterGatherList = GetScatterGatherList;
    ops->PutScatterGatherList = PutScatterGatherList;
    auto *adapter = new DMA_ADAPTER();
    adapter->Version = 1;
    adapter->Size = sizeof(DMA_ADAPTER);
    adapter->DmaOperations = ops;
    // MaximumLength 8192 gives 3 map registers, one page more than the length holds.
    if (mapRegisters) *mapRegisters = description->MaximumLength / static_cast<ULONG>(kPage) + 1;
    g_liveDmaObjects++;
    return adapter;
}

// Device-side access by bus address; it returns FALSE if any byte lies outside a mapped page, such
// as after a list or buffer is returned.
BOOLEAN SimDmaWrite(ULONGLONG bus, const void *data, ULONG length)
{
    auto *src = static_cast<const unsigned char *>(data);
    return DmaAccess(bus, length, [src](unsigned char *host, ULONGLONG done, ULONGLONG n) { memcpy(host, src + done, n); });
}

BOOLEAN SimDmaRead(ULONGLONG bus, void *data, ULONG length)
{
    auto *dst = static_cast<unsigned char *>(data);
    return DmaAccess(bus, length, [dst](unsigned char *host, ULONGLONG done, ULONGLONG n) { memcpy(dst + done, host, n); });
}

ULONG SimLiveDmaObjects(void) { return g_liveDmaObjects.load(); }
void SimFailScatterGather(NTSTATUS status) { g_failScatterGather = status; }
void SimDeferScatterGather(BOOLEAN defer) { g_deferScatterGather = defer != 0; }
void SimSplitScatterGather(ULONG pieces) { g_splitScatterGather = pieces; }

// ---- fast mutex -----------------------------------------------------------------------------------

void ExInitializeFastMutex(PFAST_MUTEX m)
{
    // A synchronization event that starts signaled lets the first waiter through and resets, so it
    // acts as the lock itself.
    KeInitializeEvent(&m->Event, SynchronizationEvent, TRUE);
    m->Owner = nullptr;
}

void ExAcquireFastMutex(PFAST_MUTEX m)
{
    if (KeGetCurrentIrql() > APC_LEVEL) Fatal("ExAcquireFastMutex above APC_LEVEL");
    // Checked before waiting, since a recursive acquire would otherwise block forever on its own
    // event.
    if (m->Owner == PsGetCurrentThread()) Fatal("fast mutex acquired recursively");
    KeWaitForSingleObject(&m->Event, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    // The IRQL before raising is kept in the mutex so that release can restore it.
    KeRaiseIrql(APC_LEVEL, &old);
    m->OldIrql = old;
    m->Owner = PsGetCurrentThread();
}

void ExReleaseFastMutex(PFAST_MUTEX m)
{
    if (m->Owner != PsGetCurrentThread()) Fatal("fast mutex released by a thread that does not own it");
    // Owner is cleared before the event is set, so the next thread through sees no owner.
    m->Owner = nullptr;
    KeLowerIrql(m->OldIrql);
    KeSetEvent(&m->Event, IO_NO_INCREMENT, FALSE);
}
