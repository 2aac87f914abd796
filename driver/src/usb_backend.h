/* USB back end: the receiver's context, the request helpers shared by the control path
 * (usb.c) and the stream path (usb_stream.c). */
#ifndef VORLIK_USB_BACKEND_H
#define VORLIK_USB_BACKEND_H

#include "vorlik_driver.h"
#include "usbd_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _USB_CONTEXT {
    BACKEND_CONTEXT Common;
    USBD_HANDLE UsbdHandle;
    ULONG OutstandingRequests;   /* sent down, not finished (stream transfers included) */
    KEVENT RequestsIdle;         /* notification, signalled while OutstandingRequests is 0 */
    KSPIN_LOCK RequestCountLock;
    UCHAR LedMode;
    ULONG PipeCount;
    PUSBD_PIPE_INFORMATION PipeTable; /* paged pool, null while unconfigured; PipeTableLock */
    SLIST_HEADER RecycledEntries;
    volatile LONG StreamTransfers;
    LIST_ENTRY GuardList;
    KSPIN_LOCK GuardLock;
    PIO_WORKITEM AbortWork;      /* allocated at open, freed at close */
    KEVENT AbortIdle;            /* notification, clear while the abort work is queued or runs */
    volatile LONG AbortQueued;
} USB_CONTEXT, *PUSB_CONTEXT;

/* One transfer in flight, recycled with its own IRP and URB. */
typedef struct _USB_STREAM_ENTRY {
    SLIST_ENTRY Link;
    PUSB_CONTEXT Context;
    PIRP Irp;
    PURB Urb;
    PIRP CallerIrp;
} USB_STREAM_ENTRY, *PUSB_STREAM_ENTRY;

#define VORLIK_USB_REQUEST_TIMEOUT (-50000000LL) /* 5 s */

/* usb.c */
void UsbIoRefAdd(PUSB_CONTEXT Context);
void UsbIoRefRelease(PUSB_CONTEXT Context);
NTSTATUS UsbSubmitUrbSync(PUSB_CONTEXT Context, PURB Urb);
void UsbAbortAllPipes(PUSB_CONTEXT Context);

/* usb_stream.c */
NTSTATUS UsbIoctlStreamTransfer(PUSB_CONTEXT Context, ULONG TransferFlags, PIRP Irp);
void UsbFreeIrpPool(PUSB_CONTEXT Context);
NTSTATUS UsbIoctlWaitGuard(PUSB_CONTEXT Context, PIRP Irp);
NTSTATUS UsbIoctlReleaseGuard(PUSB_CONTEXT Context, PIRP Irp);
NTSTATUS UsbIoctlReleaseAllGuards(PUSB_CONTEXT Context, PIRP Irp);
void UsbCancelGuardsOfFile(PUSB_CONTEXT Context, PFILE_OBJECT FileObject);
void UsbQueueAbortWork(PUSB_CONTEXT Context);

#ifdef __cplusplus
}
#endif

#endif
