// Simulated hardware for the receiver library: the real driver sources on the simulated kernel
// (real-time clock) with simulated receivers attached, and the device-I/O seam bound to them.
// Used by the library's hardware tests and by the hwsim build of VORLIKAPI.dll, so a client
// runs against receivers that exist only in memory. Plain types only.
#pragma once

#include "sim_pci_card.h"
#include "sim_usb_receiver.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hwsim {

// Loads the driver on the simulated kernel (once per process) and binds the library's seam.
void start();
// Binds the seam only; the kernel comes up, and `attach_default` (may be null) attaches the
// receivers present from the start, at the first use of the seam. Safe in a loader callback.
void bind_at_load(void (*attach_default)());
// Attaches and starts a simulated USB receiver; valid until detach().
simusb::Receiver* attach_usb(const simusb::ReceiverConfig& config = simusb::ReceiverConfig());
// Pulls the plug: surprise removal; the device object stays until detach(), as Windows keeps
// it until the last handle is closed.
void unplug(simusb::Receiver* receiver);
// Removes it (after a surprise removal unless unplugged already) and deletes it; every handle
// to it must be closed.
void detach(simusb::Receiver* receiver);

// Attaches and starts a simulated PCI Express card; valid until detach_pci(), which removes it.
simpci::Card* attach_pci(const simpci::CardConfig& config = simpci::CardConfig());
void detach_pci(simpci::Card* card);

// The driver's health monitor reads every `ms` milliseconds from its next reading on (2000 by
// default), so that a run reaches its fault count without waiting half a minute.
void set_health_period(uint32_t ms);

// Message boxes the library showed through the seam, and the answer they get (IDNO default).
struct message_record {
    std::wstring text;
    std::wstring caption;
    unsigned flags;
};
std::vector<message_record> message_boxes();
void clear_message_boxes();
void set_message_box_answer(int answer);

// Balance of the simulated kernel: faults seen, IRPs and pool still live (for end-of-test
// checks once every handle is closed and every receiver detached).
uint32_t kernel_faults(std::string* first);
uint32_t live_irps();
uint32_t live_pool();

}  // namespace hwsim
