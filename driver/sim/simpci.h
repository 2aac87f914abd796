/* Simulated kernel, PCI side: hardware resources of a started device, I/O space mapping,
 * interrupt objects, the DMA adapter (common buffers, scatter/gather lists) and fast mutexes.
 * Names follow the kernel's so the PCI Express back end builds unchanged against the DDK.
 * Included by simkernel.h. */
#ifndef VORLIK_SIMPCI_H
#define VORLIK_SIMPCI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Unlinks the first entry after the head and returns it. On an empty list Flink is the head
   itself, so test IsListEmpty before calling. RemoveEntryList comes from simusb.h and must already
   be declared when this header is read. */
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

/* Physical and bus addresses share this 64-bit integer type, so an address above 4 GB passes
   through unchanged. */
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
/* One bit per processor, as wide as a pointer. */
typedef ULONG_PTR KAFFINITY;

/* ---- hardware resources ---------------------------------------------------------------------- */
typedef enum _INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5 } INTERFACE_TYPE;
/* LevelSensitive is 0 and Latched is 1, the same values as CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE
   and CM_RESOURCE_INTERRUPT_LATCHED in a descriptor's Flags. */
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

/* Values of a partial descriptor's Type byte; it decides which arm of the union u holds valid
   data. */
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
/* Values of a partial descriptor's ShareDisposition byte. */
#define CmResourceShareDeviceExclusive 1
#define CmResourceShareShared 3
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
#define CM_RESOURCE_INTERRUPT_LATCHED 1

#pragma pack(push, 4)
/* Under pack(4) the union starts right after the four header bytes, even though Memory.Start is 64
   bits wide. */
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            /* Valid only when Type is CmResourceTypeInterrupt. */
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            /* Valid when Type is CmResourceTypeMemory. MmMapIoSpace of Start reaches a range only
               if SimRegisterIoSpace registered one at that address. */
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

/* PartialDescriptors is declared with one element but holds Count of them. A list with Count 3
   takes the offset of PartialDescriptors plus three descriptor sizes. */
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

/* Each full descriptor grows with its own partial Count, so indexing List[i] holds only while
   every earlier full descriptor has exactly one partial descriptor. Otherwise walk by computed
   sizes. */
struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
#pragma pack(pop)

/* ---- I/O space ------------------------------------------------------------------------------- */
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
/* Takes the base address that MmMapIoSpace returned. */
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

/* ---- interrupts -------------------------------------------------------------------------------- */
struct _KINTERRUPT;
/* Opaque handle: no member of the interrupt object is visible to the driver. */
typedef struct _KINTERRUPT *PKINTERRUPT;
/* As SimRaiseInterrupt describes, it runs at the interrupt's IRQL holding the interrupt's spin
   lock. By the kernel's convention the BOOLEAN tells whether the routine handled the interrupt. */
typedef BOOLEAN KSERVICE_ROUTINE(PKINTERRUPT Interrupt, PVOID ServiceContext);
typedef KSERVICE_ROUTINE *PKSERVICE_ROUTINE;

/* Version value of IO_CONNECT_INTERRUPT_PARAMETERS that selects the FullySpecified arm, the only
   arm declared here. */
#define CONNECT_FULLY_SPECIFIED 0x1

typedef struct _IO_CONNECT_INTERRUPT_FULLY_SPECIFIED_PARAMETERS {
    PDEVICE_OBJECT PhysicalDeviceObject;
    /* Out parameter: the place that receives the connected interrupt object. */
    PKINTERRUPT *InterruptObject;
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    PKSPIN_LOCK SpinLock;
    KIRQL SynchronizeIrql;
    BOOLEAN FloatingSave;
    BOOLEAN ShareVector;
    ULONG Vector;
    KIRQL Irql;
    KINTERRUPT_MODE InterruptMode;
    KAFFINITY ProcessorEnableMask;
    USHORT Group;
} IO_CONNECT_INTERRUPT_FULLY_SPECIFIED_PARAMETERS;

typedef struct _IO_CONNECT_INTERRUPT_PARAMETERS {
    ULONG Version;
    union {
        IO_CONNECT_INTERRUPT_FULLY_SPECIFIED_PARAMETERS FullySpecified;
    };
} IO_CONNECT_INTERRUPT_PARAMETERS, *PIO_CONNECT_INTERRUPT_PARAMETERS;

/* ConnectionContext carries the interrupt object obtained when the interrupt was connected. */
typedef struct _IO_DISCONNECT_INTERRUPT_PARAMETERS {
    ULONG Version;
    union {
        PVOID Generic;
        PKINTERRUPT InterruptObject;
    } ConnectionContext;
} IO_DISCONNECT_INTERRUPT_PARAMETERS, *PIO_DISCONNECT_INTERRUPT_PARAMETERS;

NTSTATUS IoConnectInterruptEx(PIO_CONNECT_INTERRUPT_PARAMETERS Parameters);
void IoDisconnectInterruptEx(PIO_DISCONNECT_INTERRUPT_PARAMETERS Parameters);
/* Returns the IRQL to hand back to KeReleaseInterruptSpinLock. While the lock is held the service
   routine cannot run, because SimRaiseInterrupt runs it under the same lock. */
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql);
/* In the kernel this waits until DPCs already queued have run. A scatter/gather execution routine
   deferred through SimDeferScatterGather runs from such a DPC. */
void KeFlushQueuedDpcs(void);

/* ---- DMA adapter ------------------------------------------------------------------------------ */
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
/* Values of DEVICE_DESCRIPTION.Version. */
#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION2 2

/* The driver fills this and passes it to IoGetDmaAdapter. Master, ScatterGather and the
   address-width flags describe the device's DMA engine, and MaximumLength bounds one transfer. */
typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef struct _SCATTER_GATHER_ELEMENT {
    /* Address is a bus address, the kind SimDmaRead and SimDmaWrite take. */
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

/* Elements holds NumberOfElements entries beyond its declared one. With SimSplitScatterGather(4),
   a buffer covering two pages comes back as eight elements. */
typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;
/* Receives the list built by GetScatterGatherList, either during that call or later from a DPC
   when SimDeferScatterGather is on. Context is the value given to GetScatterGatherList. */
typedef void DRIVER_LIST_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                                 PVOID Context);
typedef DRIVER_LIST_CONTROL *PDRIVER_LIST_CONTROL;

/* Reached through DMA_ADAPTER.DmaOperations. SimLiveDmaObjects counts every adapter, common buffer
   and list handed out until its matching put or free call. */
typedef struct _DMA_OPERATIONS {
    ULONG Size;
    void (*PutDmaAdapter)(PDMA_ADAPTER DmaAdapter);
    /* Returns the virtual address and writes the device-visible address to LogicalAddress.
       FreeCommonBuffer later takes the same Length, both addresses and CacheEnabled. */
    PVOID (*AllocateCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                  BOOLEAN CacheEnabled);
    void (*FreeCommonBuffer)(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                             PVOID VirtualAddress, BOOLEAN CacheEnabled);
    /* Fails with the status set through SimFailScatterGather while one is set. Each list it yields
       goes back through PutScatterGatherList with the same WriteToDevice. */
    NTSTATUS (*GetScatterGatherList)(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                     PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                     PVOID Context, BOOLEAN WriteToDevice);
    void (*PutScatterGatherList)(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                 BOOLEAN WriteToDevice);
} DMA_OPERATIONS, *PDMA_OPERATIONS;

/* Released through DmaOperations->PutDmaAdapter. */
struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

/* Writes to NumberOfMapRegisters how many map registers the adapter grants. */
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);
/* Evaluates each argument once and discards it, so the call does nothing yet raises no
   unused-variable warnings. */
#define KeFlushIoBuffers(Mdl, ReadOperation, DmaOperation) ((void)(Mdl), (void)(ReadOperation), (void)(DmaOperation))

/* ---- fast mutex ------------------------------------------------------------------------------- */
typedef struct _FAST_MUTEX {
    /* Event, Owner and OldIrql are kept by the Ex* functions below; ExInitializeFastMutex must run
       before the first acquire. */
    KEVENT Event;
    PKTHREAD Owner;
    KIRQL OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);

#ifdef __cplusplus
}
#endif

#endif
