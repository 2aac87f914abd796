/* PCI Express back end: the card's context, its bridge registers and the DMA channels shared
 * by the control path (pci.c) and the DMA path (pci_dma.c). */
#ifndef VORLIK_PCI_BACKEND_H
#define VORLIK_PCI_BACKEND_H

#include "vorlik_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bridge registers (BAR 1). */
#define PCI_REG_INT_ENABLE   0x080u
#define PCI_REG_INT_STATUS   0x084u
#define PCI_REG_FIRMWARE0    0x088u
#define PCI_REG_TX_ENABLES   0x400u
#define PCI_REG_RX_ENABLES   0x404u
#define PCI_REG_TX_COMPLETE  0x408u
#define PCI_REG_RX_COMPLETE  0x40Cu
#define PCI_REG_TX_SLOTS     0x420u
#define PCI_REG_RX_SLOTS     0x5A0u
#define PCI_REG_SPI_CONTROL  0xF08u
#define PCI_REG_SPI_TX       0xF0Cu
#define PCI_REG_SPI_RX       0xF10u
#define PCI_REG_FIRMWARE1    0xF14u
#define PCI_REG_TEMP_A       0xF24u
#define PCI_REG_STATUS       0xF34u
#define PCI_REG_POWER        0xF3Cu
#define PCI_REG_TEMP_C       0xF40u
#define PCI_REG_TEMP_B       0xF44u
#define PCI_REG_FPGA_CONTROL 0xF60u
#define PCI_REG_FPGA_DATA    0xF64u
#define PCI_REG_FPGA_MODE    0xF70u

#define PCI_INT_TX 0x1u
#define PCI_INT_RX 0x2u
#define PCI_SPI_IDLE 0x403u

#define PCI_SLOT_STRIDE 12u
#define PCI_CHANNEL_STRIDE 24u
#define PCI_PAGE 4096u
/* Blocks above this are refused: the library's largest is under 2 MB, and the page count of a
 * block must stay far from any 32-bit wrap. */
#define PCI_MAX_BLOCK_SIZE 0x1000000u

typedef struct _PCI_BAR {
    volatile ULONG *Base;
    ULONG Length;
} PCI_BAR;

typedef struct _DMA_SLOT {
    PIRP Irp;
    ULONGLONG ListBusAddress;
    PUCHAR ListVirtual;
} DMA_SLOT, *PDMA_SLOT;

typedef struct _DMA_CHANNEL {
    ULONG Index;
    DMA_SLOT Slots[2];
    ULONG SlotsInUse;
    ULONG NextComplete;
    ULONG NextProgram;
    ULONG BlockSize;
    BOOLEAN Receive;
    BOOLEAN Open;
    KSPIN_LOCK Lock;
    FAST_MUTEX SetupMutex;
    LIST_ENTRY Queue;
    ULONG ListLength;
    KEVENT SetupIdle;
    ULONG SetupsInFlight;
    ULONG EarlyBits; /* completion bits of slots that finished before the slot due first, or
                      * (closing) that were read before the channel was disabled */
} DMA_CHANNEL, *PDMA_CHANNEL;

/* Per direction: completions for the DPC, completions for the thread, interrupt mask, enables;
 * then, under the interrupt spin lock, the slot bits of disabled channels whose close waits
 * for the card, and the completions the card reported for them. */
typedef struct _DMA_KIND {
    ULONG DpcBits;
    ULONG ThreadBits;
    ULONG Mask;
    ULONG Enables;
    ULONG Closing;
    ULONG ClosingDone;
} DMA_KIND, *PDMA_KIND;

typedef struct _PCI_CONTEXT {
    BACKEND_CONTEXT Common;
    PCI_BAR Bars[2];
    PDMA_ADAPTER DmaAdapter;
    PKINTERRUPT Interrupt;
    ULONG InterruptEnable;
    ULONG SpiShadow;
    DMA_KIND Rx;
    DMA_CHANNEL RxChannels[VORLIK_RX_CHANNELS];
    DMA_KIND Tx;
    DMA_CHANNEL TxChannels[VORLIK_TX_CHANNELS];
    KDPC Dpc;
    PKTHREAD StreamThread;
    KEVENT StreamEvent;
    BOOLEAN StreamStop;
    /* The card read all ones where a completion or status word was expected: it is gone from
     * the bus (surprise removal). Set under the interrupt spin lock; from then on its pending
     * and new blocks fail, none reported written. */
    volatile BOOLEAN CardGone;
    KSPIN_LOCK StreamLock;
    KMUTEX SpiLock; /* one SPI request at a time: they share the control shadow and the engine */
} PCI_CONTEXT, *PPCI_CONTEXT;

/* A full fence: the DDK for x64 offers no KeMemoryBarrier to our compiler. */
#define PciFullBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)

static inline ULONG PciRead(PPCI_CONTEXT Context, ULONG Bar, ULONG Offset)
{
    return READ_REGISTER_ULONG((volatile ULONG *)((volatile UCHAR *)Context->Bars[Bar].Base + Offset));
}

static inline void PciWrite(PPCI_CONTEXT Context, ULONG Bar, ULONG Offset, ULONG Value)
{
    WRITE_REGISTER_ULONG((volatile ULONG *)((volatile UCHAR *)Context->Bars[Bar].Base + Offset), Value);
    PciFullBarrier();
}

#define PciBridgeRead(c, o) PciRead((c), 1, (o))
#define PciBridgeWrite(c, o, v) PciWrite((c), 1, (o), (v))

/* pci_dma.c */
void PciInitChannels(PPCI_CONTEXT Context);
NTSTATUS PciIoctlOpenChannel(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp);
NTSTATUS PciIoctlCloseChannel(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp);
NTSTATUS PciIoctlDmaTransfer(PPCI_CONTEXT Context, BOOLEAN Receive, PIRP Irp);
void PciCloseAllChannels(PPCI_CONTEXT Context);
void PciStopStreamThread(PPCI_CONTEXT Context);
KSERVICE_ROUTINE PciInterruptService;
void PciDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

#ifdef __cplusplus
}
#endif

#endif
