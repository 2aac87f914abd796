// The simulated PCI Express receiver card: register behaviour, configuration engine, SPI
// devices and DMA engine (see sim_pci_card.h).
#include "sim_pci_card.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <deque>
#include <mutex>

#include "sim_fpga_image.h"
#include "sim_usb_receiver.h"
#include "simpcicontrol.h"

namespace simpci {

namespace {

// Counts cards ever constructed; each new card takes the next number for its BAR addresses and
// interrupt vector.
std::atomic<uint32_t> g_instances{0};

// Seven receive and two transmit DMA channels; the enable masks 0x7F and 3 and the descriptor
// windows are sized from these.
constexpr uint32_t kRxChannels = 7, kTxChannels = 2;
constexpr uint8_t kFlashManufacturer = 0x01;

// Serial NOR flash with 4-byte addresses: identification, status with busy and error bits,
// write-enable latch, read, page program and sector erase that only clear bits.
struct Flash {
    std::vector<uint8_t> memory;
    std::vector<uint8_t> command;  // bytes of the current selection
    uint8_t status = 0;            // bit 0 busy, bit 1 write enable latch, bits 5/6 errors
    uint8_t statusRegister = 0;    // written by 0x01
    // Number of status reads (command 0x05) still due before the busy bit clears.
    uint32_t busyPolls = 0;
    // Set once a page program has received at least one data byte; End starts a busy period only
    // then.
    bool programmed = false;
    // Points at the card's fault list; the constructor sets it, and Exchange and End write through
    // it.
    std::vector<std::string> *faults = nullptr;

    // Assembles bytes 1 to 4 of the command, most significant first, wrapped modulo the memory
    // size. Callers reach it only once five bytes are present: reads and page programs from
    // position 5, sector erase after End checks the size.
    uint32_t Address() const
    {
        return (uint32_t(command[1]) << 24 | uint32_t(command[2]) << 16 | uint32_t(command[3]) << 8 | command[4]) %
               static_cast<uint32_t>(memory.size());
    }

    // Appends the byte to the current selection and answers from the opcode and the byte's
    // position. While busy, only the status read is served; any other command answers 0xFF and
    // records one fault, at its first byte.
    uint8_t Exchange(uint8_t out)
    {
        command.push_back(out);
        size_t pos = command.size() - 1;
        uint8_t cmd = command[0];
        if (status & 1 && cmd != 0x05) {
            if (pos == 0) faults->push_back("flash command while the flash is busy");
            return 0xFF;
        }
        switch (cmd) {
        case 0x9F: {
            static const uint8_t id16[3] = {kFlashManufacturer, 0x20, 0x18}, id32[3] = {kFlashManufacturer, 0x02, 0x19};
            // Memory larger than kFlash16M reports the second identification, so the same code
            // models both sizes of part.
            const uint8_t *id = memory.size() > kFlash16M ? id32 : id16;
            return pos >= 1 && pos <= 3 ? id[pos - 1] : 0xFF;
        }
        case 0x05:
            // The opcode byte answers 0xFF. Each later byte counts one poll: with busyPolls 3, the
            // first two polls read busy and the third clears the bit and reads it clear.
            if (pos == 0) return 0xFF;
            if (busyPolls && --busyPolls == 0) status &= static_cast<uint8_t>(~1u);
            return status;
        case 0x13:
            if (pos < 5) return 0xFF;
            // Data starts at the address and wraps to 0 past the end of memory.
            return memory[(Address() + (pos - 5)) % memory.size()];
        case 0x12:
            if (pos >= 5) {
                uint32_t a = Address();
                // The low eight bits wrap inside the 256-byte page: from an address ending in
                // 0xF0, the 17th data byte lands at the page's offset 0x00. Bits are only cleared
                // (AND). Without the write-enable latch the byte is dropped here and End records
                // the fault.
                uint32_t at = (a & ~0xFFu) | ((a + static_cast<uint32_t>(pos - 5)) & 0xFFu);
                if (status & 2) memory[at] &= out;
                programmed = true;
            }
            return 0xFF;
        default:
            return 0xFF;
        }
    }

    // Commands that change state take effect when the selection ends. While busy they are all
    // ignored, but the selection is still cleared.
    void End()
    {
        if (command.empty()) return;
        uint8_t cmd = command[0];
        bool busy = status & 1;
        if (!busy) switch (cmd) {
            case 0x06: status |= 2; break;
            case 0x04: status &= static_cast<uint8_t>(~2u); break;
            // Clears both error bits, 5 and 6.
            case 0x30: status &= static_cast<uint8_t>(~0x60u); break;
            case 0x01:
                // The status register takes the second byte only with the latch set; the latch
                // drops either way.
                if (command.size() >= 2 && status & 2) statusRegister = command[1];
                status &= static_cast<uint8_t>(~2u);
                break;
            case 0x12:
                if (!(status & 2)) {
                    faults->push_back("flash page program without write enable");
                    status |= 0x40;
                } else if (programmed) {
                    // A program that carried data clears the latch and stays busy for three polls.
                    // A bare opcode does nothing and leaves the latch set.
                    status = static_cast<uint8_t>((status & ~2u) | 1u);
                    busyPolls = 3;
                }
                break;
            case 0xDC:
                if (command.size() < 5) break;
                if (!(status & 2)) {
                    faults->push_back("flash sector erase without write enable");
                    status |= 0x20;
                    break;
                }
                // Erases the whole 64 KiB sector that holds the address, then stays busy for five
                // polls.
                std::fill_n(memory.begin() + (Address() & ~0xFFFFu), 0x10000, uint8_t(0xFF));
                status = static_cast<uint8_t>((status & ~2u) | 1u);
                busyPolls = 5;
                break;
            default: break;
            }
        command.clear();
        programmed = false;
    }
};

// The microcontroller's serial programming port (instruction set of the ATmega16): the
// device echoes each byte one byte later and answers in the fourth.
struct Mcu {
    // Program memory as bytes: the word at a 13-bit word address has its low byte at 2 * word
    // (read by 0x20) and its high byte after it (0x28).
    std::array<uint8_t, kMcuFlashBytes> memory;
    std::array<uint8_t, 128> page;
    uint8_t fuseLow = 0xE1, fuseHigh = 0x99, lock = 0xFF;
    bool enabled = false;
    bool fuseFault = false;
    // The four bytes of the current instruction; pos counts bytes since the selection began, so
    // pos & 3 is the position within an instruction.
    std::array<uint8_t, 4> in{};
    uint32_t pos = 0;

    Mcu() { memory.fill(0xFF), page.fill(0xFF); }

    // Fourth-byte reply. 0x30 returns the three signature bytes by the index in the third byte and
    // 0 past index 2. 0x58 gives the high fuse when the second byte is 0x08 and the lock byte
    // otherwise. The poll 0xF0 always answers 0. Other instructions echo the third byte.
    uint8_t Answer()
    {
        uint16_t word = static_cast<uint16_t>((in[1] << 8 | in[2]) & 0x1FFF);
        switch (in[0]) {
        case 0x30: return in[2] < 3 ? std::array<uint8_t, 3>{0x1E, 0x94, 0x03}[in[2]] : 0;
        case 0x58: return in[1] == 0x08 ? fuseHigh : lock;
        case 0x50: return fuseLow;
        case 0x20: return memory[2 * word];
        case 0x28: return memory[2 * word + 1];
        case 0xF0: return 0;
        default: return in[3 - 1];
        }
    }

    // Runs after the fourth byte. The enable sequence AC 53 is always accepted; everything else is
    // ignored until then. Chip erase also resets the lock byte, fuse writes are dropped while
    // fuseFault is set, and lock writes only clear bits.
    void Execute()
    {
        if (in[0] == 0xAC && in[1] == 0x53) { enabled = true; return; }
        if (!enabled) return;
        uint16_t word = static_cast<uint16_t>((in[1] << 8 | in[2]) & 0x1FFF);
        switch (in[0]) {
        case 0xAC:
            if (in[1] == 0x80) { memory.fill(0xFF); lock = 0xFF; }
            else if (in[1] == 0xA8 && !fuseFault) fuseHigh = in[3];
            else if (in[1] == 0xA0 && !fuseFault) fuseLow = in[3];
            else if (in[1] == 0xE0) lock &= in[3];
            break;
        // Page loads place byte pairs at word in[2] & 63, filling a 128-byte buffer of 64 words.
        case 0x40: page[2 * (in[2] & 63)] = in[3]; break;
        case 0x48: page[2 * (in[2] & 63) + 1] = in[3]; break;
        case 0x4C: {
            // Byte base of the 64-word page holding the word; for example, word 0x45 gives base
            // 0x80. Memory is ANDed with the buffer, which then returns to 0xFF.
            uint32_t base = 2u * (word & ~63u);
            for (uint32_t i = 0; i < 128; ++i) memory[base + i] &= page[i];
            page.fill(0xFF);
            break;
        }
        default: break;
        }
    }

    uint8_t Exchange(uint8_t out)
    {
        uint32_t k = pos++ & 3;
        in[k] = out;
        // The first byte answers 0xFF, the second and third echo the byte before them, and the
        // fourth answers through Answer when enabled. Execute runs after the reply, so a read sees
        // the state before its own instruction.
        uint8_t reply = k == 0 ? 0xFF : k < 3 ? in[k - 1] : (enabled ? Answer() : 0xFF);
        if (k == 3) Execute();
        return reply;
    }

    void End()
    {
        enabled = false;  // reset released: programming mode ends
        pos = 0;
    }
};

// One descriptor slot: the list address in two halves and the number of 16-byte elements. Writing
// the count arms the slot.
struct Slot {
    bool armed = false;
    uint32_t low = 0, high = 0, count = 0;
};

// A captured receive transfer: its slot and the (address, length) pairs read from its descriptor
// list.
struct InFlight {
    bool active = false;
    uint32_t slot = 0;
    std::vector<std::pair<uint64_t, uint32_t>> elements;
};

}  // namespace

// All card state sits behind lock. The BAR callbacks, the producer thread and every public Card
// method take it before touching anything.
struct CardImpl {
    std::mutex lock;
    CardConfig config;
    uint32_t instance;
    uint64_t bar0Physical, bar1Physical;
    uint32_t vector;
    std::vector<std::string> faults;

    // Bridge registers.
    uint32_t intEnable = 0, intStatus = 0, txEnables = 0, rxEnables = 0, txComplete = 0, rxComplete = 0;
    // Bits 0 and 10 are active-low selects for the flash and the microcontroller; 0x403 starts
    // with both deselected.
    uint32_t spiControl = 0x403, power = 0, fpgaMode = 0;
    uint16_t temps[3] = {300, 310, 320};  // A (0xF24), B (0xF44), C (0xF40)
    uint32_t status = 0x0001;
    // Last value written to each bridge register; reads of offsets without their own case return
    // it.
    std::array<uint32_t, kBar1Length / 4> written{};

    // FPGA configuration engine.
    bool fpgaReady = false, fpgaDone = false, fpgaConfigured = false;
    uint32_t fifo = 0, fpgaWordCount = 0;
    std::deque<uint32_t> fifoWords;
    std::vector<uint8_t> image;
    std::array<uint32_t, kBar0Length / 4> bar0{};
    uint32_t bar0Writes = 0;
    uint32_t configStatus = 0x6;    // what BAR 0 register 0x10 reads after its start
    std::vector<uint32_t> bar0Log;  // offset, value of every BAR 0 write

    // SPI engine.
    uint32_t spiInFlight = 0;
    std::deque<uint32_t> spiReceived;
    std::vector<uint32_t> spiWords, spiLanes;
    Flash flash;
    Mcu mcu;

    // DMA engine.
    Slot rxSlots[kRxChannels][2], txSlots[kTxChannels][2];
    // rxNext is the slot (0 or 1) a channel fills next, alternating after each capture; rxBlocks
    // counts blocks landed per channel.
    uint32_t rxNext[kRxChannels] = {}, rxBlocks[kRxChannels] = {};
    InFlight inFlight[kRxChannels];
    // When set, slots retired or landed on a disabled channel are not posted in the completion
    // word.
    bool disabledSlotsUnreported = false;
    bool interruptsHeld = false;
    bool removed = false;  // surprise-removed: reads answer all ones
    // Optional filler for fill/finish; without one, Land writes a running 64-bit counter.
    Card::Generator generator;
    uint64_t patternCounter = 0;

    // Paced streams: first-stage DDC n (BAR 0 0x400 + 32 n) fills receive channel n + 1 at the
    // DDC rate with noise plus an FM carrier (1 kHz tone, 22.5 kHz deviation) at signalHz, offset
    // from the centre its tuning word (0x404 + 32 n) gives; snapshots (0x08) fill channel 0.
    // The carrier comes from a table: six streams of 8.3 MS/s computed sample by sample would
    // cost the simulation several processors and leave it ever further behind real time.
    struct Paced {
        bool enabled = false;
        std::chrono::steady_clock::time_point start;
        // Samples counted as delivered since start, including those skipped as lost.
        uint64_t produced = 0;
        // LCG state for the stream's I/Q noise.
        uint32_t noise = 1;
        std::vector<int16_t> carrier;  // kCarrierPeriod I/Q pairs
        // Since when the card has had no armed slot for the stream (its FIFO filling).
        bool starved = false;
        std::chrono::steady_clock::time_point starvedAt;
    };
    // Stream n feeds receive channel n + 1; channel 0 takes snapshots.
    Paced paced[6];
    bool snapshotsOn = false;
    uint32_t snapshotIntervalMs = 1;
    uint32_t snapshotsSent = 0;
    std::chrono::steady_clock::time_point snapshotStart;
    uint64_t signalHz = 140875000;  // sonobuoy channel 45
    std::thread producer;
    bool quit = false;

    void Fault(const std::string &text) { faults.push_back(text); }

    // ---- SPI ---------------------------------------------------------------------------------
    uint8_t SpiByte(uint8_t out)
    {
        // A device is selected when its bit is clear. Selecting both records a fault and answers
        // 0xFF without shifting a byte.
        bool dev1 = !(spiControl & 1), dev2 = !(spiControl & 0x400);
        if (dev1 && dev2) { Fault("both SPI devices selected"); return 0xFF; }
        if (dev1) return flash.Exchange(out);
        if (dev2) return mcu.Exchange(out);
        return 0xFF;
    }

    // A rising select bit ends that device's selection, which is when flash commands take effect
    // and microcontroller programming mode ends. Only bits in 0x61F are kept.
    void SpiControl(uint32_t value)
    {
        bool was1 = !(spiControl & 1), was2 = !(spiControl & 0x400);
        spiControl = value & 0x61F;
        if (was1 && spiControl & 1) flash.End();
        if (was2 && spiControl & 0x400) mcu.End();
    }

    void SpiWord(uint32_t value)
    {
        // Bits 1 to 4 choose which bytes of the word are shifted, byte b taken from bits 8b
        // upward. For example, lanes 0b0011 shift the low two bytes and put the answers in the
        // same positions of received.
        uint32_t lanes = (spiControl >> 1) & 0xF, received = 0;
        spiWords.push_back(value);
        spiLanes.push_back(spiControl & 0x21E);
        for (uint32_t b = 0; b < 4; ++b)
            if (lanes & (1u << b)) received |= uint32_t(SpiByte(static_cast<uint8_t>(value >> (8 * b)))) << (8 * b);
        // The answer is queued for 0xF10 only when bit 9 is set.
        if (spiControl & 0x200) spiReceived.push_back(received);
        // Counts words not yet seen drained by status reads at 0xF08; more than 15 pending records
        // an overrun.
        ++spiInFlight;
        if (spiInFlight > 15) Fault("SPI engine overrun");
    }

    // ---- FPGA configuration -------------------------------------------------------------------
    void FpgaControl(uint32_t value)
    {
        // A set bit 0 starts a new load and discards any partial image. A clear bit resets the
        // engine, BAR 0 and both kinds of stream.
        if (value & 1) {
            fpgaReady = true;
            fpgaDone = false;
            image.clear();
            fifoWords.clear();
            fpgaWordCount = 0;
        } else {
            // Request low: the engine resets and the configuration is lost with its registers.
            fpgaReady = fpgaDone = fpgaConfigured = false;
            bar0.fill(0);
            for (auto &p : paced) p.enabled = false;
            snapshotsOn = false;
            fifoWords.clear();
        }
    }

    void FpgaData(uint32_t value)
    {
        // Data outside configuration mode is reported but still taken while the engine is ready.
        // The FIFO holds at most 15 words.
        if (!fpgaMode) Fault("FPGA data outside configuration mode");
        if (!fpgaReady) return;
        if (fifoWords.size() >= 15) { Fault("FPGA FIFO overrun"); return; }
        fifoWords.push_back(value);
    }

    uint32_t FpgaStatus()
    {
        // Each word is stored low byte first. Once the header's total length is reached and the
        // image passes the PCIe family check, configuration is done; words after that are counted
        // but not stored.
        if (!fifoWords.empty()) {  // one word taken per look at the status
            uint32_t w = fifoWords.front();
            fifoWords.pop_front();
            ++fpgaWordCount;
            if (!fpgaDone) {
                for (int b = 0; b < 4; ++b) image.push_back(static_cast<uint8_t>(w >> (8 * b)));
                if (image.size() >= simfpga::kHeaderSize) {
                    uint32_t total = simfpga::ReadU32(image.data() + 8);
                    if (image.size() >= total && total >= simfpga::kHeaderSize &&
                        simfpga::Accepts(image.data(), total, simfpga::kFamilyPcie)) {
                        fpgaDone = fpgaConfigured = true;
                    }
                }
            }
        }
        // Bit 1 ready, bit 2 done, FIFO fill from bit 4 up.
        return (fpgaReady ? 2u : 0u) | (fpgaDone ? 4u : 0u) | (static_cast<uint32_t>(fifoWords.size()) << 4);
    }

    // ---- DMA -----------------------------------------------------------------------------------
    bool Capture(uint32_t channel, InFlight &f)
    {
        if (removed) return false;
        if (!(rxEnables & (1u << channel))) return false;
        uint32_t s = rxNext[channel];
        Slot &slot = rxSlots[channel][s];
        if (!slot.armed) return false;
        uint64_t list = uint64_t(slot.high) << 32 | slot.low;
        std::vector<uint8_t> d(16ull * slot.count);
        f.elements.clear();
        if (!SimDmaRead(list, d.data(), static_cast<ULONG>(d.size()))) {
            Fault("descriptor list of channel " + std::to_string(channel) + " not mapped for DMA");
        } else {
            for (uint32_t i = 0; i < slot.count; ++i) {
                uint64_t a, n;
                memcpy(&a, &d[16 * i], 8);
                memcpy(&n, &d[16 * i + 8], 8);
                f.elements.emplace_back(a, static_cast<uint32_t>(n));
            }
        }
        slot.armed = false;
        f.slot = s;
        rxNext[channel] ^= 1;
        return true;
    }

    void Land(uint32_t channel, InFlight &f)
    {
        uint64_t total = 0;
        for (auto &e : f.elements) total += e.second;
        std::vector<uint8_t> data(total);
        if (generator) generator(data.data(), static_cast<uint32_t>(total), channel);
        else
            for (size_t i = 0; i + 8 <= data.size(); i += 8, ++patternCounter) memcpy(&data[i], &patternCounter, 8);
        LandData(channel, f, data);
    }

    // Writes the data across the elements in order. On an enabled channel, Complete posts bit 2 *
    // channel + slot and interrupt kind 2; on a disabled one, only the bit is posted, with no
    // interrupt, and only when reporting is on.
    void LandData(uint32_t channel, InFlight &f, const std::vector<uint8_t> &data)
    {
        uint64_t at = 0;
        for (auto &e : f.elements) {
            if (!SimDmaWrite(e.first, data.data() + at, e.second))
                Fault("DMA write of channel " + std::to_string(channel) + " into memory not mapped for the card");
            at += e.second;
        }
        f.active = false;
        ++rxBlocks[channel];
        if (rxEnables & (1u << channel)) Complete(rxComplete, 2 * channel + f.slot, 2);
        else if (!disabledSlotsUnreported) rxComplete |= 1u << (2 * channel + f.slot);
    }

    void Complete(uint32_t &word, uint32_t bit, uint32_t kindBit)
    {
        word |= 1u << bit;
        intStatus |= kindBit;
        RaisePending();
    }

    void RaisePending()
    {
        // Interrupts are raised only for a pending kind that is enabled, and not while held or
        // removed; releasing the hold calls this again to deliver what waited.
        if (!removed && !interruptsHeld && (intStatus & intEnable)) SimRaiseInterrupt(vector);
    }

    // A disabled channel retires its armed slots: posted as complete unless the card is silent.
    void Retire(Slot (&slots)[2], uint32_t &complete, uint32_t channel)
    {
        for (uint32_t s = 0; s < 2; ++s) {
            if (slots[s].armed && !disabledSlotsUnreported) complete |= 1u << (2 * channel + s);
            slots[s].armed = false;
        }
    }

    void Enables(uint32_t value)
    {
        // Channels whose enable bit drops retire their slots and restart at slot 0; for example,
        // writing 0x05 after 0x07 retires channel 1.
        uint32_t dropped = rxEnables & ~value;
        rxEnables = value & 0x7F;
        for (uint32_t c = 0; c < kRxChannels; ++c)
            if (dropped & (1u << c)) {
                Retire(rxSlots[c], rxComplete, c);
                rxNext[c] = 0;
            }
    }

    void TxEnables(uint32_t value)
    {
        uint32_t dropped = txEnables & ~value;
        txEnables = value & 3;
        for (uint32_t c = 0; c < kTxChannels; ++c)
            if (dropped & (1u << c)) Retire(txSlots[c], txComplete, c);
    }

    uint32_t WriteOnly(uint32_t offset)
    {
        char text[64];
        snprintf(text, sizeof text, "read of write-only bridge register 0x%03X", offset);
        Fault(text);
        return 0xFFFFFFFFu;  // what a card may answer for a register it only writes
    }

    // ---- paced streams ------------------------------------------------------------------------------
    static constexpr double kDdcRate = 200000000.0 / 24;
    static constexpr double kPi = 3.14159265358979323846;

    // Three periods of the tone; the carrier offset is rounded to whole cycles per table period
    // (333 Hz steps), so the table repeats seamlessly.
    static constexpr uint32_t kCarrierPeriod = 25000;
    // The card's FIFO holds two seconds of a stream.
    static constexpr uint64_t kFifoSamples = 1u << 24;

    void Tune(uint32_t n)
    {
        // Centre is 200 MHz minus the tuning word's share of 2^32 times 200 MHz; a word of
        // 0x40000000 gives 150 MHz. The step is 8333333.3 / 25000, about 333.3 Hz.
        const double centre = 200000000.0 - double(bar0[(0x404 + 32 * n) / 4]) * 200000000.0 / 4294967296.0;
        const double step = kDdcRate / kCarrierPeriod;
        const double offset = std::round((double(signalHz) - centre) / step) * step;
        const bool inside = std::fabs(double(signalHz) - centre) < 3200000.0;
        std::vector<int16_t> &table = paced[n].carrier;
        table.assign(2 * size_t(kCarrierPeriod), 0);
        // A signal 3.2 MHz or more from the centre leaves a zero table, so that stream carries
        // noise only.
        if (!inside) return;
        for (uint32_t k = 0; k < kCarrierPeriod; ++k) {
            const double t = k / kDdcRate;
            // FM with a modulation index of 22.5 (22.5 kHz deviation over a 1 kHz tone) on the
            // rounded offset, at amplitude 6000.
            const double phase = 2 * kPi * offset * t + 22.5 * (1 - std::cos(2 * kPi * 1000.0 * t));
            table[2 * k] = int16_t(6000.0 * std::cos(phase));
            table[2 * k + 1] = int16_t(6000.0 * std::sin(phase));
        }
    }

    void Bar0Effects(uint32_t offset, uint32_t value)
    {
        // A stream control register at 0x400 + 32 n: bit 0 enables it, a rising edge restarts its
        // clock and count, and any write with the bit set retunes it. Writing the tuning word at
        // +4 retunes it too.
        if (offset >= 0x400 && offset < 0x400 + 32 * 6 && (offset & 31) == 0) {
            Paced &p = paced[(offset - 0x400) / 32];
            bool on = value & 1;
            if (on && !p.enabled) {
                p.start = std::chrono::steady_clock::now();
                p.produced = 0;
                p.starved = false;
            }
            p.enabled = on;
            if (on) Tune((offset - 0x400) / 32);
        } else if (offset >= 0x404 && offset < 0x404 + 32 * 6 && (offset & 31) == 4) {
            Tune((offset - 0x404) / 32);
        } else if (offset == 0x08) {
            snapshotsOn = value & 1;
            // Bit 0 switches snapshots, bits 4 to 13 set the interval in ms (at least 1), and the
            // snapshot clock restarts.
            snapshotIntervalMs = std::max<uint32_t>(1, (value >> 4) & 0x3FF);
            snapshotStart = std::chrono::steady_clock::now();
            snapshotsSent = 0;
        }
    }

    // Fills the next armed slot of a channel with what `make` writes; false when none is armed.
    template <class Make>
    bool FillWith(uint32_t channel, Make make)
    {
        InFlight f;
        // A channel with a manual begin_fill in flight is skipped.
        if (inFlight[channel].active || !Capture(channel, f)) return false;
        uint64_t total = 0;
        for (auto &e : f.elements) total += e.second;
        std::vector<uint8_t> data(total);
        make(data.data(), total);
        LandData(channel, f, data);
        return true;
    }

    void Produce()
    {
        const auto now = std::chrono::steady_clock::now();
        for (uint32_t n = 0; n < 6; ++n) {
            Paced &p = paced[n];
            if (!p.enabled || !fpgaConfigured) continue;
            // Samples that real time since the stream's start entitles it to.
            const uint64_t due = uint64_t(std::chrono::duration<double>(now - p.start).count() * kDdcRate);
            for (;;) {
                Slot &slot = rxSlots[n + 1][rxNext[n + 1]];
                if (!(rxEnables & (1u << (n + 1))) || !slot.armed) {
                    // No buffer: the stream goes into the FIFO.
                    if (!p.starved) p.starved = true, p.starvedAt = now;
                    break;
                }
                if (p.starved) {
                    // What came while the FIFO was full is lost. Only the time without a buffer
                    // fills the FIFO: the simulation running behind real time loses nothing.
                    p.starved = false;
                    const uint64_t filled = uint64_t(std::chrono::duration<double>(now - p.starvedAt).count() * kDdcRate);
                    if (filled > kFifoSamples) {
                        // Only time beyond the FIFO's capacity is lost. Starving 3 s fills about
                        // 25M samples against 16.8M held, so about 8.3M are skipped, capped at how
                        // far produced lags due.
                        p.produced += std::min(filled - kFifoSamples, due - std::min(due, p.produced));
                    }
                }
                uint64_t samples = 0;
                {
                    // Block length from the armed descriptor list.
                    std::vector<uint8_t> d(16ull * slot.count);
                    if (!SimDmaRead(uint64_t(slot.high) << 32 | slot.low, d.data(), static_cast<ULONG>(d.size()))) break;
                    for (uint32_t i = 0; i < slot.count; ++i) {
                        uint64_t len;
                        memcpy(&len, &d[16 * i + 8], 8);
                        samples += len / 4;
                    }
                }
                // A block is sent only when it is wholly due; otherwise the stream waits for a
                // later pass.
                if (p.produced + samples > due) break;
                FillWith(n + 1, [&](uint8_t *data, uint64_t bytes) {
                    auto *iq = reinterpret_cast<int16_t *>(data);
                    const int16_t *carrier = p.carrier.data();
                    // The carrier continues from produced mod the period, so consecutive blocks
                    // join in phase, and skipped samples move the phase on too.
                    uint32_t at = uint32_t(p.produced % kCarrierPeriod);
                    for (uint64_t k = 0; k < bytes / 4; ++k) {
                        p.noise = p.noise * 1664525u + 1013904223u;
                        // Noise of -128 to 127 per component, from the top byte of the LCG.
                        const int32_t ni = int32_t(p.noise >> 24) - 128;
                        p.noise = p.noise * 1664525u + 1013904223u;
                        const int32_t nq = int32_t(p.noise >> 24) - 128;
                        iq[2 * k] = int16_t(carrier[2 * at] + ni);
                        iq[2 * k + 1] = int16_t(carrier[2 * at + 1] + nq);
                        if (++at == kCarrierPeriod) at = 0;
                    }
                });
                p.produced += samples;
            }
        }
        if (snapshotsOn && fpgaConfigured && (rxEnables & 1)) {
            const double elapsed = std::chrono::duration<double, std::milli>(now - snapshotStart).count();
            // Snapshots catch up when behind: with a 10 ms interval and 35 ms elapsed, three are
            // sent.
            while (double(snapshotsSent + 1) * snapshotIntervalMs <= elapsed) {
                ++snapshotsSent;
                // The tone as a fraction of the 200 MS/s rate; 140875000 Hz gives 0.295625.
                const double step = (200e6 - double(signalHz)) / 200e6;
                uint32_t noise = 0x9E3779B9u + snapshotsSent;
                FillWith(0, [&](uint8_t *data, uint64_t bytes) {
                    auto *x = reinterpret_cast<int16_t *>(data);
                    for (uint64_t k = 0; k < bytes / 2; ++k) {
                        noise = noise * 1664525u + 1013904223u;
                        // The noise term is 0 to 511, since noise >> 16 is never negative.
                        x[k] = int16_t(int32_t(noise >> 16) % 512 + int32_t(3000.0 * std::sin(2 * kPi * step * double(k))));
                    }
                });
            }
        }
    }

    void ProducerLoop()
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (quit) return;
                Produce();
            }
            // The lock is held only while producing, so register access proceeds during the 2 ms
            // sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // ---- register files -------------------------------------------------------------------------
    uint32_t ReadBar1(uint32_t offset)
    {
        // Several reads have side effects: 0x408 and 0x40C clear on read, 0xF08 drains one SPI
        // word per read, 0xF10 pops an answer and 0xF60 feeds the FPGA engine.
        switch (offset) {
        case 0x080: return intEnable;
        case 0x084: return intStatus;
        case 0x088: return config.firmware[0];
        case 0x400: case 0x404: return WriteOnly(offset);
        case 0x408: { uint32_t v = txComplete; txComplete = 0; return v; }
        case 0x40C: { uint32_t v = rxComplete; rxComplete = 0; return v; }
        case 0xF08: {
            if (spiInFlight) --spiInFlight;  // one word shifted per look at the status
            return spiControl | (spiInFlight << 5);
        }
        case 0xF10: {
            if (spiReceived.empty()) { Fault("SPI receive word read with nothing received"); return 0; }
            uint32_t v = spiReceived.front();
            spiReceived.pop_front();
            return v;
        }
        case 0xF14: return config.firmware[1];
        case 0xF24: return temps[0] & 0x3FF;
        case 0xF34: return status;
        case 0xF3C: return power;
        case 0xF40: return temps[2] & 0x3FF;
        case 0xF44: return temps[1] & 0x3FF;
        case 0xF60: return FpgaStatus();
        default: return written[offset / 4];
        }
    }

    void WriteBar1(uint32_t offset, uint32_t value)
    {
        written[offset / 4] = value;
        // Transmit slots: 24 bytes per channel, 12 per slot, with the address low at +0, high at
        // +4, and the count at +8 arming the slot.
        if (offset >= 0x420 && offset < 0x420 + 24 * kTxChannels) {
            Slot &s = txSlots[(offset - 0x420) / 24][((offset - 0x420) % 24) / 12];
            uint32_t field = (offset - 0x420) % 12;
            if (field == 0) s.low = value; else if (field == 4) s.high = value; else { s.count = value; s.armed = true; }
            return;
        }
        if (offset >= 0x5A0 && offset < 0x5A0 + 24 * kRxChannels) {
            // Receive slots use the same layout; 0x5B4 is channel 0, slot 1, count. Unlike
            // transmit, re-arming an armed slot records a fault.
            Slot &s = rxSlots[(offset - 0x5A0) / 24][((offset - 0x5A0) % 24) / 12];
            uint32_t field = (offset - 0x5A0) % 12;
            if (field == 0) s.low = value; else if (field == 4) s.high = value; else {
                if (s.armed) Fault("descriptor slot armed twice");
                s.count = value;
                s.armed = true;
            }
            return;
        }
        switch (offset) {
        case 0x080: intEnable = value & 3; break;
        // Write-one-to-clear: only the bits set in value are cleared.
        case 0x084: intStatus &= ~value; break;
        case 0x400: TxEnables(value); break;
        case 0x404: Enables(value); break;
        case 0xF08: SpiControl(value); break;
        case 0xF0C: SpiWord(value); break;
        case 0xF3C: power = value & 3; break;
        case 0xF60: FpgaControl(value); break;
        case 0xF64: FpgaData(value); break;
        case 0xF70: fpgaMode = value & 1; break;
        default: {
            char text[64];
            snprintf(text, sizeof text, "write of bridge register 0x%03X", offset);
            Fault(text);
        }
        }
    }

    void CheckBar0(uint32_t offset, bool write)
    {
        if (!fpgaConfigured) {
            char text[80];
            snprintf(text, sizeof text, "BAR 0 %s at 0x%04X while the FPGA is not configured", write ? "write" : "read", offset);
            Fault(text);
        }
    }

    static ULONG Bar0Read(void *c, ULONG offset)
    {
        auto *self = static_cast<CardImpl *>(c);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->removed) return 0xFFFFFFFFu;
        self->CheckBar0(offset, false);
        // Configuration register: done and good once the configuration engine took an image.
        if (offset == 0x10) return self->bar0[offset / 4] ? self->configStatus : 0;
        return self->bar0[offset / 4];
    }
    static void Bar0Write(void *c, ULONG offset, ULONG value)
    {
        auto *self = static_cast<CardImpl *>(c);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->removed) return;
        self->CheckBar0(offset, true);
        self->bar0[offset / 4] = value;
        ++self->bar0Writes;
        // Logged as offset and value pairs, in write order.
        self->bar0Log.push_back(offset), self->bar0Log.push_back(value);
        self->Bar0Effects(offset, value);
    }
    static ULONG Bar1Read(void *c, ULONG offset)
    {
        auto *self = static_cast<CardImpl *>(c);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->removed) return 0xFFFFFFFFu;
        return self->ReadBar1(offset);
    }
    static void Bar1Write(void *c, ULONG offset, ULONG value)
    {
        auto *self = static_cast<CardImpl *>(c);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->removed) return;
        self->WriteBar1(offset, value);
    }
};

Card::Card(const CardConfig &config) : impl_(new CardImpl())
{
    CardImpl &c = *impl_;
    c.config = config;
    c.instance = g_instances++;
    // Each card's BARs sit 1 MiB apart by instance, with BAR 1 at +0x80000; instance 2 gets
    // 0xE0200000, 0xE0280000 and vector 0x62.
    c.bar0Physical = 0xE0000000ull + 0x100000ull * c.instance;
    c.bar1Physical = c.bar0Physical + 0x80000;
    c.vector = 0x60 + c.instance % 64;
    c.flash.faults = &c.faults;
    c.flash.memory.assign(config.large_flash ? 2 * kFlash16M : kFlash16M, 0xFF);
    std::vector<uint8_t> eeprom = simusb::BuildEepromImage(config.serial);
    // The EEPROM image is placed at half the flash plus 0x1C0000, so its position follows the
    // flash size.
    uint32_t eepromBase = static_cast<uint32_t>(c.flash.memory.size() / 2 + 0x1C0000);
    std::copy(eeprom.begin(), eeprom.end(), c.flash.memory.begin() + eepromBase);

    SimRegisterIoSpace(c.bar0Physical, kBar0Length, CardImpl::Bar0Read, CardImpl::Bar0Write, impl_);
    SimRegisterIoSpace(c.bar1Physical, kBar1Length, CardImpl::Bar1Read, CardImpl::Bar1Write, impl_);
    // A double-null-terminated list of hardware IDs for the node.
    node_ = SimCreateNode(L"PCI\\VEN_1E4D&DEV_0502&SUBSYS_05021E4D&REV_01\0PCI\\VEN_1E4D&DEV_0502\0");

    // BAR 0, the interrupt, BAR 1: the order the bus reports them in.
    const ULONG bytes = sizeof(CM_RESOURCE_LIST) + 2 * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    std::vector<uint8_t> storage(bytes);
    auto *list = reinterpret_cast<PCM_RESOURCE_LIST>(storage.data());
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = 3;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = list->List[0].PartialResourceList.PartialDescriptors;
    d[0].Type = CmResourceTypeMemory;
    d[0].ShareDisposition = CmResourceShareDeviceExclusive;
    d[0].u.Memory.Start.QuadPart = static_cast<LONGLONG>(c.bar0Physical);
    d[0].u.Memory.Length = kBar0Length;
    d[1].Type = CmResourceTypeInterrupt;
    d[1].ShareDisposition = CmResourceShareShared;
    d[1].Flags = CM_RESOURCE_INTERRUPT_LATCHED;
    d[1].u.Interrupt.Level = 5;
    d[1].u.Interrupt.Vector = c.vector;
    d[1].u.Interrupt.Affinity = 1;
    d[2].Type = CmResourceTypeMemory;
    d[2].ShareDisposition = CmResourceShareDeviceExclusive;
    d[2].u.Memory.Start.QuadPart = static_cast<LONGLONG>(c.bar1Physical);
    d[2].u.Memory.Length = kBar1Length;
    SimNodeSetResources(node_, list, bytes, list, bytes);
    // Started last, once everything the producer reads is set up.
    c.producer = std::thread([this] { impl_->ProducerLoop(); });
}

// quit is set under the lock, and the thread is joined before the node and I/O spaces go, so no
// Produce runs against a removed card.
Card::~Card()
{
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->quit = true;
    }
    impl_->producer.join();
    SimDeleteNode(node_);
    SimUnregisterIoSpace(impl_->bar0Physical);
    SimUnregisterIoSpace(impl_->bar1Physical);
    delete impl_;
}

uint32_t Card::vector() const { return impl_->vector; }

#define LOCKED std::lock_guard<std::mutex> guard(impl_->lock)

// Returns the faults recorded so far and empties the list.
std::vector<std::string> Card::faults() { LOCKED; auto f = impl_->faults; impl_->faults.clear(); return f; }
uint32_t Card::bridge(uint32_t offset) { LOCKED; return impl_->written[offset / 4]; }
uint32_t Card::bar0(uint32_t offset) { LOCKED; return impl_->bar0[offset / 4]; }
uint32_t Card::bar0_writes() { LOCKED; return impl_->bar0Writes; }
bool Card::fpga_configured() { LOCKED; return impl_->fpgaConfigured; }
uint32_t Card::fpga_words() { LOCKED; return impl_->fpgaWordCount; }
uint32_t Card::power_register() { LOCKED; return impl_->power; }
std::vector<uint8_t> Card::flash(uint32_t address, uint32_t length)
{
    LOCKED;
    auto &m = impl_->flash.memory;
    return std::vector<uint8_t>(m.begin() + address, m.begin() + address + length);
}
void Card::set_flash(uint32_t address, const std::vector<uint8_t> &bytes)
{
    LOCKED;
    std::copy(bytes.begin(), bytes.end(), impl_->flash.memory.begin() + address);
}
uint32_t Card::flash_size() { LOCKED; return static_cast<uint32_t>(impl_->flash.memory.size()); }
std::vector<uint8_t> Card::mcu_flash() { LOCKED; return {impl_->mcu.memory.begin(), impl_->mcu.memory.end()}; }
uint8_t Card::mcu_fuse_low() { LOCKED; return impl_->mcu.fuseLow; }
uint8_t Card::mcu_fuse_high() { LOCKED; return impl_->mcu.fuseHigh; }
uint8_t Card::mcu_lock() { LOCKED; return impl_->mcu.lock; }
std::vector<uint32_t> Card::spi_words() { LOCKED; return impl_->spiWords; }
std::vector<uint32_t> Card::spi_lanes() { LOCKED; return impl_->spiLanes; }
uint32_t Card::blocks_written(uint32_t channel) { LOCKED; return impl_->rxBlocks[channel]; }
void Card::set_temperatures(uint16_t a, uint16_t b, uint16_t c)
{
    LOCKED;
    impl_->temps[0] = a, impl_->temps[1] = b, impl_->temps[2] = c;
}
void Card::set_status(uint32_t value) { LOCKED; impl_->status = value; }
void Card::set_config_status(uint32_t value) { LOCKED; impl_->configStatus = value; }
std::vector<uint32_t> Card::bar0_log() { LOCKED; return impl_->bar0Log; }
void Card::set_fuse_write_fault(bool on) { LOCKED; impl_->mcu.fuseFault = on; }
void Card::set_generator(Generator generator) { LOCKED; impl_->generator = std::move(generator); }

// Captures and lands a block at once, with the generator's data.
bool Card::fill(uint32_t channel)
{
    LOCKED;
    InFlight f;
    if (!impl_->Capture(channel, f)) return false;
    impl_->Land(channel, f);
    return true;
}

// Captures the slot now; the data lands only at finish, and until then the paced producer leaves
// the channel alone.
bool Card::begin_fill(uint32_t channel)
{
    LOCKED;
    InFlight &f = impl_->inFlight[channel];
    if (f.active || !impl_->Capture(channel, f)) return false;
    f.active = true;
    return true;
}

void Card::finish(uint32_t channel)
{
    LOCKED;
    if (impl_->inFlight[channel].active) impl_->Land(channel, impl_->inFlight[channel]);
}

void Card::set_signal_frequency(uint64_t hz)
{
    LOCKED;
    impl_->signalHz = hz;
    // Every table is retuned, including those of disabled streams.
    for (uint32_t n = 0; n < 6; ++n) impl_->Tune(n);
}

bool Card::busy(uint32_t channel) { LOCKED; return impl_->inFlight[channel].active; }
void Card::set_disabled_slots_unreported(bool on) { LOCKED; impl_->disabledSlotsUnreported = on; }
void Card::surprise_remove()
{
    LOCKED;
    // Reads then answer all ones, writes are ignored, no interrupts are raised, and in-flight
    // transfers are dropped so finish writes nothing.
    impl_->removed = true;
    for (InFlight &f : impl_->inFlight) f.active = false;
}

void Card::hold_interrupts(bool on)
{
    LOCKED;
    impl_->interruptsHeld = on;
    impl_->RaisePending();
}

}  // namespace simpci
