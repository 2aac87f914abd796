/* PCI Express DMA streaming: channels with two descriptor slots each, block requests mapped by
 * scatter/gather straight into the client's pages, the interrupt, its DPC and the stream thread
 * that completes blocks in the order their slots were programmed. */
#include "pci_backend.h"

/* A channel that was disabled may still be finishing a block: this long at most, looked at
 * every millisecond. */
#define PCI_IDLE_LIMIT 1000000LL /* 100 ms in 100-ns units */
#define PCI_IDLE_STEP_MS 1u

/* What a card that has left the bus answers to every register read. */
#define PCI_GONE 0xFFFFFFFFu

/* Driver context words of a pended block request. */
#define IrpPciContext(irp) ((PPCI_CONTEXT)(irp)->Tail.Overlay.DriverContext[0])
#define IrpChannel(irp) ((PDMA_CHANNEL)(irp)->Tail.Overlay.DriverContext[1])
#define IrpSgList(irp) ((PSCATTER_GATHER_LIST)(irp)->Tail.Overlay.DriverContext[2])

static DRIVER_LIST_CONTROL PciDmaExecutionRoutine;
static DRIVER_CANCEL PciCancelQueuedTransfer;
static void PciStreamThread(PVOID StartContext);

static PDMA_KIND KindOf(PPCI_CONTEXT Context, BOOLEAN Receive) { return Receive ? &Context->Rx : &Context->Tx; }

static ULONG SlotRegister(PDMA_CHANNEL Channel, ULONG Slot)
{
    return (Channel->Receive ? PCI_REG_RX_SLOTS : PCI_REG_TX_SLOTS) + PCI_CHANNEL_STRIDE * Channel->Index +
           PCI_SLOT_STRIDE * Slot;
}

static void PciInitChannel(PDMA_CHANNEL Channel, ULONG Index, BOOLEAN Receive)
{
    RtlZeroMemory(Channel, sizeof *Channel);
    Channel->Index = Index;
    Channel->Receive = Receive;
    KeInitializeSpinLock(&Channel->Lock);
    ExInitializeFastMutex(&Channel->SetupMutex);
    InitializeListHead(&Channel->Queue);
    KeInitializeEvent(&Channel->SetupIdle, NotificationEvent, TRUE);
}

void PciInitChannels(PPCI_CONTEXT Context)
{
    for (ULONG i = 0; i < VORLIK_RX_CHANNELS; ++i) PciInitChannel(&Context->RxChannels[i], i, TRUE);
    for (ULONG i = 0; i < VORLIK_TX_CHANNELS; ++i) PciInitChannel(&Context->TxChannels[i], i, FALSE);
}

static PDMA_CHANNEL ChannelOf(PPCI_CONTEXT Context, BOOLEAN Receive, ULONG Index)
{
    if (Receive) return Index < VORLIK_RX_CHANNELS ? &Context->RxChannels[Index] : NULL;
    return Index < VORLIK_TX_CHANNELS ? &Context->TxChannels[Index] : NULL;
}

/* ---- enables, under the interrupt spin lock ------------------------------------------------- */

static void PciEnableChannel(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    PDMA_KIND kind = KindOf(Context, Channel->Receive);
    ULONG kindBit = Channel->Receive ? PCI_INT_RX : PCI_INT_TX;
    KIRQL irql = KeAcquireInterruptSpinLock(Context->Interrupt);
    kind->Enables |= 1u << Channel->Index;
    PciBridgeWrite(Context, Channel->Receive ? PCI_REG_RX_ENABLES : PCI_REG_TX_ENABLES, kind->Enables);
    kind->Mask |= 3u << (2 * Channel->Index);
    if (!(Context->InterruptEnable & kindBit)) {
        Context->InterruptEnable |= kindBit;
        PciBridgeWrite(Context, PCI_REG_INT_ENABLE, Context->InterruptEnable);
    }
    KeReleaseInterruptSpinLock(Context->Interrupt, irql);
}

static void PciDisableChannel(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    PDMA_KIND kind = KindOf(Context, Channel->Receive);
    ULONG kindBit = Channel->Receive ? PCI_INT_RX : PCI_INT_TX;
    ULONG bits = 3u << (2 * Channel->Index);
    KIRQL irql = KeAcquireInterruptSpinLock(Context->Interrupt);
    kind->Enables &= ~(1u << Channel->Index);
    PciBridgeWrite(Context, Channel->Receive ? PCI_REG_RX_ENABLES : PCI_REG_TX_ENABLES, kind->Enables);
    kind->Mask &= ~bits;
    /* Completions already read for the channel tell its close that those slots are done. */
    kind->Closing |= bits;
    kind->ClosingDone = (kind->ClosingDone & ~bits) | (kind->DpcBits & bits);
    kind->DpcBits &= ~bits;
    if (kind->Mask == 0 && (Context->InterruptEnable & kindBit)) {
        Context->InterruptEnable &= ~kindBit;
        PciBridgeWrite(Context, PCI_REG_INT_ENABLE, Context->InterruptEnable);
    }
    KeReleaseInterruptSpinLock(Context->Interrupt, irql);
}

/* Interrupt spin lock held: the card is gone. The DPC hands that to the stream thread, which
 * fails every pending block. */
static void PciNoteCardGone(PPCI_CONTEXT Context)
{
    Context->CardGone = TRUE;
    KeInsertQueueDpc(&Context->Dpc, NULL, NULL);
}

/* Interrupt spin lock held: completion bits read from the card (the register clears as it is
 * read) go to the DPC for open channels and to the close that waits for a closing one. TRUE
 * when the DPC must be queued. All ones is no completion but a card that is gone. */
static BOOLEAN PciSortCompletions(PPCI_CONTEXT Context, PDMA_KIND Kind, ULONG Bits)
{
    ULONG open;
    if (Bits == PCI_GONE) {
        PciNoteCardGone(Context);
        return FALSE;
    }
    open = Bits & Kind->Mask;
    BOOLEAN queue = open != 0 && Kind->DpcBits == 0;
    Kind->DpcBits |= open;
    Kind->ClosingDone |= Bits & Kind->Closing;
    return queue;
}

/* Slots of a closing channel the card has reported done: it reads the completion register as
 * the ISR does (it may be the one to find another channel's completion) and adds the reports
 * read before the disable. A card that is gone writes no more: nothing to wait for. */
static ULONG PciReportedSlots(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    PDMA_KIND kind = KindOf(Context, Channel->Receive);
    ULONG reported;
    KIRQL irql = KeAcquireInterruptSpinLock(Context->Interrupt);
    if (PciSortCompletions(Context, kind,
                           PciBridgeRead(Context, Channel->Receive ? PCI_REG_RX_COMPLETE : PCI_REG_TX_COMPLETE)))
        KeInsertQueueDpc(&Context->Dpc, NULL, NULL);
    reported = Context->CardGone ? 3u : (kind->ClosingDone >> (2 * Channel->Index)) & 3u;
    KeReleaseInterruptSpinLock(Context->Interrupt, irql);
    KeAcquireSpinLock(&Channel->Lock, &irql);
    reported |= Channel->EarlyBits;
    KeReleaseSpinLock(&Channel->Lock, irql);
    return reported;
}

/* The card may still be writing a programmed block after its channel was disabled, and
 * completing the block hands its pages back to the client: wait until the card has reported
 * each programmed slot done. A card that never does costs no more than the deadline, which a
 * power-off shares among its channels; the wait sleeps between looks rather than spinning. */
static void PciWaitChannelIdle(PPCI_CONTEXT Context, PDMA_CHANNEL Channel, LONGLONG Deadline)
{
    ULONG programmed = (Channel->Slots[0].Irp ? 1u : 0u) | (Channel->Slots[1].Irp ? 2u : 0u);
    LARGE_INTEGER now;
    if (!programmed) return;
    while (programmed & ~PciReportedSlots(Context, Channel)) {
        KeQuerySystemTime(&now);
        if (now.QuadPart >= Deadline) return;
        DelayMilliseconds(PCI_IDLE_STEP_MS);
    }
}

static void PciEndIdleWait(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    PDMA_KIND kind = KindOf(Context, Channel->Receive);
    ULONG bits = 3u << (2 * Channel->Index);
    KIRQL irql = KeAcquireInterruptSpinLock(Context->Interrupt);
    kind->Closing &= ~bits;
    kind->ClosingDone &= ~bits;
    KeReleaseInterruptSpinLock(Context->Interrupt, irql);
}

static LONGLONG IdleDeadline(void)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart + PCI_IDLE_LIMIT;
}

/* ---- completion helpers ---------------------------------------------------------------------- */

static void PciFinishIrp(PPCI_CONTEXT Context, PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    PSCATTER_GATHER_LIST list = IrpSgList(Irp);
    PDMA_CHANNEL channel = IrpChannel(Irp);
    KIRQL irql;
    if (list) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Context->DmaAdapter->DmaOperations->PutScatterGatherList(Context->DmaAdapter, list, !channel->Receive);
        KeLowerIrql(irql);
        Irp->Tail.Overlay.DriverContext[2] = NULL;
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    IoReleaseRemoveLock(&Context->Common.Extension->RemoveLock, Irp);
}

static void PciFinishList(PPCI_CONTEXT Context, PLIST_ENTRY Done)
{
    while (!IsListEmpty(Done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(Done), IRP, Tail.Overlay.ListEntry);
        PciFinishIrp(Context, irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

static void SetupDone(PDMA_CHANNEL Channel)
{
    if (--Channel->SetupsInFlight == 0) KeSetEvent(&Channel->SetupIdle, IO_NO_INCREMENT, FALSE);
}

/* Channel lock held. */
static void PciProgramDescriptors(PPCI_CONTEXT Context, PDMA_CHANNEL Channel, PIRP Irp)
{
    ULONG s = Channel->NextProgram;
    PSCATTER_GATHER_LIST list = IrpSgList(Irp);
    PDMA_SLOT slot = &Channel->Slots[s];
    ULONG reg = SlotRegister(Channel, s);
    Channel->SlotsInUse++;
    Channel->NextProgram ^= 1u;
    for (ULONG i = 0; i < list->NumberOfElements; ++i) {
        ULONGLONG address = (ULONGLONG)list->Elements[i].Address.QuadPart;
        ULONGLONG length = list->Elements[i].Length;
        RtlCopyMemory(slot->ListVirtual + 16ull * i, &address, 8);
        RtlCopyMemory(slot->ListVirtual + 16ull * i + 8, &length, 8);
    }
    slot->Irp = Irp;
    PciFullBarrier();
    PciBridgeWrite(Context, reg, (ULONG)(slot->ListBusAddress & 0xFFFFFFFFu));
    PciBridgeWrite(Context, reg + 4, (ULONG)(slot->ListBusAddress >> 32));
    PciBridgeWrite(Context, reg + 8, list->NumberOfElements);
}

/* Channel lock held: the next queued request that can still be programmed; cancelled ones go
 * to Done, those whose cancel routine already runs are left to it. */
static PIRP PciDequeueTransfer(PDMA_CHANNEL Channel, PLIST_ENTRY Done)
{
    while (!IsListEmpty(&Channel->Queue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Channel->Queue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            InitializeListHead(entry); /* the cancel routine unlinks it again harmlessly */
            continue;
        }
        if (!irp->Cancel) return irp;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        InsertTailList(Done, entry);
    }
    return NULL;
}

/* ---- opening and closing ---------------------------------------------------------------------- */

static void PciFreeLists(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    for (ULONG s = 0; s < 2; ++s) {
        PDMA_SLOT slot = &Channel->Slots[s];
        if (slot->ListVirtual) {
            PHYSICAL_ADDRESS bus;
            bus.QuadPart = (LONGLONG)slot->ListBusAddress;
            Context->DmaAdapter->DmaOperations->FreeCommonBuffer(Context->DmaAdapter, Channel->ListLength, bus,
                                                                 slot->ListVirtual, TRUE);
        }
        slot->ListVirtual = NULL;
        slot->ListBusAddress = 0;
    }
}

static NTSTATUS PciStartStreamThread(PPCI_CONTEXT Context)
{
    HANDLE handle;
    PVOID thread;
    NTSTATUS status;
    if (Context->StreamThread) return STATUS_SUCCESS;
    Context->StreamStop = FALSE;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, PciStreamThread, Context);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    if (!NT_SUCCESS(status)) {
        /* Without a reference it cannot be waited for later: end it now. */
        Context->StreamStop = TRUE;
        KeSetEvent(&Context->StreamEvent, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(handle, FALSE, NULL);
        ZwClose(handle);
        return status;
    }
    ZwClose(handle);
    Context->StreamThread = (PKTHREAD)thread;
    KeSetPriorityThread(Context->StreamThread, LOW_REALTIME_PRIORITY);
    return STATUS_SUCCESS;
}

void PciStopStreamThread(PPCI_CONTEXT Context)
{
    if (!Context->StreamThread) return;
    Context->StreamStop = TRUE;
    KeSetEvent(&Context->StreamEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(Context->StreamThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Context->StreamThread);
    Context->StreamThread = NULL;
}

NTSTATUS PciIoctlOpenChannel(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const VORLIK_CHANNEL_OPEN *open = (const VORLIK_CHANNEL_OPEN *)Irp->AssociatedIrp.SystemBuffer;
    PDMA_CHANNEL channel;
    NTSTATUS status = STATUS_SUCCESS;
    ULONGLONG pages;

    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(VORLIK_CHANNEL_OPEN) || !open)
        return STATUS_INVALID_PARAMETER;
    channel = ChannelOf(Context, Receive, open->Channel);
    if (!channel || open->BlockSize == 0 || open->BlockSize % 256u != 0 || open->BlockSize > PCI_MAX_BLOCK_SIZE)
        return STATUS_INVALID_PARAMETER;

    AcquireContextLock(&Context->Common);
    if (((Context->Common.StateWord & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT) == 0) {
        status = STATUS_POWER_STATE_INVALID;
        goto done;
    }
    status = PciStartStreamThread(Context);
    if (!NT_SUCCESS(status)) goto done;
    if (channel->Open) {
        status = STATUS_DEVICE_BUSY;
        goto done;
    }
    pages = ((ULONGLONG)open->BlockSize + PCI_PAGE - 1) / PCI_PAGE;
    channel->BlockSize = open->BlockSize;
    channel->ListLength = (ULONG)(pages * 16u);
    for (ULONG s = 0; s < 2; ++s) {
        PHYSICAL_ADDRESS bus;
        PVOID va = Context->DmaAdapter->DmaOperations->AllocateCommonBuffer(Context->DmaAdapter, channel->ListLength,
                                                                            &bus, TRUE);
        if (!va) {
            PciFreeLists(Context, channel);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto done;
        }
        channel->Slots[s].ListVirtual = (PUCHAR)va;
        channel->Slots[s].ListBusAddress = (ULONGLONG)bus.QuadPart;
        channel->Slots[s].Irp = NULL;
    }
    channel->SlotsInUse = channel->NextComplete = channel->NextProgram = 0;
    channel->EarlyBits = 0;
    PciEnableChannel(Context, channel);
    channel->Open = TRUE;
done:
    ReleaseContextLock(&Context->Common);
    return status;
}

/* Context lock held by the caller. */
static void PciCloseChannel(PPCI_CONTEXT Context, PDMA_CHANNEL Channel, LONGLONG Deadline)
{
    LIST_ENTRY done;
    KIRQL irql;
    ExAcquireFastMutex(&Channel->SetupMutex);
    if (!Channel->Open) {
        ExReleaseFastMutex(&Channel->SetupMutex);
        return;
    }
    PciDisableChannel(Context, Channel);
    KeAcquireSpinLock(&Channel->Lock, &irql);
    Channel->Open = FALSE;
    KeReleaseSpinLock(&Channel->Lock, irql);
    KeWaitForSingleObject(&Channel->SetupIdle, Executive, KernelMode, FALSE, NULL);
    /* Completing a programmed block hands its pages back to the client: not while the card may
     * still be writing into them. */
    PciWaitChannelIdle(Context, Channel, Deadline);
    PciEndIdleWait(Context, Channel);

    for (ULONG s = 0; s < 2; ++s) {
        PIRP irp = Channel->Slots[s].Irp;
        Channel->Slots[s].Irp = NULL;
        if (irp) PciFinishIrp(Context, irp, STATUS_CANCELLED, 0);
    }
    Channel->SlotsInUse = Channel->NextComplete = Channel->NextProgram = 0;
    Channel->EarlyBits = 0;

    InitializeListHead(&done);
    KeAcquireSpinLock(&Channel->Lock, &irql);
    while (!IsListEmpty(&Channel->Queue)) {
        PLIST_ENTRY entry = RemoveHeadList(&Channel->Queue);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            InitializeListHead(entry);
            continue;
        }
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        InsertTailList(&done, entry);
    }
    KeReleaseSpinLock(&Channel->Lock, irql);
    PciFinishList(Context, &done);
    ExReleaseFastMutex(&Channel->SetupMutex);

    if (Context->Rx.Mask == 0 && Context->Tx.Mask == 0) KeRemoveQueueDpc(&Context->Dpc);
    PciFreeLists(Context, Channel);
}

NTSTATUS PciIoctlCloseChannel(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDMA_CHANNEL channel;
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG) || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    channel = ChannelOf(Context, Receive, *(const ULONG *)Irp->AssociatedIrp.SystemBuffer);
    if (!channel) return STATUS_INVALID_PARAMETER;
    AcquireContextLock(&Context->Common);
    PciCloseChannel(Context, channel, IdleDeadline());
    ReleaseContextLock(&Context->Common);
    return STATUS_SUCCESS;
}

void PciCloseAllChannels(PPCI_CONTEXT Context)
{
    LONGLONG deadline = IdleDeadline();
    for (ULONG i = 0; i < VORLIK_RX_CHANNELS; ++i) PciCloseChannel(Context, &Context->RxChannels[i], deadline);
    for (ULONG i = 0; i < VORLIK_TX_CHANNELS; ++i) PciCloseChannel(Context, &Context->TxChannels[i], deadline);
}

/* ---- block requests ----------------------------------------------------------------------------- */

NTSTATUS PciIoctlDmaTransfer(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PMDL mdl = Irp->MdlAddress;
    PDMA_CHANNEL channel;
    NTSTATUS status;
    KIRQL irql;

    if (!mdl || mdl->ByteOffset != 0 || stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG) ||
        !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    channel = ChannelOf(Context, Receive, *(const ULONG *)Irp->AssociatedIrp.SystemBuffer);
    if (!channel) return STATUS_INVALID_PARAMETER;

    ExAcquireFastMutex(&channel->SetupMutex);
    if (!channel->Open) {
        ExReleaseFastMutex(&channel->SetupMutex);
        return STATUS_UNSUCCESSFUL;
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength != channel->BlockSize ||
        MmGetMdlByteCount(mdl) != channel->BlockSize) {
        ExReleaseFastMutex(&channel->SetupMutex);
        return STATUS_INVALID_PARAMETER;
    }

    IoMarkIrpPending(Irp);
    Irp->Tail.Overlay.DriverContext[0] = Context;
    Irp->Tail.Overlay.DriverContext[1] = channel;
    Irp->Tail.Overlay.DriverContext[2] = NULL;
    KeFlushIoBuffers(mdl, Receive, TRUE);

    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeAcquireSpinLockAtDpcLevel(&channel->Lock);
    if (channel->SetupsInFlight++ == 0) KeClearEvent(&channel->SetupIdle);
    KeReleaseSpinLockFromDpcLevel(&channel->Lock);
    status = Context->DmaAdapter->DmaOperations->GetScatterGatherList(
        Context->DmaAdapter, Context->Common.Extension->Self, mdl, MmGetMdlVirtualAddress(mdl), channel->BlockSize,
        PciDmaExecutionRoutine, Irp, !Receive);
    if (!NT_SUCCESS(status)) {
        KeAcquireSpinLockAtDpcLevel(&channel->Lock);
        SetupDone(channel);
        KeReleaseSpinLockFromDpcLevel(&channel->Lock);
    }
    KeLowerIrql(irql);
    if (!NT_SUCCESS(status)) PciFinishIrp(Context, Irp, status, 0);
    ExReleaseFastMutex(&channel->SetupMutex);
    return STATUS_PENDING;
}

static void PciDmaExecutionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Reserved, PSCATTER_GATHER_LIST List, PVOID Ctx)
{
    PIRP irp = (PIRP)Ctx;
    PPCI_CONTEXT context = IrpPciContext(irp);
    PDMA_CHANNEL channel = IrpChannel(irp);
    NTSTATUS result = STATUS_SUCCESS;
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);

    irp->Tail.Overlay.DriverContext[2] = List;
    KeAcquireSpinLockAtDpcLevel(&channel->Lock);
    SetupDone(channel);
    if (!List || List->NumberOfElements == 0) {
        result = STATUS_UNSUCCESSFUL;
    } else if ((ULONGLONG)List->NumberOfElements * 16u > channel->ListLength) {
        /* More elements than the descriptor list holds would run past its common buffer. */
        result = STATUS_INVALID_PARAMETER;
    } else if (irp->Cancel || !channel->Open) {
        result = STATUS_CANCELLED;
    } else if (context->CardGone) {
        result = STATUS_DEVICE_NOT_CONNECTED;
    } else if (channel->SlotsInUse < 2) {
        PciProgramDescriptors(context, channel, irp);
    } else {
        InsertTailList(&channel->Queue, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, PciCancelQueuedTransfer);
        if (irp->Cancel) {
            if (IoSetCancelRoutine(irp, NULL) != NULL) {
                RemoveEntryList(&irp->Tail.Overlay.ListEntry);
                result = STATUS_CANCELLED;
            } else {
                /* The cancel routine runs and owns it; it finds the entry linked. */
            }
        }
    }
    KeReleaseSpinLockFromDpcLevel(&channel->Lock);
    if (result != STATUS_SUCCESS) PciFinishIrp(context, irp, result, 0);
}

static void PciCancelQueuedTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PPCI_CONTEXT context = IrpPciContext(Irp);
    PDMA_CHANNEL channel = IrpChannel(Irp);
    KIRQL irql;
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&channel->Lock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&channel->Lock, irql);
    PciFinishIrp(context, Irp, STATUS_CANCELLED, 0);
}

/* ---- interrupt, DPC and stream thread ---------------------------------------------------------- */

BOOLEAN PciInterruptService(PKINTERRUPT Interrupt, PVOID ServiceContext)
{
    PPCI_CONTEXT context = (PPCI_CONTEXT)ServiceContext;
    ULONG status, queue = 0;
    UNREFERENCED_PARAMETER(Interrupt);
    if (!(context->Common.StateWord & VORLIK_STATE_D0)) return FALSE;
    status = PciBridgeRead(context, PCI_REG_INT_STATUS);
    if (status == PCI_GONE) {
        /* Not this card's interrupt (it has left the bus), but the news that it is gone. */
        PciNoteCardGone(context);
        return FALSE;
    }
    status &= context->InterruptEnable;
    if (status == 0) return FALSE;
    /* Acknowledged before the completion words are read: a block that completes after the read
     * raises the status again. Acknowledged after, its status would be cleared unseen and its
     * completion bits never read. */
    PciBridgeWrite(context, PCI_REG_INT_STATUS, status);
    if (status & PCI_INT_RX)
        queue |= PciSortCompletions(context, &context->Rx, PciBridgeRead(context, PCI_REG_RX_COMPLETE));
    if (status & PCI_INT_TX)
        queue |= PciSortCompletions(context, &context->Tx, PciBridgeRead(context, PCI_REG_TX_COMPLETE));
    if (queue) KeInsertQueueDpc(&context->Dpc, NULL, NULL);
    return TRUE;
}

void PciDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PPCI_CONTEXT context = (PPCI_CONTEXT)DeferredContext;
    ULONG rx, tx;
    KIRQL irql;
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    irql = KeAcquireInterruptSpinLock(context->Interrupt);
    rx = context->Rx.DpcBits;
    tx = context->Tx.DpcBits;
    context->Rx.DpcBits = context->Tx.DpcBits = 0;
    KeReleaseInterruptSpinLock(context->Interrupt, irql);
    if (!rx && !tx && !context->CardGone) return;
    KeAcquireSpinLockAtDpcLevel(&context->StreamLock);
    if (context->CardGone || (!context->Rx.ThreadBits && !context->Tx.ThreadBits)) {
        context->Rx.ThreadBits |= rx;
        context->Tx.ThreadBits |= tx;
        KeSetEvent(&context->StreamEvent, IO_NO_INCREMENT, FALSE);
    } else {
        context->Rx.ThreadBits |= rx;
        context->Tx.ThreadBits |= tx;
    }
    KeReleaseSpinLockFromDpcLevel(&context->StreamLock);
}

/* DISPATCH_LEVEL: completes the channel's slots in programming order. */
static void PciCompleteChannel(PPCI_CONTEXT Context, PDMA_CHANNEL Channel, ULONG Bits)
{
    LIST_ENTRY done;
    InitializeListHead(&done);
    KeAcquireSpinLockAtDpcLevel(&Channel->Lock);
    if (Channel->Open) {
        /* A slot may finish before the one due first; its bit is read once, so it is kept until
         * the earlier slot completes instead of being lost with its block. */
        Bits |= Channel->EarlyBits;
        Channel->EarlyBits = 0;
        for (ULONG n = Channel->SlotsInUse; n > 0; --n) {
            ULONG s = Channel->NextComplete;
            PIRP irp = Channel->Slots[s].Irp, next;
            if (!(Bits & (1u << s)) || !irp) break;
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = Channel->BlockSize;
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
            Channel->Slots[s].Irp = NULL;
            Channel->NextComplete ^= 1u;
            Channel->SlotsInUse--;
            Bits &= ~(1u << s);
            next = PciDequeueTransfer(Channel, &done);
            if (next) PciProgramDescriptors(Context, Channel, next);
        }
    }
    /* What is left marks slots that finished out of turn, kept for the slot due first, or slots
     * of a closing channel, which its close must not wait for again. */
    for (ULONG s = 0; s < 2; ++s)
        if ((Bits & (1u << s)) && Channel->Slots[s].Irp) Channel->EarlyBits |= 1u << s;
    KeReleaseSpinLockFromDpcLevel(&Channel->Lock);
    PciFinishList(Context, &done);
}

/* DISPATCH_LEVEL, the card gone: every block programmed or queued on an open channel fails,
 * none reported written. The channel stays open until its client closes it. */
static void PciFailChannel(PPCI_CONTEXT Context, PDMA_CHANNEL Channel)
{
    LIST_ENTRY done;
    InitializeListHead(&done);
    KeAcquireSpinLockAtDpcLevel(&Channel->Lock);
    if (Channel->Open) {
        for (ULONG n = 0; n < 2; ++n) {
            ULONG s = Channel->NextComplete ^ n;
            PIRP irp = Channel->Slots[s].Irp;
            if (!irp) continue;
            Channel->Slots[s].Irp = NULL;
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
        }
        Channel->SlotsInUse = Channel->NextComplete = Channel->NextProgram = 0;
        Channel->EarlyBits = 0;
        for (PIRP irp; (irp = PciDequeueTransfer(Channel, &done)) != NULL;) {
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&Channel->Lock);
    PciFinishList(Context, &done);
}

static void PciStreamThread(PVOID StartContext)
{
    PPCI_CONTEXT context = (PPCI_CONTEXT)StartContext;
    for (;;) {
        ULONG rx, tx;
        KIRQL irql;
        KeWaitForSingleObject(&context->StreamEvent, Executive, KernelMode, FALSE, NULL);
        if (context->StreamStop) break;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeAcquireSpinLockAtDpcLevel(&context->StreamLock);
        rx = context->Rx.ThreadBits;
        tx = context->Tx.ThreadBits;
        context->Rx.ThreadBits = context->Tx.ThreadBits = 0;
        KeReleaseSpinLockFromDpcLevel(&context->StreamLock);
        for (ULONG i = 0; i < VORLIK_RX_CHANNELS; ++i)
            if ((rx >> (2 * i)) & 3u) PciCompleteChannel(context, &context->RxChannels[i], (rx >> (2 * i)) & 3u);
        for (ULONG i = 0; i < VORLIK_TX_CHANNELS; ++i)
            if ((tx >> (2 * i)) & 3u) PciCompleteChannel(context, &context->TxChannels[i], (tx >> (2 * i)) & 3u);
        /* Blocks the card reported before it went are done above; the rest never will be. */
        if (context->CardGone) {
            for (ULONG i = 0; i < VORLIK_RX_CHANNELS; ++i) PciFailChannel(context, &context->RxChannels[i]);
            for (ULONG i = 0; i < VORLIK_TX_CHANNELS; ++i) PciFailChannel(context, &context->TxChannels[i]);
        }
        KeLowerIrql(irql);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
