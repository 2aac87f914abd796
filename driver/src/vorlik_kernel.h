/* The driver's one seam to the kernel: the DDK in the real build, our simulated kernel's
 * declarations in the test build (VORLIK_SIM). Everything else in driver/src is the same
 * source in both. */
#ifndef VORLIK_KERNEL_H
#define VORLIK_KERNEL_H

#ifdef VORLIK_SIM
#include "simkernel.h"
/* Pageable code is ordinary code in the simulation; the IRQL check stays. */
#define VORLIK_PAGEABLE
#define VORLIK_PAGED_CODE() SimAssertPassiveOrApc(__func__)
#ifdef __cplusplus
extern "C" {
#endif
void SimAssertPassiveOrApc(const char *Function);
#ifdef __cplusplus
}
#endif
#else
#include <ddk/wdm.h>
#include <usb.h>
#include <usbioctl.h>
#include <ddk/usbdlib.h>
/* Exported by ntoskrnl; MinGW declares it only in ntifs.h. */
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
/* Code that runs only at PASSIVE_LEVEL lives in a pageable section; the kernel treats
 * sections whose name begins with PAGE as pageable. */
#define VORLIK_PAGEABLE __attribute__((section("PAGE")))
#define VORLIK_PAGED_CODE() ((void)0)
#endif

#endif
