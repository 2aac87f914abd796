/* USB client handle calls: see usbd_handle.h. */
#include "usbd_handle.h"

/* Each handle keeps the pool tag that every URB it allocates and frees uses. */
struct _VORLIK_USBD_CLIENT {
    PDEVICE_OBJECT Device;
    PDEVICE_OBJECT Target;
    ULONG Tag;
};

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject, ULONG ClientContractVersion,
                           ULONG PoolTag, USBD_HANDLE *Handle)
{
    USBD_HANDLE client;
    UNREFERENCED_PARAMETER(ClientContractVersion);
    *Handle = NULL;
    client = (USBD_HANDLE)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*client), PoolTag);
    if (!client) return STATUS_INSUFFICIENT_RESOURCES;
    client->Device = DeviceObject;
    client->Target = TargetDeviceObject;
    client->Tag = PoolTag;
    *Handle = client;
    return STATUS_SUCCESS;
}

void USBD_CloseHandle(USBD_HANDLE Handle)
{
    /* A null handle is ignored; the tag is read before the free. */
    if (Handle) ExFreePoolWithTag(Handle, Handle->Tag);
}

/* *Urb is always written, and is null when the allocation fails. */
NTSTATUS USBD_UrbAllocate(USBD_HANDLE Handle, PURB *Urb)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(URB), Handle->Tag);
    *Urb = urb;
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(URB));
    return STATUS_SUCCESS;
}

void USBD_UrbFree(USBD_HANDLE Handle, PURB Urb)
{
    if (Urb) ExFreePoolWithTag(Urb, Handle->Tag);
}

void USBD_AssignUrbToIoStackLocation(USBD_HANDLE Handle, PIO_STACK_LOCATION Stack, PURB Urb)
{
    UNREFERENCED_PARAMETER(Handle);
    /* Argument1 of the stack location carries the URB to the lower driver. */
    Stack->Parameters.Others.Argument1 = Urb;
}

NTSTATUS USBD_SelectConfigUrbAllocateAndBuild(USBD_HANDLE Handle, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                              PUSBD_INTERFACE_LIST_ENTRY InterfaceList, PURB *Urb)
{
    /* The header size without its one built-in interface record, plus one record sized per
       interface. For interfaces of 2 and 3 endpoints this is the base plus
       GET_USBD_INTERFACE_SIZE(2) plus GET_USBD_INTERFACE_SIZE(3). */
    SIZE_T size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    PUSBD_INTERFACE_LIST_ENTRY entry;
    PUCHAR position;
    PURB urb;

    *Urb = NULL;
    for (entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    /* An empty list still gets a full select-configuration URB. */
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    /* The URB header's length is 16 bits, so larger requests are refused before the cast below. */
    if (size > 0xFFFF) return STATUS_INVALID_PARAMETER;
    /* Never smaller than the URB union. */
    urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size > sizeof(URB) ? size : sizeof(URB), Handle->Tag);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size > sizeof(URB) ? size : sizeof(URB));
    UsbBuildSelectConfigurationRequest(urb, (USHORT)size, Configuration);

    /* Records start where the header's built-in interface field begins. */
    position = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)position;
        ULONG pipes = entry->InterfaceDescriptor->bNumEndpoints;
        info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes);
        info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        /* Each pipe asks for the largest transfer size. */
        for (ULONG i = 0; i < pipes; ++i) info->Pipes[i].MaximumTransferSize = 0xFFFFFFFFu;
        /* Points into the URB and stays valid until USBD_UrbFree. */
        entry->Interface = info;
        /* Steps by each record's own length, the same size counted above. */
        position += info->Length;
    }
    *Urb = urb;
    return STATUS_SUCCESS;
}
