/* Bus-less back end for the PCI Express identifier until its back end lands: the state word,
 * the common control codes and the PnP/power state changes work; nothing reaches a bus, so
 * SET_POWER answers STATUS_NOT_SUPPORTED. */
#include "vorlik_driver.h"

/* Any BusKind other than VORLIK_BUS_KIND_USB is taken as PCI Express. USB gets VORLIK_BUS_USB2
   with the USB vendor and product IDs; everything else gets VORLIK_BUS_PCIE with the PCI IDs.
   These fields are written after InitBackEndContext, so they are the values that stay. */
static NTSTATUS PendingInitContext(PFDO_EXTENSION Ext)
{
    PBACKEND_CONTEXT context = Ext->Context;
    BOOLEAN usb = Ext->BusKind == VORLIK_BUS_KIND_USB;
    InitBackEndContext(context, Ext);
    context->BusType = usb ? VORLIK_BUS_USB2 : VORLIK_BUS_PCIE;
    context->VendorId = usb ? VORLIK_USB_VENDOR_ID : VORLIK_PCI_VENDOR_ID;
    context->ProductId = usb ? VORLIK_USB_PRODUCT_ID : VORLIK_PCI_DEVICE_ID;
    return STATUS_SUCCESS;
}

static NTSTATUS PendingFreeContext(PFDO_EXTENSION Ext)
{
    DeleteBackEndResource(Ext->Context);
    return STATUS_SUCCESS;
}

/* Only the state word changes; nothing is unmapped or quiesced, so this always succeeds. */
static NTSTATUS PendingStop(PFDO_EXTENSION Ext)
{
    StateStopped(Ext->Context);
    return STATUS_SUCCESS;
}

/* Moves the state word into D0 without touching any hardware. */
static NTSTATUS PendingPowerUp(PFDO_EXTENSION Ext, DEVICE_POWER_STATE Previous)
{
    UNREFERENCED_PARAMETER(Previous);
    StateEnterD0(Ext->Context);
    return STATUS_SUCCESS;
}

/* Leaves D0 in the state word for any NewState. */
static NTSTATUS PendingPowerDown(PFDO_EXTENSION Ext, DEVICE_POWER_STATE NewState)
{
    UNREFERENCED_PARAMETER(NewState);
    StateLeaveD0(Ext->Context);
    return STATUS_SUCCESS;
}

/* Information is cleared first, so a request that CommonDeviceControl rejects completes with no
   byte count. */
static NTSTATUS PendingDeviceControl(PFDO_EXTENSION Ext, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    return CommonDeviceControl(Ext->Context, Irp, IoGetCurrentIrpStackLocation(Irp));
}

/* Ops members not assigned here keep whatever the table held before. */
static void FillPending(PBACKEND_OPS Table, UCHAR busKind)
{
    Table->ContextSize = sizeof(BACKEND_CONTEXT);
    Table->BusKind = busKind;
    Table->Ops.Stop = PendingStop;
    Table->Ops.PowerUp = PendingPowerUp;
    Table->Ops.PowerDown = PendingPowerDown;
    Table->Ops.InitContext = PendingInitContext;
    Table->Ops.FreeContext = PendingFreeContext;
    Table->Ops.DeviceControl = PendingDeviceControl;
}

/* Passes VORLIK_BUS_KIND_PCIE, so PendingInitContext takes its PCI branch. */
void PciInitOps(PBACKEND_OPS Table) { FillPending(Table, VORLIK_BUS_KIND_PCIE); }
