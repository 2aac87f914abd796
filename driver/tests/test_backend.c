/* Test back end: see test_backend.h. */
#include "test_backend.h"

/* Common comes first, so the PBACKEND_CONTEXT handed to the health and power callbacks can be cast
   straight back to PTEST_CONTEXT. */
typedef struct _TEST_CONTEXT {
    BACKEND_CONTEXT Common;
    /* Registers is NULL outside start..stop. Each operation that finds it NULL adds to g_unmapped. */
    ULONG *Registers; /* mapped from start to stop */
} TEST_CONTEXT, *PTEST_CONTEXT;

/* FillTable reads this mask only while a table is filled, so TbOmit must come before UsbInitOps or
   PciInitOps to have any effect. */
static unsigned g_omit;
/* STATUS_SUCCESS means no injected failure. Any failing status is returned by the matching
   callback before it does anything else. */
static NTSTATUS g_failStart, g_failPowerUp, g_failInit;
static TbReading g_script[64];
static unsigned g_scriptLength;
/* Counters for the test to read back. They change only through Interlocked calls or plain stores
   of whole values. */
static volatile LONG g_readings, g_levelCalls, g_lastLevel, g_unmapped, g_cleanups, g_closes;

/* Only the script length is cleared, not its entries. A length of 0 makes every health reading
   come back in limit. g_lastLevel = -1 marks that no level has been written yet. */
void TbReset(void)
{
    g_omit = 0;
    g_failStart = g_failPowerUp = g_failInit = STATUS_SUCCESS;
    g_scriptLength = 0;
    g_readings = g_levelCalls = g_unmapped = g_cleanups = g_closes = 0;
    g_lastLevel = -1;
}

void TbOmit(unsigned mask) { g_omit = mask; }
void TbFailStart(NTSTATUS status) { g_failStart = status; }
void TbFailPowerUp(NTSTATUS status) { g_failPowerUp = status; }
void TbFailInit(NTSTATUS status) { g_failInit = status; }

void TbScriptReadings(const TbReading *readings, unsigned count)
{
    /* A longer script is cut to the 64 slots: 70 readings keep the first 64. */
    g_scriptLength = count < 64 ? count : 64;
    for (unsigned i = 0; i < g_scriptLength; ++i) g_script[i] = readings[i];
    /* Restarts the reading index, so the next health reading takes the script's first entry. */
    g_readings = 0;
}

unsigned TbReadingsTaken(void) { return (unsigned)g_readings; }
unsigned TbLevelCalls(void) { return (unsigned)g_levelCalls; }
int TbLastLevel(void) { return (int)g_lastLevel; }
unsigned TbUnmappedAccesses(void) { return (unsigned)g_unmapped; }
unsigned TbCleanups(void) { return (unsigned)g_cleanups; }
unsigned TbCloses(void) { return (unsigned)g_closes; }

/* Valid only because TEST_CONTEXT starts with BACKEND_CONTEXT. Yields NULL when the table asked
   for no context. */
static PTEST_CONTEXT ContextOf(PFDO_EXTENSION ext) { return (PTEST_CONTEXT)ext->Context; }

static NTSTATUS TestReadHealth(PBACKEND_CONTEXT context, BOOLEAN *overLimit)
{
    /* The increment returns the new count, so the first reading gets index 0. Concurrent readings
       each get their own index. */
    unsigned index = (unsigned)InterlockedIncrement(&g_readings) - 1;
    TbReading reading = TbInLimit;
    /* A reading taken with no register block is counted but still answered from the script. */
    if (!((PTEST_CONTEXT)context)->Registers) InterlockedIncrement(&g_unmapped);
    /* Past the end the last entry repeats. With the script {TbOverLimit, TbReadFails}, the fifth
       reading has index 4, which is clamped to 1, and fails. */
    if (g_scriptLength) reading = g_script[index < g_scriptLength ? index : g_scriptLength - 1];
    /* A failed reading leaves *overLimit unwritten. */
    if (reading == TbReadFails) return STATUS_IO_TIMEOUT;
    *overLimit = reading == TbOverLimit;
    return STATUS_SUCCESS;
}

static NTSTATUS TestSetPowerLevel(PBACKEND_CONTEXT context, UCHAR level)
{
    PTEST_CONTEXT test = (PTEST_CONTEXT)context;
    /* Counted before the mapping check, so refused calls also show in TbLevelCalls. */
    InterlockedIncrement(&g_levelCalls);
    if (!test->Registers) {
        InterlockedIncrement(&g_unmapped);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    /* Only the low three bits reach register 1 and g_lastLevel: level 9 is stored as 1. */
    WRITE_REGISTER_ULONG(&test->Registers[1], level & 7u);
    g_lastLevel = level & 7;
    /* The shared state code gets the unmasked level. */
    StateApplyPowerLevel(context, level);
    return STATUS_SUCCESS;
}

static NTSTATUS TestInitContext(PFDO_EXTENSION ext)
{
    PBACKEND_CONTEXT common = ext->Context;
    /* The injected failure is checked before the context, so it fails even when TbNoContext left
       no context to set up. */
    if (!NT_SUCCESS(g_failInit)) return g_failInit;
    /* With ContextSize 0 there is nothing to fill, and success lets the device come up without
       one. */
    if (!common) return STATUS_SUCCESS;
    InitBackEndContext(common, ext);
    /* Bus type and ids follow ext->BusKind: the USB set for VORLIK_BUS_KIND_USB, the PCIe set for
       anything else. */
    common->BusType = ext->BusKind == VORLIK_BUS_KIND_USB ? VORLIK_BUS_USB2 : VORLIK_BUS_PCIE;
    common->VendorId = ext->BusKind == VORLIK_BUS_KIND_USB ? VORLIK_USB_VENDOR_ID : VORLIK_PCI_VENDOR_ID;
    common->ProductId = ext->BusKind == VORLIK_BUS_KIND_USB ? VORLIK_USB_PRODUCT_ID : VORLIK_PCI_DEVICE_ID;
    common->ReadHealth = TestReadHealth;
    common->SetPowerLevel = TestSetPowerLevel;
    return STATUS_SUCCESS;
}

static NTSTATUS TestFreeContext(PFDO_EXTENSION ext)
{
    /* With no context there is nothing to release. */
    if (ext->Context) DeleteBackEndResource(ext->Context);
    return STATUS_SUCCESS;
}

static NTSTATUS TestStart(PFDO_EXTENSION ext, PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated)
{
    PTEST_CONTEXT test = ContextOf(ext);
    UNREFERENCED_PARAMETER(raw);
    UNREFERENCED_PARAMETER(translated);
    /* The injected failure comes before any allocation, so a failed start leaves Registers
       unmapped. */
    if (!NT_SUCCESS(g_failStart)) return g_failStart;
    if (!test) return STATUS_SUCCESS;
    /* Four registers. Register 0 holds a fixed value that TB_IOCTL_READ_REGISTER returns, register
       1 takes power levels, and the rest stay zero. */
    test->Registers = (ULONG *)ExAllocatePoolWithTag(NonPagedPoolNx, 4 * sizeof(ULONG), VORLIK_POOL_TAG);
    /* On failure Registers stays NULL, so later requests count as unmapped accesses and do not
       touch memory. */
    if (!test->Registers) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(test->Registers, 4 * sizeof(ULONG));
    test->Registers[0] = 0x5A5A0001;
    test->Common.Firmware[0] = TB_FIRMWARE0;
    test->Common.Firmware[1] = TB_FIRMWARE1;
    test->Common.Firmware[2] = TB_FIRMWARE2;
    return STATUS_SUCCESS;
}

static NTSTATUS TestStop(PFDO_EXTENSION ext)
{
    PTEST_CONTEXT test = ContextOf(ext);
    if (!test) return STATUS_SUCCESS;
    /* The shared state is marked stopped before the block goes, while the registers are still
       mapped. */
    StateStopped(&test->Common);
    if (test->Registers) ExFreePoolWithTag(test->Registers, VORLIK_POOL_TAG);
    /* Clearing the pointer makes a second stop free nothing, and marks later accesses as unmapped. */
    test->Registers = NULL;
    return STATUS_SUCCESS;
}

static NTSTATUS TestPowerUp(PFDO_EXTENSION ext, DEVICE_POWER_STATE previous)
{
    UNREFERENCED_PARAMETER(previous);
    if (!NT_SUCCESS(g_failPowerUp)) return g_failPowerUp;
    /* Failure injection comes first, so a failed power-up leaves the shared state outside D0. */
    if (ext->Context) StateEnterD0(ext->Context);
    return STATUS_SUCCESS;
}

static NTSTATUS TestPowerDown(PFDO_EXTENSION ext, DEVICE_POWER_STATE next)
{
    UNREFERENCED_PARAMETER(next);
    /* Never fails, so a power-down always goes through. */
    if (ext->Context) StateLeaveD0(ext->Context);
    return STATUS_SUCCESS;
}

static NTSTATUS TestAfterAttach(PFDO_EXTENSION ext)
{
    UNREFERENCED_PARAMETER(ext);
    return STATUS_SUCCESS;
}

static NTSTATUS TestOnCreate(PFDO_EXTENSION ext, PFILE_OBJECT file)
{
    UNREFERENCED_PARAMETER(file);
    /* Allows one open handle at a time: a create while ext->OpenHandleCount is non-zero gets
       STATUS_DEVICE_BUSY. */
    return ext->OpenHandleCount ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

static void TestOnCleanup(PFDO_EXTENSION ext, PFILE_OBJECT file)
{
    UNREFERENCED_PARAMETER(ext);
    UNREFERENCED_PARAMETER(file);
    InterlockedIncrement(&g_cleanups);
}

static void TestOnClose(PFDO_EXTENSION ext, PFILE_OBJECT file)
{
    UNREFERENCED_PARAMETER(ext);
    UNREFERENCED_PARAMETER(file);
    InterlockedIncrement(&g_closes);
}

static NTSTATUS TestDeviceControl(PFDO_EXTENSION ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PTEST_CONTEXT test = ContextOf(ext);
    /* Zeroed first, so every failure path below reports no bytes returned. */
    irp->IoStatus.Information = 0;
    /* Without a context even the shared codes are refused, since CommonDeviceControl needs the
       common block. */
    if (!test) return STATUS_INVALID_DEVICE_REQUEST;
    if (stack->Parameters.DeviceIoControl.IoControlCode == TB_IOCTL_READ_REGISTER) {
        /* At least 4 bytes of output are needed for the single register value. */
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
        if (!test->Registers) {
            InterlockedIncrement(&g_unmapped);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        *(ULONG *)irp->AssociatedIrp.SystemBuffer = READ_REGISTER_ULONG(&test->Registers[0]);
        irp->IoStatus.Information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    /* Every other code goes to the shared handler. */
    return CommonDeviceControl(&test->Common, irp, stack);
}

static void FillTable(PBACKEND_OPS table, UCHAR busKind)
{
    /* TbNoContext asks for no context block. The callbacks above then take their NULL-context
       paths. */
    table->ContextSize = (g_omit & TbNoContext) ? 0 : sizeof(TEST_CONTEXT);
    table->BusKind = busKind;
    /* An operation whose bit is set is not written, so that slot keeps whatever the caller put in
       the table. */
    if (!(g_omit & TbOmitStart)) table->Ops.Start = TestStart;
    if (!(g_omit & TbOmitStop)) table->Ops.Stop = TestStop;
    if (!(g_omit & TbOmitPowerUp)) table->Ops.PowerUp = TestPowerUp;
    if (!(g_omit & TbOmitPowerDown)) table->Ops.PowerDown = TestPowerDown;
    if (!(g_omit & TbOmitInit)) table->Ops.InitContext = TestInitContext;
    if (!(g_omit & TbOmitAfterAttach)) table->Ops.AfterAttach = TestAfterAttach;
    if (!(g_omit & TbOmitFree)) table->Ops.FreeContext = TestFreeContext;
    if (!(g_omit & TbOmitCreate)) table->Ops.OnCreate = TestOnCreate;
    if (!(g_omit & TbOmitCleanup)) table->Ops.OnCleanup = TestOnCleanup;
    if (!(g_omit & TbOmitClose)) table->Ops.OnClose = TestOnClose;
    if (!(g_omit & TbOmitControl)) table->Ops.DeviceControl = TestDeviceControl;
}

/* Both entry points fill the same test table and differ only in the bus kind, which
   TestInitContext later turns into ids. */
void UsbInitOps(PBACKEND_OPS table) { FillTable(table, VORLIK_BUS_KIND_USB); }
void PciInitOps(PBACKEND_OPS table) { FillTable(table, VORLIK_BUS_KIND_PCIE); }
