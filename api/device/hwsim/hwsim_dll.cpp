// The simulated-hardware build of VORLIKAPI.dll: the same library and exports, its device-I/O
// seam bound at load to the real driver on the simulated kernel, with one simulated USB 3
// receiver (serial number 25A11001) and one simulated PCI Express card (25B21002) attached when
// the library first looks for receivers.
// One extra export lets a client that knows only the public headers turn the simulated
// receiver's fault knobs.
#include "sim_hardware.h"

#include <cstring>

namespace {

simusb::Receiver* g_receiver = nullptr;
simusb::Receiver* g_blank = nullptr;
bool g_unplugged = false;

simpci::Card* g_card = nullptr;

constexpr uint8_t kGetStatusRequest = 203;  // the receiver's status and temperature words

void attach_default_receivers()
{
    g_receiver = hwsim::attach_usb();
    g_card = hwsim::attach_pci();
}

const bool bound = (hwsim::bind_at_load(attach_default_receivers), true);

}  // namespace

// Knobs: "drop_next_packet", "corrupt_packets" (every n-th), "split_transfers" (bytes),
// "streams_in_turn" (1: the DDC packets go out one by one in turn by due time, as from DDCs at
// equal rates; 0: each stream's due packets as one run), "overflow_fifo" (the next n packets of
// every running DDC stream are lost), "snapshot_limit" (snapshots go out at their interval only
// while fewer than this many were sent since their start; 0: no limit), "blank_receiver" (1
// attaches a second receiver with an erased EEPROM, 0 removes it), "temperatures" (all three sensors read the value, a signed
// 16-bit number), "fail_status" (1: the receiver stalls its status request, 0: answers it),
// "health_period_ms" (the driver's health monitor reads this often from its next reading on)
// and "unplug" (1 pulls the receiver's plug; 0 plugs a fresh one in again once every handle to
// the pulled one is closed). Returns 1 when the knob was turned.
extern "C" __declspec(dllexport) int hwsim_knob(const char* name, unsigned value)
{
    if (!g_receiver || !name)
        return 0;
    if (std::strcmp(name, "drop_next_packet") == 0)
        g_receiver->drop_next_packet();
    else if (std::strcmp(name, "corrupt_packets") == 0)
        g_receiver->corrupt_packets(value);
    else if (std::strcmp(name, "split_transfers") == 0)
        g_receiver->split_transfers(value);
    else if (std::strcmp(name, "streams_in_turn") == 0)
        g_receiver->set_stream_order(value ? simusb::StreamOrder::by_due_time : simusb::StreamOrder::runs);
    else if (std::strcmp(name, "overflow_fifo") == 0)
        g_receiver->overflow_fifo(value);
    else if (std::strcmp(name, "snapshot_limit") == 0)
        g_receiver->limit_snapshots(value);
    else if (std::strcmp(name, "temperatures") == 0)
        g_receiver->set_health(int16_t(value), int16_t(value), int16_t(value), 0);
    else if (std::strcmp(name, "fail_status") == 0)
        g_receiver->fail_request(kGetStatusRequest, value != 0);
    else if (std::strcmp(name, "health_period_ms") == 0 && value)
        hwsim::set_health_period(value);
    else if (std::strcmp(name, "unplug") == 0 && value && !g_unplugged) {
        hwsim::unplug(g_receiver);
        g_unplugged = true;
    } else if (std::strcmp(name, "unplug") == 0 && !value && g_unplugged) {
        hwsim::detach(g_receiver);
        g_receiver = hwsim::attach_usb();
        g_unplugged = false;
        return g_receiver ? 1 : 0;
    }
    else if (std::strcmp(name, "blank_receiver") == 0 && value && !g_blank) {
        simusb::ReceiverConfig config;
        config.blank_eeprom = true;
        g_blank = hwsim::attach_usb(config);
    } else if (std::strcmp(name, "blank_receiver") == 0 && !value && g_blank) {
        hwsim::detach(g_blank);
        g_blank = nullptr;
    } else
        return 0;
    return 1;
}

// Readings of the simulated USB receiver: "snapshots_sent" (its ADC snapshots so far; each
// carries its number as the value the activity callback passes on). 0 for any other name.
extern "C" __declspec(dllexport) unsigned hwsim_reading(const char* name)
{
    if (!g_receiver || !name)
        return 0;
    if (std::strcmp(name, "snapshots_sent") == 0)
        return g_receiver->snapshots_sent();
    return 0;
}
