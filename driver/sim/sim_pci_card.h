// A simulated VORLIK PCI Express receiver card (1E4D:0502) on the simulated kernel: the bus
// node with its resources (one interrupt, BAR 0 and BAR 1), the bridge registers, the FPGA
// configuration engine, the SPI engine with a NOR flash (device 1) and the microcontroller's
// serial programming port (device 2), temperature and status registers, and a DMA engine that
// fills armed descriptor slots and raises completion interrupts. Every access the hardware
// forbids (a read of a write-only enable register among them) and every DMA into memory no
// longer mapped for the card goes into its fault log.
#pragma once

// Plain types only: Win32 test code includes this beside windows.h.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimDeviceNode;

namespace simpci {

struct CardImpl;

struct CardConfig {
    std::string serial = "25B21002"; // written into the EEPROM record in the flash
    uint16_t firmware[2] = {0x0112, 0x0304};
    bool large_flash = false;        // 32 MiB part instead of 16 MiB
};

constexpr uint32_t kBar0Length = 0x10000;
constexpr uint32_t kBar1Length = 0x1000;
constexpr uint32_t kFlash16M = 16u << 20;
constexpr uint32_t kMcuFlashBytes = 16384;

class Card {
public:
    explicit Card(const CardConfig &config = CardConfig());
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    SimDeviceNode *node() const { return node_; }
    uint32_t vector() const;

    // ---- observation -----------------------------------------------------------------------
    std::vector<std::string> faults();          // forbidden accesses and DMA faults, then cleared
    uint32_t bridge(uint32_t offset);           // last value written to a bridge register
    uint32_t bar0(uint32_t offset);             // FPGA register file
    uint32_t bar0_writes();                     // BAR 0 writes seen
    bool fpga_configured();
    uint32_t fpga_words();                      // data words the engine took in the last load
    uint32_t power_register();
    std::vector<uint8_t> flash(uint32_t address, uint32_t length);
    void set_flash(uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t flash_size();
    std::vector<uint8_t> mcu_flash();
    uint8_t mcu_fuse_low();
    uint8_t mcu_fuse_high();
    uint8_t mcu_lock();
    std::vector<uint32_t> spi_words();          // words written to 0xF0C, with their lane bits << 32 dropped
    std::vector<uint32_t> spi_lanes();          // lane/capture bits of each word sent
    uint32_t blocks_written(uint32_t channel);  // receive blocks the engine filled

    // ---- knobs -------------------------------------------------------------------------------
    void set_temperatures(uint16_t a, uint16_t b, uint16_t c); // 10-bit codes of 0xF24, 0xF44, 0xF40
    void set_status(uint32_t value);                           // 0xF34
    void set_fuse_write_fault(bool on);                        // fuse writes do not take
    void set_config_status(uint32_t value);                    // BAR 0 0x10 after a good image (6)
    std::vector<uint32_t> bar0_log();                          // offset, value of every BAR 0 write
    // Fills the next armed slot of a receive channel and signals its completion. The data of
    // the block comes from the generator (block bytes, channel) or a counting pattern. False
    // when no slot is armed or the channel is not enabled.
    using Generator = std::function<void(uint8_t *data, uint32_t length, uint32_t channel)>;
    bool fill(uint32_t channel);
    void set_generator(Generator generator);
    // Starts filling the next armed slot but keeps the transfer in flight until finish() lands
    // it. A block that lands signals its completion with an interrupt while the channel is
    // enabled; on a disabled channel the card only posts it in the completion register.
    bool begin_fill(uint32_t channel);
    void finish(uint32_t channel);
    bool busy(uint32_t channel);
    // Disabling a channel retires the slots it holds: the armed ones are posted as complete at
    // once (without an interrupt), one in flight when its data has landed. With this knob the
    // card posts neither, as a card that never reports a disabled channel idle.
    void set_disabled_slots_unreported(bool on);
    // While held, completions raise no interrupt; releasing raises one for what is pending.
    void hold_interrupts(bool on);
    // Surprise removal: the card is gone from the bus without a word to its driver. Every read
    // of its registers answers all ones, writes go nowhere, and it neither moves data nor
    // raises its interrupt (the line may still run the driver's routine for another device).
    void surprise_remove();
    // The FM carrier of the paced DDC streams and snapshots (sonobuoy channel 45 by default).
    void set_signal_frequency(uint64_t hz);

private:
    CardImpl *impl_;
    SimDeviceNode *node_;
};

}  // namespace simpci
