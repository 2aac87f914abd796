/* VORLIKx64 generic layer: device extension, back-end operations table and the common
 * back-end context head shared by the USB and PCI Express back ends. */
#ifndef VORLIK_DRIVER_H
#define VORLIK_DRIVER_H

#include "vorlik_kernel.h"
#include "vorlik_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORLIK_POOL_TAG 0x6B6C7276u /* 'vrlk' in memory order */

typedef enum _PNP_STATE {
    PnpStateNotStarted = 0,
    PnpStateStarted = 1,
    PnpStateStopPending = 2,
    PnpStateStopped = 3,
    PnpStateRemovePending = 4,
    PnpStateSurpriseRemoved = 5,
    PnpStateRemoved = 6
} PNP_STATE;

#define VORLIK_BUS_KIND_PCIE 0
#define VORLIK_BUS_KIND_USB 1

typedef struct _FDO_EXTENSION FDO_EXTENSION, *PFDO_EXTENSION;
typedef struct _BACKEND_CONTEXT BACKEND_CONTEXT, *PBACKEND_CONTEXT;

typedef NTSTATUS (*BACKEND_START)(PFDO_EXTENSION Ext, PCM_RESOURCE_LIST Raw, PCM_RESOURCE_LIST Translated);
typedef NTSTATUS (*BACKEND_STOP)(PFDO_EXTENSION Ext);
typedef NTSTATUS (*BACKEND_POWER_UP)(PFDO_EXTENSION Ext, DEVICE_POWER_STATE PreviousState);
typedef NTSTATUS (*BACKEND_POWER_DOWN)(PFDO_EXTENSION Ext, DEVICE_POWER_STATE NewState);
typedef NTSTATUS (*BACKEND_EXT_OP)(PFDO_EXTENSION Ext);
typedef NTSTATUS (*BACKEND_ON_CREATE)(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject);
typedef void (*BACKEND_FILE_OP)(PFDO_EXTENSION Ext, PFILE_OBJECT FileObject);
typedef NTSTATUS (*BACKEND_DEVICE_CONTROL)(PFDO_EXTENSION Ext, PIRP Irp);

/* Operations the generic layer calls; any may be absent (null). */
typedef struct _BACKEND_OPERATIONS {
    BACKEND_START Start;
    BACKEND_STOP Stop;
    BACKEND_POWER_UP PowerUp;
    BACKEND_POWER_DOWN PowerDown;
    BACKEND_EXT_OP InitContext;
    BACKEND_EXT_OP AfterAttach;
    BACKEND_EXT_OP FreeContext;
    BACKEND_ON_CREATE OnCreate;
    BACKEND_FILE_OP OnCleanup;
    BACKEND_FILE_OP OnClose;
    BACKEND_DEVICE_CONTROL DeviceControl;
} BACKEND_OPERATIONS;

typedef struct _BACKEND_OPS {
    ULONG ContextSize; /* sizeof the bus context; it begins with BACKEND_CONTEXT */
    UCHAR BusKind;
    GUID InterfaceClass;
    BACKEND_OPERATIONS Ops;
} BACKEND_OPS, *PBACKEND_OPS;

struct _FDO_EXTENSION {
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    IO_REMOVE_LOCK RemoveLock;
    BOOLEAN HardwareStarted;
    PBACKEND_CONTEXT Context;
    PNP_STATE PnpState;
    PNP_STATE PreviousPnpState;
    SYSTEM_POWER_STATE SystemPowerState;
    DEVICE_POWER_STATE DevicePowerState;
    BACKEND_OPERATIONS Ops;
    KMUTEX DeviceMutex; /* PnP state, previous state, open-handle count, control admission */
    ULONG OpenHandleCount;
    UCHAR BusKind;
    UNICODE_STRING InterfaceName;
    /* Control requests that may reach the hardware are admitted only while it runs; the
     * stop path waits for the admitted ones to leave before the back end unmaps it. */
    BOOLEAN HardwareAccessOpen;
    ULONG ControlsInFlight;
    KEVENT ControlsDrained; /* notification; signalled while ControlsInFlight is 0 */
};

typedef NTSTATUS (*BACKEND_READ_HEALTH)(PBACKEND_CONTEXT Context, BOOLEAN *OverLimit);
typedef NTSTATUS (*BACKEND_SET_POWER_LEVEL)(PBACKEND_CONTEXT Context, UCHAR Level);

/* Head of both bus contexts; every change of StateWord is made under ContextLock. */
struct _BACKEND_CONTEXT {
    PFDO_EXTENSION Extension;
    KMUTEX ContextLock;
    ERESOURCE PipeTableLock;
    UCHAR BusType;
    USHORT VendorId;
    USHORT ProductId;
    USHORT Reserved[2];
    USHORT Firmware[4];
    ULONG StateWord;
    PKTHREAD HealthThread;
    KEVENT HealthStopEvent;
    BACKEND_READ_HEALTH ReadHealth;
    BACKEND_SET_POWER_LEVEL SetPowerLevel;
    PIRP StateWaiter;
    KSPIN_LOCK StateWaiterLock;
    ULONG WaiterLastSeen;
    PVOID PageableHandle;
    PFILE_OBJECT CleanedUpFile; /* the handle between its cleanup and its close */
};

/* Health monitor timing (100-ns units) and limit count. The simulation may shorten the period,
 * so that end-to-end runs on the real-time clock reach a fault without waiting half a minute. */
#ifdef VORLIK_SIM
extern LONGLONG VorlikHealthPeriod;
#define VORLIK_HEALTH_PERIOD VorlikHealthPeriod
#else
#define VORLIK_HEALTH_PERIOD (-20000000LL)
#endif
#define VORLIK_HEALTH_FAULT_COUNT 15

/* entry.c */
extern PDRIVER_OBJECT VorlikDriverObject;
DRIVER_INITIALIZE DriverEntry;
NTSTATUS AddDeviceForHardwareId(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo, PFDO_EXTENSION *Extension);
NTSTATUS MatchHardwareId(const WCHAR *Ids, ULONG LengthInChars, PBACKEND_OPS Table);
NTSTATUS ForwardIrpSynchronously(PDEVICE_OBJECT LowerDevice, PIRP Irp);
void DelayMilliseconds(ULONG Milliseconds);

/* Filled by the bus back ends. */
void UsbInitOps(PBACKEND_OPS Table);
void PciInitOps(PBACKEND_OPS Table);

/* dispatch.c */
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchReadWrite;
DRIVER_DISPATCH DispatchDeviceControl;
DRIVER_DISPATCH DispatchSystemControl;

/* pnp.c, power.c */
DRIVER_DISPATCH DispatchPnp;
DRIVER_DISPATCH DispatchPower;

/* state.c: state word, common control codes, health monitor */
NTSTATUS InitBackEndContext(PBACKEND_CONTEXT Context, PFDO_EXTENSION Extension);
void DeleteBackEndResource(PBACKEND_CONTEXT Context);
NTSTATUS CommonDeviceControl(PBACKEND_CONTEXT Context, PIRP Irp, PIO_STACK_LOCATION Stack);
void NotifyStateChange(PBACKEND_CONTEXT Context);
NTSTATUS StartHealthThread(PBACKEND_CONTEXT Context);
void StopHealthThread(PBACKEND_CONTEXT Context);
void UnlockPageable(PBACKEND_CONTEXT Context);
void AcquireContextLock(PBACKEND_CONTEXT Context);
void ReleaseContextLock(PBACKEND_CONTEXT Context);

/* State-word changes for the back ends' operations (each takes the context lock). */
void StateEnterD0(PBACKEND_CONTEXT Context);               /* power-up */
void StateLeaveD0(PBACKEND_CONTEXT Context);               /* power-down: level 0, monitor off, D0 clear */
void StateStopped(PBACKEND_CONTEXT Context);               /* stop: level 0, monitor off, STARTED clear */
void StateStarted(PBACKEND_CONTEXT Context);               /* (re)start: STARTED set */
void StateApplyPowerLevel(PBACKEND_CONTEXT Context, UCHAR Level); /* after the bus applied it */
/* Handle cleanup: power off, monitor off, the handle's state waiter cancelled; requests that
 * still arrive on the handle are refused (FileCleanedUp) until its close. */
void CleanupBackEndContext(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject);
BOOLEAN FileCleanedUp(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject);
/* Handle close: power off if anything powered the receiver since the cleanup. */
void CloseBackEndContext(PBACKEND_CONTEXT Context, PFILE_OBJECT FileObject);

#ifdef __cplusplus
}
#endif

#endif
