/* PCI Express back end: start and stop, power level and power state, FPGA configuration,
 * SPI requests, register lists and the health reading. The DMA channels, interrupt, DPC and
 * stream thread are in pci_dma.c. */
#include "pci_backend.h"

#define PCI_HANDSHAKE_LIMIT 10000000LL /* 1 s in 100-ns units */
/* Microseconds of busy-wait between two reads in the polling loops. */
#define PCI_POLL_STALL_US 10

static PPCI_CONTEXT PciContextOf(PFDO_EXTENSION Ext) { return (PPCI_CONTEXT)Ext->Context; }

/* Bit 0 of the extracted level gates FPGA loading and BAR 0 access below. */
static ULONG PowerLevelOf(ULONG word) { return (word & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT; }

/* System time in 100-ns units, the same unit as PCI_HANDSHAKE_LIMIT. */
static LONGLONG Now(void)
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

/* Polls a bridge register until (value & Mask) == Want; the last value read in *Value. */
static NTSTATUS PciWaitBits(PPCI_CONTEXT Context, ULONG Offset, ULONG Mask, ULONG Want, ULONG *Value)
{
    /* Busy-waits up to one second. The value is tested before the deadline, so a read that matches
       after the second has passed still succeeds; *Value holds the matching read, or the last one
       on timeout. */
    LONGLONG limit = Now() + PCI_HANDSHAKE_LIMIT;
    for (;;) {
        ULONG v = PciBridgeRead(Context, Offset);
        if (Value) *Value = v;
        if ((v & Mask) == Want) return STATUS_SUCCESS;
        if (Now() > limit) return STATUS_IO_TIMEOUT;
        KeStallExecutionProcessor(PCI_POLL_STALL_US);
    }
}

/* Waits until the in-flight count (Shift, 4 bits) of a bridge register differs from *Believed;
 * the new count is stored and the number consumed returned in *Consumed. */
static NTSTATUS PciWaitFifoChange(PPCI_CONTEXT Context, ULONG Offset, ULONG Shift, ULONG *Believed, ULONG *Consumed)
{
    LONGLONG limit = Now() + PCI_HANDSHAKE_LIMIT;
    for (;;) {
        ULONG count = (PciBridgeRead(Context, Offset) >> Shift) & 0xFu;
        /* A fall in the count means words left: believed 2 and a read of 0 give 2 consumed and
           believed 0. A rise from 1 to 2 gives 0 consumed but still updates believed. */
        if (count != *Believed) {
            *Consumed = count < *Believed ? *Believed - count : 0;
            *Believed = count;
            return STATUS_SUCCESS;
        }
        if (Now() > limit) return STATUS_IO_TIMEOUT;
        KeStallExecutionProcessor(PCI_POLL_STALL_US);
    }
}

/* ---- power level and health ----------------------------------------------------------------- */

/* Called with the context lock held. */
static NTSTATUS PciSetPowerLevel(PBACKEND_CONTEXT Common, UCHAR Level)
{
    PPCI_CONTEXT context = (PPCI_CONTEXT)Common;
    /* Only the low three bits count, so level 9 acts as level 1. */
    ULONG level = Level & 7u;
    /* Asking for the current level does nothing, hardware included. */
    if (level == PowerLevelOf(Common->StateWord)) return STATUS_SUCCESS;
    /* Going to 0 records the state before touching hardware: all DMA channels close and FPGA
       control is cleared, and then the power register is written. */
    if (level == 0) {
        StateApplyPowerLevel(Common, 0);
        PciCloseAllChannels(context);
        PciBridgeWrite(context, PCI_REG_FPGA_CONTROL, 0);
    }
    /* The power register takes the level without its bit 0: levels 2 and 3 both write 1. */
    PciBridgeWrite(context, PCI_REG_POWER, level >> 1);
    /* A nonzero level is recorded only after the power register has been written. */
    if (level != 0) StateApplyPowerLevel(Common, (UCHAR)level);
    return STATUS_SUCCESS;
}

static NTSTATUS PciReadHealth(PBACKEND_CONTEXT Common, BOOLEAN *OverLimit)
{
    PPCI_CONTEXT context = (PPCI_CONTEXT)Common;
    /* Each of the three readings is masked to its low 10 bits and has its own limit; any one over
       its limit sets *OverLimit. The call always succeeds. */
    ULONG a = PciBridgeRead(context, PCI_REG_TEMP_A) & 0x3FFu;
    ULONG b = PciBridgeRead(context, PCI_REG_TEMP_B) & 0x3FFu;
    ULONG c = PciBridgeRead(context, PCI_REG_TEMP_C) & 0x3FFu;
    *OverLimit = a > 489 || b > 518 || c > 497;
    return STATUS_SUCCESS;
}

/* ---- back-end operations ------------------------------------------------------------------- */

static NTSTATUS PciInitContext(PFDO_EXTENSION Ext)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    /* The common part is set up first; ReadHealth and SetPowerLevel are the hooks through which
       the common code reaches this back end. No hardware is touched, since the BARs are mapped
       only at start. */
    InitBackEndContext(&context->Common, Ext);
    context->Common.BusType = VORLIK_BUS_PCIE;
    context->Common.VendorId = VORLIK_PCI_VENDOR_ID;
    context->Common.ProductId = VORLIK_PCI_DEVICE_ID;
    context->Common.ReadHealth = PciReadHealth;
    context->Common.SetPowerLevel = PciSetPowerLevel;
    RtlZeroMemory(context->Bars, sizeof context->Bars);
    context->DmaAdapter = NULL;
    context->Interrupt = NULL;
    context->InterruptEnable = 0;
    /* SPI control starts idle, the value that power-up and cleanup also write. */
    context->SpiShadow = PCI_SPI_IDLE;
    RtlZeroMemory(&context->Rx, sizeof context->Rx);
    RtlZeroMemory(&context->Tx, sizeof context->Tx);
    context->StreamThread = NULL;
    /* Auto-reset and created signaled. */
    KeInitializeEvent(&context->StreamEvent, SynchronizationEvent, TRUE);
    context->StreamStop = FALSE;
    KeInitializeSpinLock(&context->StreamLock);
    KeInitializeMutex(&context->SpiLock, 0);
    PciInitChannels(context);
    KeInitializeDpc(&context->Dpc, PciDpcRoutine, context);
    return STATUS_SUCCESS;
}

static NTSTATUS PciFreeContext(PFDO_EXTENSION Ext)
{
    DeleteBackEndResource(Ext->Context);
    return STATUS_SUCCESS;
}

/* Leaves both BAR entries empty. Unmapped entries are skipped, so partial mappings and repeated
   calls are handled. */
static void PciUnmapBars(PPCI_CONTEXT Context)
{
    for (int i = 0; i < 2; ++i) {
        if (Context->Bars[i].Base) MmUnmapIoSpace((PVOID)Context->Bars[i].Base, Context->Bars[i].Length);
        Context->Bars[i].Base = NULL;
        Context->Bars[i].Length = 0;
    }
}

/* Maps the first two memory resources as BAR 0 and BAR 1, gets a scatter/gather DMA adapter and
   connects the interrupt, undoing the earlier steps when any of them fails. Only the first
   resource list is read. */
static NTSTATUS PciStartDevice(PFDO_EXTENSION Ext, PCM_RESOURCE_LIST Raw, PCM_RESOURCE_LIST Translated)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR interrupt = NULL, memory[2] = {NULL, NULL};
    IO_CONNECT_INTERRUPT_PARAMETERS connect;
    DEVICE_DESCRIPTION description;
    ULONG mapRegisters = 0, memoryCount = 0;
    NTSTATUS status;
    UNREFERENCED_PARAMETER(Raw);

    if (!Translated || Translated->Count == 0) return STATUS_UNSUCCESSFUL;
    {
        PCM_PARTIAL_RESOURCE_LIST list = &Translated->List[0].PartialResourceList;
        /* A later interrupt descriptor replaces an earlier one; memory descriptors past the second
           are ignored. */
        for (ULONG i = 0; i < list->Count; ++i) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &list->PartialDescriptors[i];
            if (d->Type == CmResourceTypeInterrupt) interrupt = d;
            else if (d->Type == CmResourceTypeMemory && memoryCount < 2) memory[memoryCount++] = d;
        }
    }
    /* An interrupt and both BARs are required. */
    if (!interrupt || memoryCount < 2) return STATUS_UNSUCCESSFUL;

    for (ULONG i = 0; i < 2; ++i) {
        /* Uncached mappings, so every register access reaches the device. */
        context->Bars[i].Base = (volatile ULONG *)MmMapIoSpace(memory[i]->u.Memory.Start, memory[i]->u.Memory.Length,
                                                               MmNonCached);
        if (!context->Bars[i].Base) {
            PciUnmapBars(context);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        context->Bars[i].Length = memory[i]->u.Memory.Length;
    }

    RtlZeroMemory(&description, sizeof description);
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.Dma64BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    /* Allows up to 0x7FFFFFFF bytes per transfer with 32- and 64-bit addressing; the map register
       count returned is not used here. */
    description.MaximumLength = 0x7FFFFFFF;
    context->DmaAdapter = IoGetDmaAdapter(Ext->PhysicalDevice, &description, &mapRegisters);
    if (!context->DmaAdapter) {
        PciUnmapBars(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(&connect, sizeof connect);
    /* The fully specified form takes vector, level, affinity and mode straight from the translated
       descriptor. With no spin lock given, the level also serves as the synchronize IRQL. */
    connect.Version = CONNECT_FULLY_SPECIFIED;
    connect.FullySpecified.PhysicalDeviceObject = Ext->PhysicalDevice;
    connect.FullySpecified.InterruptObject = &context->Interrupt;
    connect.FullySpecified.ServiceRoutine = PciInterruptService;
    connect.FullySpecified.ServiceContext = context;
    connect.FullySpecified.SpinLock = NULL;
    connect.FullySpecified.SynchronizeIrql = (KIRQL)interrupt->u.Interrupt.Level;
    connect.FullySpecified.FloatingSave = FALSE;
    connect.FullySpecified.ShareVector = interrupt->ShareDisposition == CmResourceShareShared;
    connect.FullySpecified.Vector = interrupt->u.Interrupt.Vector;
    connect.FullySpecified.Irql = (KIRQL)interrupt->u.Interrupt.Level;
    connect.FullySpecified.InterruptMode =
        (interrupt->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
    connect.FullySpecified.ProcessorEnableMask = interrupt->u.Interrupt.Affinity;
    status = IoConnectInterruptEx(&connect);
    if (!NT_SUCCESS(status)) {
        /* Undoes the earlier steps in reverse order. */
        context->Interrupt = NULL;
        context->DmaAdapter->DmaOperations->PutDmaAdapter(context->DmaAdapter);
        context->DmaAdapter = NULL;
        PciUnmapBars(context);
        return status;
    }

    /* The firmware words are read once the bridge is mapped, and only their low 16 bits are kept. */
    context->Common.Firmware[0] = (USHORT)(PciBridgeRead(context, PCI_REG_FIRMWARE0) & 0xFFFFu);
    context->Common.Firmware[1] = (USHORT)(PciBridgeRead(context, PCI_REG_FIRMWARE1) & 0xFFFFu);
    return STATUS_SUCCESS;
}

/* Under the context lock it drops to level 0 only when the bridge BAR is mapped, then stops the
   health thread and records the stopped state. The interrupt is disconnected after the lock is
   released, and before the DMA adapter is put and the BARs are unmapped. */
static NTSTATUS PciStopDevice(PFDO_EXTENSION Ext)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    AcquireContextLock(&context->Common);
    if (context->Bars[1].Base) PciSetPowerLevel(&context->Common, 0);
    StopHealthThread(&context->Common);
    StateStopped(&context->Common);
    ReleaseContextLock(&context->Common);
    if (context->Interrupt) {
        IO_DISCONNECT_INTERRUPT_PARAMETERS disconnect;
        RtlZeroMemory(&disconnect, sizeof disconnect);
        disconnect.Version = CONNECT_FULLY_SPECIFIED;
        disconnect.ConnectionContext.InterruptObject = context->Interrupt;
        IoDisconnectInterruptEx(&disconnect);
        context->Interrupt = NULL;
    }
    if (context->DmaAdapter) context->DmaAdapter->DmaOperations->PutDmaAdapter(context->DmaAdapter);
    context->DmaAdapter = NULL;
    PciUnmapBars(context);
    return STATUS_SUCCESS;
}

static NTSTATUS PciPowerUp(PFDO_EXTENSION Ext, DEVICE_POWER_STATE Previous)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    UNREFERENCED_PARAMETER(Previous);
    AcquireContextLock(&context->Common);
    StateEnterD0(&context->Common);
    /* With the bridge mapped, interrupts and both DMA enable masks are cleared, then SPI and FPGA
       control are reset. The context lock is taken before SpiLock, the same order as in cleanup. */
    if (context->Bars[1].Base) {
        PciBridgeWrite(context, PCI_REG_INT_ENABLE, 0);
        PciBridgeWrite(context, PCI_REG_TX_ENABLES, 0);
        PciBridgeWrite(context, PCI_REG_RX_ENABLES, 0);
        /* Not in the middle of a client's SPI request: its words would go out uncaptured. */
        KeWaitForSingleObject(&context->SpiLock, Executive, KernelMode, FALSE, NULL);
        context->SpiShadow = PCI_SPI_IDLE;
        PciBridgeWrite(context, PCI_REG_SPI_CONTROL, context->SpiShadow);
        KeReleaseMutex(&context->SpiLock, FALSE);
        PciBridgeWrite(context, PCI_REG_FPGA_CONTROL, 0);
    }
    ReleaseContextLock(&context->Common);
    return STATUS_SUCCESS;
}

static NTSTATUS PciPowerDown(PFDO_EXTENSION Ext, DEVICE_POWER_STATE NewState)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    UNREFERENCED_PARAMETER(NewState);
    AcquireContextLock(&context->Common);
    StateLeaveD0(&context->Common); /* level 0 through PciSetPowerLevel, monitor off, D0 clear */
    ReleaseContextLock(&context->Common);
    return STATUS_SUCCESS;
}

static NTSTATUS PciOnCreate(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    UNREFERENCED_PARAMETER(FileObject);
    /* One open at a time: while OpenHandleCount is nonzero, a new create fails with
       STATUS_DEVICE_BUSY. */
    return Ext->OpenHandleCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

static void PciOnCleanup(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    UNREFERENCED_PARAMETER(FileObject);
    AcquireContextLock(&context->Common);
    /* Cleanup powers the device down to level 0 first, then handles the SPI selection. */
    PciSetPowerLevel(&context->Common, 0);
    KeWaitForSingleObject(&context->SpiLock, Executive, KernelMode, FALSE, NULL);
    /* Both 0x401 bits set is what SpiSelect writes for a device other than flash or MCU. That
       selection is kept, and any other is returned to idle. */
    if ((context->SpiShadow & 0x401u) != 0x401u) {
        context->SpiShadow = PCI_SPI_IDLE;
        PciBridgeWrite(context, PCI_REG_SPI_CONTROL, context->SpiShadow);
    }
    KeReleaseMutex(&context->SpiLock, FALSE);
    ReleaseContextLock(&context->Common);
    /* The health thread is stopped after both locks are released. */
    StopHealthThread(&context->Common);
}

static void PciOnClose(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    UNREFERENCED_PARAMETER(FileObject);
    UnlockPageable(&context->Common);
    /* Queued DPCs finish before the stream thread is stopped. */
    KeFlushQueuedDpcs();
    PciStopStreamThread(context);
}

/* ---- FPGA configuration ----------------------------------------------------------------------- */

static NTSTATUS PciLoadFpgaLocked(PPCI_CONTEXT Context, const UCHAR *Image, ULONG Length)
{
    /* believed counts words taken to be in the FIFO. words is the number of whole 4-byte words,
       and the 0 to 3 trailing bytes go out as one padded word. */
    ULONG value, believed = 0, consumed, words = Length / 4, sent = 0, done = 0;
    NTSTATUS status;

    /* Enters configuration mode and pulses bit 0 of FPGA control. It then waits for bits 1 and 2
       to clear, sets bit 0 on the value read, and waits for bit 1 before sending data. */
    PciBridgeWrite(Context, PCI_REG_FPGA_MODE, 1);
    PciBridgeWrite(Context, PCI_REG_FPGA_CONTROL, 1);
    PciBridgeWrite(Context, PCI_REG_FPGA_CONTROL, 0);
    status = PciWaitBits(Context, PCI_REG_FPGA_CONTROL, 0x6u, 0, &value);
    if (!NT_SUCCESS(status)) return status;
    PciBridgeWrite(Context, PCI_REG_FPGA_CONTROL, value | 1u);
    status = PciWaitBits(Context, PCI_REG_FPGA_CONTROL, 0x2u, 0x2u, NULL);
    if (!NT_SUCCESS(status)) return status;

    while (done < words) {
        /* At most two words wait in the FIFO at once; each pass refills to two, then waits for the
           count at shift 4 to fall. */
        while (sent < words && believed < 2) {
            /* Image bytes are packed little-endian: bytes 11 22 33 44 become 0x44332211. */
            ULONG w = (ULONG)Image[4 * sent] | (ULONG)Image[4 * sent + 1] << 8 | (ULONG)Image[4 * sent + 2] << 16 |
                      (ULONG)Image[4 * sent + 3] << 24;
            PciBridgeWrite(Context, PCI_REG_FPGA_DATA, w);
            ++sent;
            ++believed;
        }
        status = PciWaitFifoChange(Context, PCI_REG_FPGA_CONTROL, 4, &believed, &consumed);
        if (!NT_SUCCESS(status)) return status;
        /* consumed counts only words that left, so the loop ends once every whole word has been
           taken. */
        done += consumed;
    }
    /* Length 10 gives two whole words and a last word holding bytes 8 and 9 in its low 16 bits.
       The FIFO count (mask 0xF0) must reach 0 before going on. */
    if (Length % 4) {
        ULONG w = 0;
        for (ULONG i = 0; i < Length % 4; ++i) w |= (ULONG)Image[4 * words + i] << (8 * i);
        PciBridgeWrite(Context, PCI_REG_FPGA_DATA, w);
        status = PciWaitBits(Context, PCI_REG_FPGA_CONTROL, 0xF0u, 0, NULL);
        if (!NT_SUCCESS(status)) return status;
    }
    /* Bit 2 of FPGA control must come up after the data. */
    status = PciWaitBits(Context, PCI_REG_FPGA_CONTROL, 0x4u, 0x4u, NULL);
    if (!NT_SUCCESS(status)) return status;
    /* When Length is a multiple of 4, no padded word was sent, so a zero word is written and
       drained instead. */
    if (Length % 4 == 0) {
        PciBridgeWrite(Context, PCI_REG_FPGA_DATA, 0);
        status = PciWaitBits(Context, PCI_REG_FPGA_CONTROL, 0xF0u, 0, NULL);
        if (!NT_SUCCESS(status)) return status;
    }
    /* Configuration mode is left here only on success; a timeout returns at once. */
    PciBridgeWrite(Context, PCI_REG_FPGA_MODE, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS PciIoctlLoadFpga(PPCI_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG length = Stack->Parameters.DeviceIoControl.InputBufferLength;
    NTSTATUS status;
    if (length == 0 || !Irp->AssociatedIrp.SystemBuffer) return STATUS_INVALID_PARAMETER;
    AcquireContextLock(&Context->Common);
    /* Loading needs bit 0 of the power level set and holds the context lock for the whole image;
       on success Information reports the whole input length. */
    if ((PowerLevelOf(Context->Common.StateWord) & 1u) == 0) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        status = PciLoadFpgaLocked(Context, (const UCHAR *)Irp->AssociatedIrp.SystemBuffer, length);
        if (NT_SUCCESS(status)) Irp->IoStatus.Information = length;
    }
    ReleaseContextLock(&Context->Common);
    return status;
}

/* ---- SPI ---------------------------------------------------------------------------------------- */

static NTSTATUS PciIoctlSpiSelect(PPCI_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UCHAR device;
    /* The input is exactly one byte naming the device. */
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != 1 || !Irp->AssociatedIrp.SystemBuffer)
        return STATUS_INVALID_PARAMETER;
    device = *(const UCHAR *)Irp->AssociatedIrp.SystemBuffer;
    KeWaitForSingleObject(&Context->SpiLock, Executive, KernelMode, FALSE, NULL);
    /* Flash clears bit 0 and sets 0x400, MCU does the reverse, and any other value sets both.
       Later lane changes build on the shadow, so it is changed and written under SpiLock. */
    if (device == VORLIK_SPI_FLASH) Context->SpiShadow = (Context->SpiShadow & ~1u) | 0x400u;
    else if (device == VORLIK_SPI_MCU) Context->SpiShadow = (Context->SpiShadow & ~0x400u) | 1u;
    else Context->SpiShadow |= 0x401u;
    PciBridgeWrite(Context, PCI_REG_SPI_CONTROL, Context->SpiShadow);
    KeReleaseMutex(&Context->SpiLock, FALSE);
    return STATUS_SUCCESS;
}

static void PciSpiSetLanes(PPCI_CONTEXT Context, ULONG Lanes, BOOLEAN Capture)
{
    /* Bits 1 to 4 select byte lanes and bit 9 turns on receive capture; all other shadow bits are
       kept. */
    Context->SpiShadow = (Context->SpiShadow & ~0x21Eu) | Lanes | (Capture ? 0x200u : 0);
    PciBridgeWrite(Context, PCI_REG_SPI_CONTROL, Context->SpiShadow);
}

/* Packs n bytes, at most four, little-endian into a word; StoreWord does the reverse. */
static ULONG LoadWord(const UCHAR *p, ULONG n)
{
    ULONG w = 0;
    for (ULONG i = 0; i < n; ++i) w |= (ULONG)p[i] << (8 * i);
    return w;
}

static void StoreWord(UCHAR *p, ULONG w, ULONG n)
{
    for (ULONG i = 0; i < n; ++i) p[i] = (UCHAR)(w >> (8 * i));
}

/* Shifts Length bytes: In (null: the dummy word) out, and with Out the bytes received back. */
static NTSTATUS PciSpiShift(PPCI_CONTEXT Context, const UCHAR *In, UCHAR *Out, ULONG Length)
{
    /* Called with SpiLock held, since it rewrites SpiShadow. Whole words use all four lanes with
       at most two in the FIFO, counted at shift 5. When capturing, each consumed word is matched
       by one read of the receive register. */
    ULONG words = Length / 4, rest = Length % 4, sent = 0, done = 0, believed = 0, consumed;
    BOOLEAN capture = Out != NULL;
    NTSTATUS status;
    if (words) {
        PciSpiSetLanes(Context, 0x1Eu, capture);
        while (done < words) {
            while (sent < words && believed < 2) {
                PciBridgeWrite(Context, PCI_REG_SPI_TX, In ? LoadWord(In + 4 * sent, 4) : 0x55555555u);
                ++sent;
                ++believed;
            }
            status = PciWaitFifoChange(Context, PCI_REG_SPI_CONTROL, 5, &believed, &consumed);
            if (!NT_SUCCESS(status)) return status;
            for (ULONG i = 0; i < consumed && done < words; ++i, ++done)
                if (capture) StoreWord(Out + 4 * done, PciBridgeRead(Context, PCI_REG_SPI_RX), 4);
        }
    }
    if (rest) {
        /* Sets one lane bit per trailing byte: 1 byte gives 0x2, 2 bytes give 0x6 and 3 bytes give
           0xE. */
        PciSpiSetLanes(Context, ((1u << rest) * 2u - 2u), capture);
        PciBridgeWrite(Context, PCI_REG_SPI_TX, In ? LoadWord(In + 4 * words, rest) : 0x55555555u);
        /* The tail waits for the count (mask 0x1E0) to reach 0 before its reply word is read. */
        status = PciWaitBits(Context, PCI_REG_SPI_CONTROL, 0x1E0u, 0, NULL);
        if (!NT_SUCCESS(status)) return status;
        if (capture) StoreWord(Out + 4 * words, PciBridgeRead(Context, PCI_REG_SPI_RX), rest);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS PciIoctlSpi(PPCI_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Code)
{
    ULONG inLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG length;
    NTSTATUS status;
    /* A write uses the input length and a read the output length, while a transfer needs both to
       be equal. A zero length succeeds without touching the device. */
    if (Code == IOCTL_VORLIK_PCI_SPI_WRITE) length = inLength;
    else if (Code == IOCTL_VORLIK_PCI_SPI_READ) length = outLength;
    else if (inLength != outLength) return STATUS_INVALID_PARAMETER;
    else length = inLength;
    if (length == 0) return STATUS_SUCCESS;
    if (!buffer) return STATUS_INVALID_PARAMETER;

    /* The input and output share the system buffer: a transfer sends from a copy. */
    PUCHAR input = NULL;
    if (Code == IOCTL_VORLIK_PCI_SPI_TRANSFER) {
        input = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, length, VORLIK_POOL_TAG);
        if (!input) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(input, buffer, length);
    }
    /* SpiLock keeps the shift and its lane changes whole against select, power-up and cleanup. */
    KeWaitForSingleObject(&Context->SpiLock, Executive, KernelMode, FALSE, NULL);
    switch (Code) {
    case IOCTL_VORLIK_PCI_SPI_WRITE: status = PciSpiShift(Context, buffer, NULL, length); break;
    case IOCTL_VORLIK_PCI_SPI_READ: status = PciSpiShift(Context, NULL, buffer, length); break;
    default: status = PciSpiShift(Context, input, buffer, length); break;
    }
    KeReleaseMutex(&Context->SpiLock, FALSE);
    if (input) ExFreePoolWithTag(input, VORLIK_POOL_TAG);
    /* A write returns nothing: the I/O manager copies Information bytes into the caller's
     * output buffer, whatever its size. */
    if (NT_SUCCESS(status) && Code != IOCTL_VORLIK_PCI_SPI_WRITE) Irp->IoStatus.Information = length;
    return status;
}

/* ---- register lists ------------------------------------------------------------------------ */

/* Bridge registers user mode may read: status, firmware words and temperatures. The others
 * drive interrupts, DMA descriptors, power and the SPI engine, which only the driver may touch. */
static BOOLEAN BridgeReadAllowed(ULONG Offset)
{
    switch (Offset) {
    case PCI_REG_FIRMWARE0: case PCI_REG_FIRMWARE1: case PCI_REG_TEMP_A: case PCI_REG_TEMP_B:
    case PCI_REG_TEMP_C: case PCI_REG_STATUS:
        return TRUE;
    default:
        return FALSE;
    }
}

static BOOLEAN OffsetInBar(PPCI_CONTEXT Context, ULONG Bar, ULONG Offset)
{
    /* Offsets must be 4-aligned with the whole word inside the BAR; the 64-bit sum keeps
       0xFFFFFFFC + 4 from wrapping to 0. */
    return (Offset & 3u) == 0 && (ULONGLONG)Offset + 4u <= Context->Bars[Bar].Length;
}

static NTSTATUS PciIoctlRegisters(PPCI_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack, ULONG Code)
{
    ULONG inLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    BOOLEAN read = Code == IOCTL_VORLIK_PCI_READ_REGS;
    ULONG bar, count, entry = read ? 4u : 8u;
    NTSTATUS status = STATUS_SUCCESS;

    /* The input is a 4-byte BAR index and a 4-byte count, then count offsets for a read or count
       offset/value pairs for a write. The minimum is the header plus one entry. */
    if (!buffer || inLength < (read ? 12u : 16u)) return STATUS_INVALID_PARAMETER;
    bar = ((const ULONG *)buffer)[0];
    count = ((const ULONG *)buffer)[1];
    /* 64-bit sizes: 8 + 8 x count wraps in 32 bits for counts near 2^29. */
    if (bar > 1 || count == 0 || (ULONGLONG)inLength < 8ull + (ULONGLONG)entry * count) return STATUS_INVALID_PARAMETER;
    /* Three reads need 8 + 4 x 3 = 20 input bytes and 12 output bytes. */
    if (read && (ULONGLONG)outLength < 4ull * count) return STATUS_INVALID_PARAMETER;
    /* A write-read with no output buffer still writes and reads back, but returns nothing. */
    if (Code == IOCTL_VORLIK_PCI_WRITE_READ_REGS && outLength != 0 && (ULONGLONG)outLength < 4ull * count)
        return STATUS_INVALID_PARAMETER;

    /* Bridge registers: reads of the status, firmware and temperature registers only, and no
     * writes at all, whatever the order of the list. */
    if (bar == 1 && Irp->RequestorMode != KernelMode) {
        if (!read) return STATUS_INVALID_PARAMETER;
        /* Every offset is checked before the lock is taken, so a rejected list reaches no
           register; kernel-mode callers skip this check. */
        for (ULONG i = 0; i < count; ++i)
            if (!BridgeReadAllowed(((const ULONG *)(buffer + 8))[i])) return STATUS_INVALID_PARAMETER;
    }

    AcquireContextLock(&Context->Common);
    /* BAR 0 is reachable only while bit 0 of the power level is set. */
    if (bar == 0 && (PowerLevelOf(Context->Common.StateWord) & 1u) == 0) {
        ReleaseContextLock(&Context->Common);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (read) {
        /* The values overlay the offsets already consumed. */
        ULONG *slots = (ULONG *)buffer;
        for (ULONG i = 0; i < count; ++i) {
            ULONG offset = ((const ULONG *)(buffer + 8))[i];
            /* An offset that is unaligned or past the BAR stops the list. The registers before it
               have already been read or written, and Information stays 0. */
            if (!OffsetInBar(Context, bar, offset)) { status = STATUS_INVALID_PARAMETER; break; }
            /* Slot i is written after offset i has been read and lands on bytes 4i, so slot 2
               covers offset 0. */
            slots[i] = PciRead(Context, bar, offset);
        }
        if (NT_SUCCESS(status)) Irp->IoStatus.Information = 4u * count;
    } else {
        BOOLEAN readBack = Code == IOCTL_VORLIK_PCI_WRITE_READ_REGS && outLength != 0;
        ULONG *values = (ULONG *)buffer;
        for (ULONG i = 0; i < count; ++i) {
            const ULONG *pair = (const ULONG *)(buffer + 8 + 8ull * i);
            ULONG offset = pair[0], value = pair[1];
            if (!OffsetInBar(Context, bar, offset)) { status = STATUS_INVALID_PARAMETER; break; }
            PciWrite(Context, bar, offset, value);
            if (Code == IOCTL_VORLIK_PCI_WRITE_READ_REGS) {
                /* Each register is read back right after its write, even with no output buffer to
                   take the value. */
                ULONG back = PciRead(Context, bar, offset);
                /* Slot i lies before pair i + 1 (4i + 4 <= 8 + 8i), so nothing unread is lost. */
                if (readBack) values[i] = back;
            }
        }
        if (NT_SUCCESS(status) && readBack) Irp->IoStatus.Information = 4u * count;
    }
    ReleaseContextLock(&Context->Common);
    return status;
}

/* ---- dispatch ------------------------------------------------------------------------------------ */

static NTSTATUS PciDeviceControl(PFDO_EXTENSION Ext, PIRP Irp)
{
    PPCI_CONTEXT context = PciContextOf(Ext);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    /* Cleared before dispatch, so a failing handler returns no data. */
    Irp->IoStatus.Information = 0;
    switch (code) {
    case IOCTL_VORLIK_PCI_LOAD_FPGA: return PciIoctlLoadFpga(context, Irp, stack);
    case IOCTL_VORLIK_PCI_READ_REGS:
    case IOCTL_VORLIK_PCI_WRITE_REGS:
    case IOCTL_VORLIK_PCI_WRITE_READ_REGS: return PciIoctlRegisters(context, Irp, stack, code);
    case IOCTL_VORLIK_PCI_SPI_SELECT: return PciIoctlSpiSelect(context, Irp, stack);
    case IOCTL_VORLIK_PCI_SPI_READ:
    case IOCTL_VORLIK_PCI_SPI_WRITE:
    case IOCTL_VORLIK_PCI_SPI_TRANSFER: return PciIoctlSpi(context, Irp, stack, code);
    case IOCTL_VORLIK_PCI_OPEN_RX_CHANNEL: return PciIoctlOpenChannel(context, TRUE, Irp);
    case IOCTL_VORLIK_PCI_OPEN_TX_CHANNEL: return PciIoctlOpenChannel(context, FALSE, Irp);
    case IOCTL_VORLIK_PCI_CLOSE_RX_CHANNEL: return PciIoctlCloseChannel(context, TRUE, Irp);
    case IOCTL_VORLIK_PCI_CLOSE_TX_CHANNEL: return PciIoctlCloseChannel(context, FALSE, Irp);
    case IOCTL_VORLIK_PCI_READ_BLOCK: return PciIoctlDmaTransfer(context, TRUE, Irp);
    case IOCTL_VORLIK_PCI_WRITE_BLOCK: return PciIoctlDmaTransfer(context, FALSE, Irp);
    /* Codes not listed here go to the shared handler. */
    default: return CommonDeviceControl(&context->Common, Irp, stack);
    }
}

/* Fills the table that CreateFunctionDevice copies after a PCI Express match. AfterAttach is left
   as the caller's zeroing set it, so it is skipped. */
void PciInitOps(PBACKEND_OPS Table)
{
    Table->ContextSize = sizeof(PCI_CONTEXT);
    Table->BusKind = VORLIK_BUS_KIND_PCIE;
    Table->Ops.Start = PciStartDevice;
    Table->Ops.Stop = PciStopDevice;
    Table->Ops.PowerUp = PciPowerUp;
    Table->Ops.PowerDown = PciPowerDown;
    Table->Ops.InitContext = PciInitContext;
    Table->Ops.FreeContext = PciFreeContext;
    Table->Ops.OnCreate = PciOnCreate;
    Table->Ops.OnCleanup = PciOnCleanup;
    Table->Ops.OnClose = PciOnClose;
    Table->Ops.DeviceControl = PciDeviceControl;
}
