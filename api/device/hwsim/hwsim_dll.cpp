// The simulated-hardware build of VORLIKAPI.dll: the same library and exports, its device-I/O
// seam bound at load to the real driver on the simulated kernel, with one simulated USB 3
// receiver (serial number 25A11001) attached when the library first looks for receivers.
#include "sim_hardware.h"

namespace {

void attach_default_receivers() { hwsim::attach_usb(); }

const bool bound = (hwsim::bind_at_load(attach_default_receivers), true);

}  // namespace
