// Simulated kernel, USB part: the interlocked list, MDL mapping and the configuration
// descriptor parser of the USB bus library.
#include "siminternal.h"

#include <thread>

using namespace sim;

// Spin lock on the header's Lock word. It exchanges in 1 until the old value was 0 and yields the
// thread between tries. Acquire ordering makes the last holder's list writes visible here.
static void LockList(PSLIST_HEADER head)
{
    while (__atomic_exchange_n(&head->Lock, 1, __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
}

// Release ordering publishes this holder's list changes before Lock reads as free again.
static void UnlockList(PSLIST_HEADER head) { __atomic_store_n(&head->Lock, 0, __ATOMIC_RELEASE); }

// Must run before the first push or pop, because Lock 0 is what marks the list as unlocked.
void InitializeSListHead(PSLIST_HEADER head)
{
    head->First = nullptr;
    head->Lock = 0;
    head->Depth = 0;
}

// Pushes onto the front and returns the previous first entry, which is null when the list was
// empty.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry)
{
    LockList(head);
    PSLIST_ENTRY first = head->First;
    entry->Next = first;
    head->First = entry;
    head->Depth++;
    UnlockList(head);
    return first;
}

// On an empty list it returns null and leaves Depth unchanged.
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head)
{
    LockList(head);
    PSLIST_ENTRY first = head->First;
    if (first) {
        head->First = first->Next;
        head->Depth--;
    }
    UnlockList(head);
    return first;
}

// The MDL already carries its system address in MappedSystemVa, so mapping only sets
// MDL_MAPPED_TO_SYSTEM_VA. The cache type, requested address, bug-check flag and priority are
// ignored. When InjectFailure reports a failure, it returns null with the flag unchanged.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG)
{
    if (mode != KernelMode) Fatal("MmMapLockedPagesSpecifyCache into user mode is not simulated");
    if (InjectFailure()) return nullptr;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

// Walks descriptors from start, stepping by bLength up to wTotalLength, and returns the first
// interface descriptor that matches every criterion not given as -1. Example: a 9-byte config
// followed by a 9-byte interface, with start at the config. The config is stepped over by its 9
// bytes, and the interface at offset 9 is tested.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR config, PVOID start,
                                                              LONG number, LONG alternate, LONG cls, LONG subclass,
                                                              LONG protocol)
{
    auto *base = reinterpret_cast<PUCHAR>(config);
    auto *p = static_cast<PUCHAR>(start);
    PUCHAR end = base + config->wTotalLength;
    if (p < base || p > end) Fatal("USBD_ParseConfigurationDescriptorEx: start outside the descriptor");
    // Both bytes of the common header must lie inside the descriptor before they are read.
    while (p + 2 <= end) {
        auto *common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // A length under 2 would never advance the walk, and a length running past wTotalLength
        // would read outside the descriptor; either ends the search with null.
        if (common->bLength < 2 || p + common->bLength > end) return nullptr;
        // A descriptor of interface type shorter than USB_INTERFACE_DESCRIPTOR is stepped over,
        // not read as an interface.
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto *in = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            if ((number == -1 || in->bInterfaceNumber == number) && (alternate == -1 || in->bAlternateSetting == alternate) &&
                (cls == -1 || in->bInterfaceClass == cls) && (subclass == -1 || in->bInterfaceSubClass == subclass) &&
                (protocol == -1 || in->bInterfaceProtocol == protocol))
                return in;
        }
        p += common->bLength;
    }
    return nullptr;
}
