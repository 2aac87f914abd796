// The simulated kernel behind the library's seam: driver loading, receivers, and the user side
// of its I/O manager in plain types (see sim_kernel_bridge.h).
#include "sim_kernel_bridge.h"
#include "sim_hardware.h"

#include "simcontrol.h"
#include "vorlik_driver.h"

#include <cwchar>
#include <mutex>

namespace {
// g_started makes the kernel start and driver load happen once; g_driver is the driver every
// attach adds devices to.
std::once_flag g_started;
PDRIVER_OBJECT g_driver = nullptr;
}  // namespace

namespace hwsim {

void start_kernel()
{
    std::call_once(g_started, [] {
        // The real-time clock is chosen before the driver loads, so its timers run against wall
        // time.
        SimUseRealTimeClock(TRUE);
        g_driver = SimLoadDriver(DriverEntry);
    });
}

// This is kernel relative time: a negative count of 100-ns units. For example, 2000 ms becomes
// -20,000,000.
void set_health_period(uint32_t ms) { VorlikHealthPeriod = -LONGLONG(ms) * 10000; }

simusb::Receiver* attach_usb(const simusb::ReceiverConfig& config)
{
    start_kernel();
    auto* receiver = new simusb::Receiver(config);
    // The device is added, then started. If either step fails, a device stack that was built is
    // removed before the receiver is deleted, and null is returned.
    if (!NT_SUCCESS(SimAddDevice(receiver->node(), g_driver)) ||
        !NT_SUCCESS(SimPnp(receiver->node(), IRP_MN_START_DEVICE, nullptr))) {
        if (SimNodeTop(receiver->node())) SimPnp(receiver->node(), IRP_MN_REMOVE_DEVICE, nullptr);
        delete receiver;
        return nullptr;
    }
    return receiver;
}

simpci::Card* attach_pci(const simpci::CardConfig& config)
{
    start_kernel();
    auto* card = new simpci::Card(config);
    if (!NT_SUCCESS(SimAddDevice(card->node(), g_driver)) ||
        !NT_SUCCESS(SimPnp(card->node(), IRP_MN_START_DEVICE, nullptr))) {
        if (SimNodeTop(card->node())) SimPnp(card->node(), IRP_MN_REMOVE_DEVICE, nullptr);
        delete card;
        return nullptr;
    }
    return card;
}

void detach_pci(simpci::Card* card)
{
    if (!card) return;
    // Surprise removal comes first, as for a card pulled out; without a stack there is nothing to
    // remove.
    if (SimNodeTop(card->node())) {
        SimPnp(card->node(), IRP_MN_SURPRISE_REMOVAL, nullptr);
        SimPnp(card->node(), IRP_MN_REMOVE_DEVICE, nullptr);
    }
    delete card;
}

// True when no stack exists or the function device is already surprise-removed, so unplug never
// sends a second surprise removal.
static bool Unplugged(simusb::Receiver* receiver)
{
    PDEVICE_OBJECT top = SimNodeTop(receiver->node());
    return !top || static_cast<PFDO_EXTENSION>(top->DeviceExtension)->PnpState == PnpStateSurpriseRemoved;
}

void unplug(simusb::Receiver* receiver)
{
    if (receiver && !Unplugged(receiver)) SimPnp(receiver->node(), IRP_MN_SURPRISE_REMOVAL, nullptr);
}

void detach(simusb::Receiver* receiver)
{
    if (!receiver) return;
    unplug(receiver);
    // Removal is sent only while a stack still exists.
    if (SimNodeTop(receiver->node())) SimPnp(receiver->node(), IRP_MN_REMOVE_DEVICE, nullptr);
    delete receiver;
}

uint32_t kernel_faults(std::string* first)
{
    char text[256];
    // The kernel's fault count is returned; the text it wrote goes to *first.
    ULONG n = SimTakeFaults(text, sizeof text);
    if (first) *first = text;
    return n;
}

uint32_t live_irps() { return SimLiveIrps(); }
uint32_t live_pool() { return SimPoolOutstandingAll(); }

}  // namespace hwsim

namespace hwsim_bridge {

int32_t create_file(const wchar_t* path, void** handle)
{
    SimHandle* h = nullptr;
    NTSTATUS status = SimCreateFile(path, &h);
    *handle = h;
    return status;
}

void close_handle(void* handle) { SimCloseHandle(static_cast<SimHandle*>(handle)); }

void* ioctl_begin(void* handle, uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                  request_callback callback, void* context)
{
    return SimIoctlBegin(static_cast<SimHandle*>(handle), code, in, in_length, out, out_length,
                         reinterpret_cast<SimRequestCallback>(callback), context);
}

bool request_done(void* request) { return SimRequestDone(static_cast<SimRequest*>(request)); }
bool request_wait(void* request, uint32_t real_ms) { return SimRequestWait(static_cast<SimRequest*>(request), real_ms); }
int32_t request_status(void* request) { return SimRequestStatus(static_cast<SimRequest*>(request)); }
uint64_t request_information(void* request) { return SimRequestInformation(static_cast<SimRequest*>(request)); }
void request_free(void* request) { SimRequestFree(static_cast<SimRequest*>(request)); }
void cancel_io(void* handle) { SimCancelIo(static_cast<SimHandle*>(handle)); }
void cancel_thread_io() { SimCancelThreadIo(); }

bool interface_path(uint32_t index, wchar_t* path, uint32_t chars, bool* too_long)
{
    static const GUID guid = {VORLIK_INTERFACE_GUID_DATA};
    WCHAR full[1024];
    *too_long = false;
    if (!SimGetInterface(&guid, index, full, 1024)) return false;
    size_t length = wcslen(full);
    // A path that does not fit still returns true, with too_long set, so the caller's index loop
    // goes on past it; false means no interface exists at that index.
    if (length + 1 > chars) {
        *too_long = true;
        return true;
    }
    wmemcpy(path, full, length + 1);
    return true;
}

}  // namespace hwsim_bridge
