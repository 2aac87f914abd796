/* Test-side control of the simulated kernel: device nodes and the PnP/power manager, the user
 * side of the I/O manager (open, control requests, overlapped completion, cancel, close), the
 * virtual clock, pool accounting with failure injection and the fault log. */
#ifndef VORLIK_SIMCONTROL_H
#define VORLIK_SIMCONTROL_H

#include "simkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- faults the simulation detected (bad IRQL, double completion, unbalanced locks ...) --- */
/* Number of faults recorded since the last call; copies the first into text (may be null). */
ULONG SimTakeFaults(char *text, ULONG textSize);

/* ---- driver loading ---------------------------------------------------------------------- */
/* Runs DriverEntry on a fresh driver object; the object lives until SimUnloadDriver. */
PDRIVER_OBJECT SimLoadDriver(DRIVER_INITIALIZE *entry);
void SimUnloadDriver(PDRIVER_OBJECT driver);

/* ---- device nodes and the PnP manager ---------------------------------------------------- */
typedef struct SimDeviceNode SimDeviceNode;
typedef NTSTATUS (*SimPdoHandler)(SimDeviceNode *node, PIRP irp, void *context);

/* A bus device (PDO) with the given hardware identifiers (multi-string, double-NUL ended). */
SimDeviceNode *SimCreateNode(const WCHAR *hardwareIds);
/* From the given hardware-id query on (1 = the first), the bus reports the property as only
 * `bytes` long (a prefix of the identifiers), as a bus whose answer changed between queries. */
void SimNodeShortenHardwareIds(SimDeviceNode *node, ULONG fromQuery, ULONG bytes);
/* Runs the driver's AddDevice on the node; returns its status. */
NTSTATUS SimAddDevice(SimDeviceNode *node, PDRIVER_OBJECT driver);
/* Deletes the PDO (after removal, or when AddDevice failed). */
void SimDeleteNode(SimDeviceNode *node);
PDEVICE_OBJECT SimNodePdo(SimDeviceNode *node);
PDEVICE_OBJECT SimNodeTop(SimDeviceNode *node); /* top of the stack, null once removed */
/* The bus driver answers the given PnP minor with this status (default: success). */
void SimNodeSetPnpResult(SimDeviceNode *node, UCHAR minor, NTSTATUS status);
/* Replaces the bus driver's handling of one major function (later buses plug in here). */
void SimNodeSetHandler(SimDeviceNode *node, UCHAR major, SimPdoHandler handler, void *context);
DEVICE_POWER_STATE SimNodeFdoPowerState(SimDeviceNode *node); /* last PoSetPowerState of the FDO */

/* Sends one PnP IRP from a system thread and waits for it; returns its final status. For
 * QUERY_CAPABILITIES, caps (may be null) receives the answer. */
NTSTATUS SimPnp(SimDeviceNode *node, UCHAR minor, PDEVICE_CAPABILITIES caps);
/* Sends a system power IRP (IRP_MN_SET_POWER) and waits for it. */
NTSTATUS SimSetSystemPower(SimDeviceNode *node, SYSTEM_POWER_STATE state);

/* ---- asynchronous requests (user I/O and PnP) -------------------------------------------- */
typedef struct SimRequest SimRequest;
typedef void (*SimRequestCallback)(SimRequest *request, void *context);
SimRequest *SimPnpBegin(SimDeviceNode *node, UCHAR minor);
BOOLEAN SimRequestWait(SimRequest *request, ULONG realMilliseconds);
BOOLEAN SimRequestDone(SimRequest *request);
NTSTATUS SimRequestStatus(SimRequest *request);
ULONG_PTR SimRequestInformation(SimRequest *request);
NTSTATUS SimRequestDispatchStatus(SimRequest *request); /* what the dispatch routine returned */
BOOLEAN SimRequestCancel(SimRequest *request);
void SimRequestFree(SimRequest *request); /* waits for completion first */

/* ---- user side of the I/O manager -------------------------------------------------------- */
typedef struct SimHandle SimHandle;
/* Interface paths of a class whose instances are enabled, by index (false past the end). */
BOOLEAN SimGetInterface(const GUID *interfaceClass, ULONG index, WCHAR *path, ULONG pathChars);
NTSTATUS SimCreateFile(const WCHAR *path, SimHandle **handle);
/* An open of a path below the device ("\\?\...\interface\below"): the file object carries it
 * as its file name. */
NTSTATUS SimCreateFileBelow(const WCHAR *path, const WCHAR *below, SimHandle **handle);
/* Sends CLEANUP; CLOSE follows once every request of the handle has completed. */
void SimCloseHandle(SimHandle *handle);
/* Overlapped control request: the output buffer must stay valid until completion. The
 * callback (may be null) runs on the completing thread. */
SimRequest *SimIoctlBegin(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                          ULONG outLength, SimRequestCallback callback, void *context);
/* As SimIoctlBegin, for a request that the caller cancels before the driver sees it (the
 * cancel racing the dispatch): the IRP arrives with Cancel set and no cancel routine. */
SimRequest *SimIoctlBeginCancelled(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                                   ULONG outLength);
/* A control request whose thread has already referenced the handle but not yet reached the
 * driver: it counts as outstanding at once (so the close waits for it), and SimRequestSend
 * dispatches it later, e.g. after SimCloseHandle has sent the cleanup. */
SimRequest *SimIoctlPrepare(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out,
                            ULONG outLength);
void SimRequestSend(SimRequest *request);
/* Synchronous control request; returns the final status, bytes returned in *information. */
NTSTATUS SimIoctl(SimHandle *handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                  ULONG_PTR *information);
NTSTATUS SimRead(SimHandle *handle, void *buffer, ULONG length, ULONG_PTR *information);
NTSTATUS SimWrite(SimHandle *handle, const void *buffer, ULONG length, ULONG_PTR *information);
void SimCancelIo(SimHandle *handle); /* cancels the calling thread's outstanding requests on the handle */
/* What the I/O manager does when a thread ends: cancels every outstanding request the
 * calling thread issued. A test thread calls it as its last act. */
void SimCancelThreadIo(void);

/* ---- virtual clock and quiescence ---------------------------------------------------------- */
ULONGLONG SimClockNow(void); /* 100-ns units */
/* Waits (real time, bounded) until every simulated thread is blocked; false on time-out. */
BOOLEAN SimRunUntilIdle(void);
/* Moves the virtual clock forward deadline by deadline, letting threads run in between (in
 * real-time mode: sleeps). */
void SimAdvanceClock(ULONG milliseconds);
/* Real-time mode for end-to-end runs: the clock follows the host's clock from now on and timed
 * waits end by themselves. Unit tests keep the virtual clock (the default). */
void SimUseRealTimeClock(BOOLEAN on);
ULONG SimLiveSystemThreads(void);

/* ---- pool and object accounting, failure injection --------------------------------------- */
ULONG SimPoolOutstanding(ULONG tag); /* allocations of the tag not yet freed */
ULONG SimPoolOutstandingAll(void);
ULONG SimLiveIrps(void);
ULONG SimLiveDevices(void);
ULONG SimLiveWorkItems(void);
ULONG SimRemoveLockHolds(void);
LONG SimPageableLocks(void);
/* Failure injection over every allocating call (pool, IRPs, work items, devices, threads,
 * interface names): the n-th such call from now fails (0: none); the count of calls made. */
void SimFailAllocation(ULONG nth);
ULONG SimAllocationCalls(void);
void SimFailPageableLock(BOOLEAN fail);
/* The next enabling IoSetDeviceInterfaceState answers this status (STATUS_SUCCESS: none). */
void SimFailInterfaceEnable(NTSTATUS status);

/* ---- register access --------------------------------------------------------------------- */
typedef ULONG (*SimRegisterRead)(void *context, ULONG offset);
typedef void (*SimRegisterWrite)(void *context, ULONG offset, ULONG value);
void SimMapRegisters(void *base, ULONG length, SimRegisterRead read, SimRegisterWrite write, void *context);
void SimUnmapRegisters(void *base);

#ifdef __cplusplus
}
#endif

#endif
