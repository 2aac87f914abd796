// A simulated VORLIK USB receiver on the simulated kernel: the bus driver's side of one USB
// device node. It answers the descriptor, configuration, vendor, pipe and bulk requests the
// driver sends, keeps the receiver's memory regions (region 2 holds the EEPROM image), takes
// the FPGA image and checks it, decodes the control words the library writes into the
// front-end control state, answers register reads on the low-rate endpoint, and offers fault
// knobs. Tests observe what reached the "hardware" through its logs.
#pragma once

// Plain types only: Win32 test code includes this beside windows.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SimDeviceNode;

namespace simusb {

struct ReceiverImpl;

struct ReceiverConfig {
    uint16_t vendor_id = 0x2F6D;
    uint16_t product_id = 0x0501;
    uint16_t bcd_usb = 0x0300;       // 0x0200..0x02FF: USB 2
    uint16_t descriptor_product_id = 0; // non-zero: the descriptor names another product
    uint16_t firmware[3] = {0x0105, 0x0203, 0x0007};
    std::string serial = "25A11001"; // written into the EEPROM record
    bool blank_eeprom = false;       // region 2 erased (all 0xFF)
};

struct VendorRecord {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint32_t length;
    bool in;
};

// The decoded front-end state of the last complete word sequence on register 1.
struct FrontEnd {
    std::array<uint8_t, 7> state{};
    uint32_t writes = 0;       // complete sequences decoded
    uint32_t bad_sequences = 0; // sequences that broke the word framing
};

// The order in which the receiver puts its DDC streams' packets on an endpoint: each stream's
// due packets as one run, or every packet in turn by the time it falls due (the order of a
// receiver whose DDCs run at equal rates: one by one over the streams).
enum class StreamOrder { runs, by_due_time };

// Endpoints of the receiver's one interface, in the order its descriptor lists them.
constexpr uint8_t kEndpoints[5] = {0x01, 0x02, 0x03, 0x81, 0x82};

// The default EEPROM image: a valid record with the serial number and two calibration tables.
std::vector<uint8_t> BuildEepromImage(const std::string &serial);

class Receiver {
public:
    explicit Receiver(const ReceiverConfig &config = ReceiverConfig());
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    SimDeviceNode *node() const { return node_; }

    // ---- observation ---------------------------------------------------------------------
    std::vector<VendorRecord> vendor_log();
    std::vector<uint16_t> requests_values(uint8_t request);  // values of every such request
    void clear_log();
    uint8_t power_level();
    bool configured();          // a configuration is selected
    bool fpga_configured();
    uint32_t fpga_loads_refused();
    FrontEnd front_end();
    uint32_t register_value(uint32_t reg);
    uint32_t register_writes(uint32_t reg);
    std::vector<uint8_t> memory(uint16_t region, uint32_t offset, uint32_t length);
    void set_memory(uint16_t region, uint32_t offset, const std::vector<uint8_t> &bytes);
    uint32_t pending_in(uint8_t endpoint);   // transfers waiting (IN: for data; OUT: on a held pipe)
    uint32_t aborts(uint8_t endpoint);       // ABORT_PIPE requests seen
    uint32_t resets(uint8_t endpoint);       // pipe resets seen
    uint64_t bytes_out(uint8_t endpoint);    // bytes received on an OUT endpoint

    // ---- data and fault knobs --------------------------------------------------------------
    // Bytes the device sends on an IN endpoint; pending transfers take them at once.
    void queue_in(uint8_t endpoint, const void *data, size_t length);
    void set_health(int16_t w0, int16_t w1, int16_t w2, int16_t w3);
    void fail_request(uint8_t request, bool fail);     // the request stalls
    void hold_request(uint8_t request, bool hold);     // the request gets no answer until cancelled
    void short_request(uint8_t request, uint32_t bytes); // IN data stage ends after that many bytes
    void stall_pipe(uint8_t endpoint);                 // transfers fail until the pipe is reset
    void hold_pipe(uint8_t endpoint, bool hold);       // OUT transfers wait until the pipe is aborted

    // ---- paced sample streams ------------------------------------------------------------------
    // First-stage DDC streams start and stop with their stream-control registers (0x100 + 8 i)
    // and carry, at the tuned centre the tuning words (0x101 + 8 i) describe, noise plus an FM
    // carrier (1 kHz tone, 22.5 kHz deviation) at this frequency (channel 17 by default);
    // snapshots run with registers 2 and 3. Each endpoint holds 64 MB; what does not fit is lost
    // (not even made) and the packet counters jump, as after an overflow of the receiver's FIFO.
    // Power level 0 and the start of an FPGA load empty the endpoints.
    void set_signal_frequency(uint64_t hz);
    void drop_packets(uint32_t every);     // every n-th packet is lost (0: none)
    void drop_next_packet();               // the next packet made is lost
    void corrupt_packets(uint32_t every);  // every n-th packet has a damaged byte (0: none)
    void split_transfers(uint32_t bytes);  // IN transfers end after this many bytes (0: no limit)
    void set_stream_order(StreamOrder order);  // runs by default
    // The FIFO overflows: the next n packets of every running DDC stream are lost (not made),
    // and their counters jump over them.
    void overflow_fifo(uint32_t packets);
    std::vector<uint32_t> stream_counters();  // next sample counter of each DDC stream
    // Samples each DDC stream lost to a full FIFO (not made), counted once a later packet of the
    // stream is on its endpoint: a reader that takes everything sent sees each of them as a gap.
    std::vector<uint64_t> samples_lost_to_full_fifo();
    // Holds the DDC streams: nothing is made while they are held, and on release they go on
    // where they stopped, without a gap (the receiver's clock stands still for them).
    void hold_streams(bool hold);
    uint32_t snapshots_sent();
    // Snapshots go out at their interval only while fewer than n were sent since their start
    // (0: no limit), so a test can let them out one by one.
    void limit_snapshots(uint32_t n);

private:
    friend struct ReceiverImpl;
    ReceiverImpl *impl_;
    SimDeviceNode *node_;
};

}  // namespace simusb
