/* Test-side control of the simulated kernel's PCI services: what the bus assigns a device at
 * start, the card's register ranges behind physical addresses, raising its interrupt, and the
 * card's view of host memory through bus addresses. */
#ifndef VORLIK_SIMPCICONTROL_H
#define VORLIK_SIMPCICONTROL_H

#include "simcontrol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The start IRP of the node carries these lists (copied; null: none). */
void SimNodeSetResources(SimDeviceNode *node, const CM_RESOURCE_LIST *raw, ULONG rawBytes,
                         const CM_RESOURCE_LIST *translated, ULONG translatedBytes);

/* A register range at a physical address; MmMapIoSpace of it maps these callbacks. */
void SimRegisterIoSpace(ULONGLONG physical, ULONG length, SimRegisterRead read, SimRegisterWrite write,
                        void *context);
void SimUnregisterIoSpace(ULONGLONG physical);
ULONG SimLiveIoMappings(void);

/* Runs the service routine connected to the vector (if any) on a simulated processor at the
 * interrupt's IRQL under its spin lock. False when nothing is connected. */
BOOLEAN SimRaiseInterrupt(ULONG vector);
ULONG SimLiveInterrupts(void);

/* The device's bus-master access to host memory: false (and nothing moved) when any byte of
 * the range is not mapped for DMA at that moment. */
BOOLEAN SimDmaWrite(ULONGLONG bus, const void *data, ULONG length);
BOOLEAN SimDmaRead(ULONGLONG bus, void *data, ULONG length);
/* Adapters, common buffers and scatter/gather lists not yet returned. */
ULONG SimLiveDmaObjects(void);
/* The next GetScatterGatherList calls fail with this status (0: none). */
void SimFailScatterGather(NTSTATUS status);
/* GetScatterGatherList defers the execution routine to a DPC instead of calling it at once. */
void SimDeferScatterGather(BOOLEAN defer);
/* GetScatterGatherList cuts each page into this many elements, as an adapter with a short
 * maximum segment would (0 or 1: one element per page). */
void SimSplitScatterGather(ULONG pieces);

#ifdef __cplusplus
}
#endif

#endif
