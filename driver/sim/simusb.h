/* Simulated kernel, USB part: our own declarations of the USB request blocks, descriptors and
 * bus-driver calls the USB back end uses, plus the interlocked singly linked list and the
 * doubly linked list helpers. Layouts are ours; names follow the kernel's so the same driver
 * source builds against the DDK. Included by simkernel.h. */
#ifndef VORLIK_SIMUSB_H
#define VORLIK_SIMUSB_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- lists --------------------------------------------------------------------------------- */
static inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
/* The list is empty when the head links to itself, as InitializeListHead leaves it. */
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *head) { return head->Flink == head; }
/* The entry's own links are set before the neighbours are rewired, and head->Blink is read before
   it is overwritten. Example on an empty head H: E.Flink = H, E.Blink = H, H.Flink = E, H.Blink =
   E. */
static inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
/* Returns TRUE when only the head remains afterwards, since only then do the old neighbours
   coincide. The removed entry keeps its old links. */
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink, prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
/* Steps back from a member's address by that member's offset. A LIST_ENTRY at offset 16 of a
   record at 0x1000 sits at 0x1010 and yields 0x1000. */
#define CONTAINING_RECORD(address, type, field) ((type *)((char *)(address) - offsetof(type, field)))

/* Interlocked singly linked list: a lock-protected stack in the simulation. */
typedef struct _SLIST_ENTRY {
    struct _SLIST_ENTRY *Next;
} SLIST_ENTRY, *PSLIST_ENTRY;
/* First is the top of the stack, Lock is the word LockList spins on (0 free, 1 held), and Depth
   counts the entries on the list. */
typedef struct _SLIST_HEADER {
    PSLIST_ENTRY First;
    LONG Lock;
    USHORT Depth;
} SLIST_HEADER, *PSLIST_HEADER;
void InitializeSListHead(PSLIST_HEADER head);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);

/* ---- mapping and internal requests --------------------------------------------------------- */
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
/* The MDL flags are separate bits, so one MDL can carry both. MmMapLockedPagesSpecifyCache sets
   MDL_MAPPED_TO_SYSTEM_VA. */
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
/* The simulated MmMapLockedPagesSpecifyCache ignores this value. */
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1 } MEMORY_CACHING_TYPE;
/* Only KernelMode is accepted; any other mode stops the simulation through Fatal. The result can
   be null under injected failure, so it must be checked. */
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
/* Builds a synchronous device control IRP for the top of Device's stack; the I/O manager frees
 * it after completion and sets Event when the request was pended. */
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);

/* ---- USB descriptors ------------------------------------------------------------------------ */
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
/* Values of bDescriptorType. */
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
/* Bit 7 of bEndpointAddress is set for an IN endpoint, so 0x81 is IN endpoint 1 and 0x02 is OUT
   endpoint 2. */
#define USB_ENDPOINT_DIRECTION_MASK 0x80
/* Compared with the low two bits of an endpoint's bmAttributes. */
#define USB_ENDPOINT_TYPE_BULK 0x02

#pragma pack(push, 1)
/* pack(1) keeps each struct at its wire size with no padding: 9 bytes for configuration and
   interface descriptors, 7 for an endpoint, 18 for the device. Every descriptor begins with these
   two bytes, which the parser reads to step from one to the next. */
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;
/* wTotalLength covers this descriptor and every descriptor that follows it;
   USBD_ParseConfigurationDescriptorEx never reads past it. */
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    /* Because of packing, this sits unaligned at offset 4. */
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

/* ---- request blocks ---------------------------------------------------------------------- */
typedef LONG USBD_STATUS;
/* Opaque handles; the driver stores them and passes them back in later URBs. */
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

/* Each error code has its top bit set, so as a signed LONG it is negative. */
#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0xC0000900L)

/* Control 0, isochronous 1, bulk 2, interrupt 3: the same numbering as an endpoint's bmAttributes
   transfer-type bits, so USB_ENDPOINT_TYPE_BULK equals UsbdPipeTypeBulk. */
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

/* PipeHandle is what a bulk or interrupt transfer and the pipe requests name as their target. */
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

/* Pipes holds NumberOfPipes entries beyond the declared one, and Length gives the byte size of the
   whole block. */
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;
/* One pipe gives exactly sizeof(USBD_INTERFACE_INFORMATION), and each further pipe adds one
   USBD_PIPE_INFORMATION. Three pipes give the struct size plus two pipe records. */
#define GET_USBD_INTERFACE_SIZE(pipes) \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (pipes) - sizeof(USBD_PIPE_INFORMATION))

/* Pairs an interface descriptor found in the configuration with the information block describing
   it. */
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

/* Values of Hdr.Function; the function tells which arm of the URB union the request fills. */
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

/* Bits of TransferFlags: USBD_TRANSFER_DIRECTION_IN marks a device-to-host transfer, and
   USBD_SHORT_TRANSFER_OK accepts fewer bytes than asked. */
#define USBD_TRANSFER_DIRECTION_IN 0x01
#define USBD_SHORT_TRANSFER_OK 0x02

struct _URB;
/* Length is the size of the URB arm in use; Status holds the USBD_STATUS of the request once it
   ends. */
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};
/* Reserved area inside a transfer URB. */
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};
/* Interface is the first of a run of interface blocks placed after the struct, so Hdr.Length must
   cover the whole run. */
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};
/* One shape shared by abort, reset and clear-stall requests: only the pipe handle matters. */
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};
/* TransferBufferLength is the byte count requested; a buffer can be given as TransferBuffer or as
   TransferBufferMDL. */
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
};
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};
/* Every arm starts with the same header, so UrbHeader.Function can be read before the arm is
   known. */
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

/* Like the other builders, this writes only the fields it names; Status, UsbdFlags and the rest
   keep what the URB held, so zero the URB first. Length is cast to USHORT, so values above 65535
   wrap. */
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                           \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                   \
    } while (0)

/* Sets only the function, length and descriptor; the interface blocks after the header are filled
   by the caller. */
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
    do {                                                                         \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;           \
        (urb)->UrbHeader.Length = (USHORT)(length);                              \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

/* Direction and short-transfer handling come from transferFlags, using the USBD_TRANSFER_* and
   USBD_SHORT_TRANSFER_OK bits. */
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,   \
                                               transferBufferLength, transferFlags, link)                      \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                           \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                             \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                     \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                    \
    } while (0)

/* cmd is stored as the function, so the same builder serves URB_FUNCTION_VENDOR_DEVICE and any
   other vendor or class function code. */
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedbits, request, value, index,         \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)                  \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = (cmd);                                                                     \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                     \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                           \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                 \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedbits);                          \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                               \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                                   \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                                   \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                   \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                  \
    } while (0)

/* Internal control codes of the USB bus driver (device type FILE_DEVICE_USB = 0x22). */
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003u
/* It shares the 0x22 device type in the upper 16 bits with IOCTL_INTERNAL_USB_SUBMIT_URB. */
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007u

/* The one export of the USB bus library the driver calls. */
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

#ifdef __cplusplus
}
#endif

#endif
