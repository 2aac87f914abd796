/* The few calls of the USB client handle library the USB back end uses. The platform's import
 * library lacks them, so the driver carries its own, built on the kernel's pool; the image
 * still imports only kernel modules. */
#ifndef VORLIK_USBD_HANDLE_H
#define VORLIK_USBD_HANDLE_H

#include "vorlik_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _VORLIK_USBD_CLIENT *USBD_HANDLE;

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject, ULONG ClientContractVersion,
                           ULONG PoolTag, USBD_HANDLE *Handle);
void USBD_CloseHandle(USBD_HANDLE Handle);
NTSTATUS USBD_UrbAllocate(USBD_HANDLE Handle, PURB *Urb);
void USBD_UrbFree(USBD_HANDLE Handle, PURB Urb);
void USBD_AssignUrbToIoStackLocation(USBD_HANDLE Handle, PIO_STACK_LOCATION Stack, PURB Urb);
/* A select-configuration URB for the listed interfaces (list ends with an empty entry); each
 * entry's Interface points into the URB. Freed with USBD_UrbFree. */
NTSTATUS USBD_SelectConfigUrbAllocateAndBuild(USBD_HANDLE Handle, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                              PUSBD_INTERFACE_LIST_ENTRY InterfaceList, PURB *Urb);

#ifdef __cplusplus
}
#endif

#endif
