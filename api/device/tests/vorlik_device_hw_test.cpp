// Hardware receiver logic above the bus: EEPROM record, calibration tables, reference
// correction, the control state and the serial and register words clocked through it, the
// front-end set-up and the relay exercise with its registry stamp. A recording bus stands in
// for the hardware and decodes the words back from the control states it was given.
#include "device/vorlik_device_hw.h"

#include "dsp/channel_plan.h"
#include "dsp/tests/ddc_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Stands in for the hardware by keeping every control state it is given in writes instead of
// sending it, and can fail writes on request; every other bus operation succeeds at once and does
// nothing.
class recording_bus : public vorlik_device_hw {
public:
    explicit recording_bus(vorlik_device_interface* owner) : vorlik_device_hw(owner, "\\\\?\\bus#1", VORLIK_BUS_USB3)
    {
        // Zeroes relay_step_ms so that relay_exercise in these tests runs without waiting between
        // its steps.
        relay_step_ms = 0;
    }

    uint32_t write_control_state(const VORLIK_CONTROL_STATE& state) override
    {
        // The state is recorded before the failure is decided, so a failing write still appears in
        // writes.
        writes.push_back(state);
        // fail_after 0 never fails. Otherwise the write that brings the count to fail_after fails,
        // and so does every later one. With fail_after 20, writes 1 to 19 return 0 and the 20th
        // returns ERROR_GEN_FAILURE.
        return fail_after && writes.size() >= fail_after ? ERROR_GEN_FAILURE : 0;
    }
    uint32_t read_eeprom_image() override { return 0; }
    uint32_t complete_read(sample_block*) override { return 0; }
    uint32_t sample_bits(vorlik_ddc1_hw*) override { return 16; }
    uint32_t begin_stream_read(vorlik_ddc1_hw*, sample_block*) override { return 0; }
    uint32_t cancel_stream_reads(vorlik_ddc1_hw*) override { return 0; }
    uint32_t open_stream(vorlik_ddc1_hw*) override { return 0; }
    uint32_t close_stream(vorlik_ddc1_hw*) override { return 0; }
    uint32_t start_ddc1(vorlik_ddc1_hw*) override { return 0; }
    uint32_t stop_ddc1(vorlik_ddc1_hw*) override { return 0; }
    uint32_t open_snapshot_stream() override { return 0; }
    void close_snapshot_stream() override {}
    uint32_t start_snapshots() override { return 0; }
    void stop_snapshots() override {}
    uint32_t begin_snapshot_read(sample_block*) override { return 0; }
    void cancel_snapshot_reads() override {}
    uint32_t fpga_resource_id() override { return 66; }
    uint32_t load_fpga(const uint8_t*, uint32_t) override { return 0; }
    uint32_t apply_ddc1_frequency(vorlik_ddc1_hw*) override { return 0; }
    bool is_connected() override { return true; }
    uint32_t apply_noise_blanker() override { return 0; }

    // Serial words: bit 2 of byte 0 on every rising clock edge while byte 0 bit 0 is low.
    std::vector<std::pair<uint8_t, uint8_t>> serial_words() const
    {
        // Bits are shifted in most significant first, and each group of 16 is split into a high
        // and a low byte. For {0xA5, 0x3C} the bits arrive as 1010 0101 0011 1100. A group left
        // short at the end is dropped.
        std::vector<std::pair<uint8_t, uint8_t>> words;
        uint32_t bits = 0, count = 0;
        // Starts with the clock (bit 1) low, so a first write that already has the clock high
        // counts as a rising edge.
        uint8_t previous = 0x01;
        for (const VORLIK_CONTROL_STATE& s : writes) {
            const uint8_t b = s.bytes[0];
            if ((b & 0x01) == 0 && (b & 0x02) && !(previous & 0x02)) {
                bits = bits << 1 | ((b >> 2) & 1);
                if (++count == 16) {
                    words.emplace_back(uint8_t(bits >> 8), uint8_t(bits));
                    bits = count = 0;
                }
            }
            previous = b;
        }
        return words;
    }
    // Register words: bytes 4-6 when the strobe (byte 2 bit 0) rises again.
    std::vector<uint32_t> register_words() const
    {
        // Only a low-to-high change between two successive writes counts as a strobe. The first
        // write has no predecessor and cannot be one.
        std::vector<uint32_t> words;
        for (size_t i = 1; i < writes.size(); ++i)
            if (!(writes[i - 1].bytes[2] & 1) && (writes[i].bytes[2] & 1))
                words.push_back(writes[i].bytes[4] | writes[i].bytes[5] << 8 | writes[i].bytes[6] << 16);
        return words;
    }

    std::vector<VORLIK_CONTROL_STATE> writes;
    // Zero disables failure injection; see write_control_state.
    size_t fail_after = 0;
};

// Snapshot reads that complete at once, every second one failed (as a cancelled read comes back).
class failing_snapshot_bus : public recording_bus {
public:
    using recording_bus::recording_bus;
    // Signals the block's event straight away, so the worker finds each read finished as soon as
    // it has started it.
    uint32_t begin_snapshot_read(sample_block* block) override
    {
        SetEvent(block->event);
        return 0;
    }
    uint32_t complete_read(sample_block*) override
    {
        // fetch_add returns the count before the increment. Reads 0, 2, 4, … succeed and reads 1,
        // 3, 5, … come back as ERROR_OPERATION_ABORTED.
        return reads.fetch_add(1) % 2 ? ERROR_OPERATION_ABORTED : 0;
    }
    // Atomic because the snapshot worker increments it while the test thread polls it.
    std::atomic<uint32_t> reads{0};
};

// Counts channel activity callbacks. The two stream callbacks do nothing.
struct activity_counter : IVORLIKDeviceCallback {
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32, UINT32, const float*, UINT32) override {}
    void ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY*, UINT16) override { ++calls; }
    // Atomic because the activity worker increments it while the test reads it.
    std::atomic<uint32_t> calls{0};
};

// Each test gets a fresh bus, owned by the interface that holder provides, and the bus is deleted
// after the test.
class hw_logic_test : public ::testing::Test {
protected:
    void SetUp() override { bus = new recording_bus(holder.iface); }
    void TearDown() override { delete bus; }
    test_interface_holder holder;
    recording_bus* bus = nullptr;
};

// Stores x little-endian: 0xA5A5 becomes A5 A5 00 00.
void put32(uint8_t* p, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(x >> (8 * i));
}

// Builds a 256-byte EEPROM record with everything else zero. Byte 0 is the version, bytes 1–2 the
// hardware version 0x1234 stored low byte first, bytes 5–12 the eight serial characters with no
// terminator, and bytes 13–16 the flags 0xA5A5.
std::vector<uint8_t> record(const char* serial, uint8_t version = 1)
{
    std::vector<uint8_t> r(256, 0);
    r[0] = version;
    r[1] = 0x34;
    r[2] = 0x12;
    std::memcpy(&r[5], serial, 8);
    put32(&r[13], 0xA5A5);
    return r;
}

TEST(hw_activity, the_snapshot_worker_evaluates_only_reads_that_succeeded)
{
    test_interface_holder holder;
    activity_counter counter;
    holder.iface->SetCallback(&counter);
    auto* bus = new failing_snapshot_bus(holder.iface);
    bus->powered = 1;
    ASSERT_EQ(bus->start_channel_activity(10), 0u);
    // Polls every 5 ms, for at most 60 s, until 20 reads have been made.
    for (int waited = 0; waited < 60000 && bus->reads < 20; waited += 5)
        Sleep(5);
    bus->stop_channel_activity();
    const uint32_t reads = bus->reads, calls = counter.calls;
    EXPECT_GE(reads, 20u);
    EXPECT_GT(calls, 0u);
    // Of r reads at most (r + 1) / 2 succeed, rounded down. With r = 21 that is reads 0, 2, …, 20,
    // which is 11, and 2 × 11 = 22 = r + 1. More calls than that means an aborted read was
    // evaluated.
    EXPECT_LE(2 * calls, reads + 1) << "a failed read reached the evaluation";
    // The callback is detached before the bus is deleted, because counter dies at the end of the
    // test.
    holder.iface->SetCallback(nullptr);
    delete bus;
}

TEST_F(hw_logic_test, eeprom_record_is_valid_only_with_a_well_formed_serial)
{
    // Firmware versions are passed in separately from the record and are expected to be copied
    // whether the record is valid or not.
    const uint16_t firmware[4] = {7, 8, 9, 10};
    struct {
        const char* serial;
        uint8_t version;
        bool valid;
    } cases[] = {
        {"24C31234", 1, true},  {"00A00000", 3, true},  {"24M31234", 1, false}, {"24C41234", 1, false},
        {"2XC31234", 1, false}, {"24C3123Z", 1, false}, {"24C31234", 0xFF, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.serial);
        VORLIK_DEVICE_INFO info;
        // Filled with 0x55 so that any field the decoder leaves unwritten fails the checks below.
        // On rejection every field must be reset to " UNINIT " or zero.
        std::memset(&info, 0x55, sizeof info);
        EXPECT_EQ(decode_eeprom_record(&info, record(c.serial, c.version).data(), firmware), c.valid);
        EXPECT_STREQ(info.SerialNumber, c.valid ? c.serial : " UNINIT ");
        EXPECT_EQ(info.HWVersion, c.valid ? 0x1234 : 0);
        EXPECT_EQ(info.Flags, c.valid ? 0xA5A5u : 0u);
        EXPECT_EQ(info.EEPROMVersion, c.valid ? c.version : 0);
        EXPECT_EQ(info.FirmwareVersion[0], 7);
        EXPECT_EQ(info.FirmwareVersion[2], 9);
    }
}

// Writes two tables {count, entries {u32 Hz, i16 0.01 dB}} from offset 256.
std::vector<uint8_t> tables(const std::vector<std::pair<uint32_t, int16_t>>& off,
                            const std::vector<std::pair<uint32_t, int16_t>>& on)
{
    // The image starts filled with 0xFF, and the two tables are placed from offset 256, right
    // after the 256-byte record.
    std::vector<uint8_t> image(65536, 0xFF);
    size_t at = 256;
    for (auto* table : {&off, &on}) {
        put32(&image[at], uint32_t(table->size()));
        at += 4;
        for (auto& e : *table) {
            put32(&image[at], e.first);
            image[at + 4] = uint8_t(e.second);
            // The level goes through uint16_t so that its high byte is taken from its
            // two's-complement form: −250 is 0xFF06 and is stored as 06 FF.
            image[at + 5] = uint8_t(uint16_t(e.second) >> 8);
            at += 6;
        }
    }
    return image;
}

TEST_F(hw_logic_test, calibration_interpolates_between_entries_and_holds_beyond_them)
{
    const int32_t f1 = sonobuoy_channel_table[0], f3 = sonobuoy_channel_table[2];
    float cal[2][99];
    // One entry gives its level everywhere; two entries interpolate between them.
    ASSERT_TRUE(decode_calibration(tables({{150000000, -250}}, {{uint32_t(f1), 0}, {uint32_t(f3), -200}}).data(), 65536, cal));
    for (int ch = 0; ch < 99; ++ch)
        EXPECT_FLOAT_EQ(cal[0][ch], -2.5f) << ch;
    EXPECT_FLOAT_EQ(cal[1][0], 0.0f) << "exactly on the first entry";
    // Linear interpolation: channel 2's frequency lies between the entries at f1 (0 dB) and f3 (−2
    // dB), so its level is −2 times the fraction of that span it has covered.
    EXPECT_NEAR(cal[1][1], -2.0 * double(sonobuoy_channel_table[1] - f1) / double(f3 - f1), 1e-5);
    EXPECT_FLOAT_EQ(cal[1][2], -2.0f) << "exactly on the last entry";
    EXPECT_FLOAT_EQ(cal[1][15], -2.0f) << "above the last entry (channel 16, 173.5 MHz)";
    EXPECT_FLOAT_EQ(cal[1][98], 0.0f) << "below the first entry takes the first (channel 99, 161.125 MHz)";
    // Two entries that both lie at or above channel 1's frequency. Channel 1 takes the first
    // entry, 100 hundredths, which is 1.0 dB.
    ASSERT_TRUE(decode_calibration(tables({{uint32_t(f3), 100}, {uint32_t(f3) + 1000, 300}}, {}).data(), 65536, cal));
    EXPECT_FLOAT_EQ(cal[0][0], 1.0f) << "below the first entry";
    EXPECT_FLOAT_EQ(cal[1][50], 0.0f) << "an empty table gives 0";
}

TEST_F(hw_logic_test, calibration_tables_that_overrun_the_image_are_both_ignored)
{
    float cal[2][99];
    // The second table ends 4 bytes before the end of the image with n entries, past it with n + 1.
    std::vector<uint8_t> image = tables({{150000000, 100}}, {});
    // (65536 − 256 − 4 − 6 − 4) / 6 = 65266 / 6, rounded down to 10877. The layout is the first
    // table's count and one entry, then the second table's count.
    const uint32_t n = (65536 - 256 - 4 - 6 - 4) / 6;
    // 270 + 6 × 10877 = 65532. With n + 1 entries the table would end at 65538, past the
    // 65536-byte image.
    ASSERT_EQ(256 + 4 + 6 + 4 + 6 * n, 65532u);
    // Offset 266 = 256 + 4 + 6 is the second table's count.
    put32(&image[266], n + 1);
    EXPECT_FALSE(decode_calibration(image.data(), 65536, cal));
    put32(&image[266], n);
    // Once the second table fits, both tables are taken, including the first one's 100-hundredths
    // entry.
    EXPECT_TRUE(decode_calibration(image.data(), 65536, cal));
    EXPECT_FLOAT_EQ(cal[0][10], 1.0f);
    // An erased count must not wrap around in the bound: the tables are absent.
    image = tables({{150000000, 100}}, {{150000000, 100}});
    // A count of 0xFFFFFFFF times 6 does not fit in 32 bits. The decoder must reject it rather
    // than let a wrapped size pass the bound.
    put32(&image[256], 0xFFFFFFFFu);
    EXPECT_FALSE(decode_calibration(image.data(), 65536, cal));
    // The previous call had set table 0 to 1.0 dB, so these zeros show that rejection clears both
    // tables.
    for (int ch = 0; ch < 99; ++ch)
        EXPECT_EQ(cal[0][ch], 0.0f);
    put32(&image[256], 1);
    // The first count is valid again and the second one is erased, which must also reject both
    // tables.
    put32(&image[266], 0xFFFFFFFFu);
    EXPECT_FALSE(decode_calibration(image.data(), 65536, cal));
}

TEST_F(hw_logic_test, reference_correction_limits_from_eeprom_and_service_code)
{
    struct {
        uint32_t nano;
        bool accepted;
    } cases[] = {{999000000, true}, {998999999, false}, {1000999999, true}, {1001000000, false}, {1000000000, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.nano);
        std::vector<uint8_t> r = record("24C31234");
        // Bytes 17–20 of the record carry the correction in nano-units.
        put32(&r[17], c.nano);
        std::memcpy(bus->eeprom_image, r.data(), 256);
        bus->load_eeprom_info();
        // A value from the EEPROM that is out of range falls back to exactly 1.0.
        EXPECT_DOUBLE_EQ(bus->reference_correction, c.accepted ? double(c.nano) * 1e-9 : 1.0);
        // Seeded with a distinct value so the next checks show whether a rejected setter call
        // leaves the previous correction in place.
        bus->reference_correction = 0.9995;
        EXPECT_EQ(bus->set_reference_correction(c.nano), c.accepted ? 0u : uint32_t(ERROR_INVALID_PARAMETER));
        EXPECT_DOUBLE_EQ(bus->reference_correction, c.accepted ? double(c.nano) * 1e-9 : 0.9995);
    }
    // A blank record: serial " UNINIT ", correction 1.0, no calibration.
    bus->eeprom_image[0] = 0xFF;
    // Seeded with a nonzero value to show that loading an invalid record clears the calibration.
    bus->calibration[0][3] = 5;
    bus->load_eeprom_info();
    EXPECT_STREQ(bus->info.SerialNumber, " UNINIT ");
    EXPECT_EQ(bus->reference_correction, 1.0);
    EXPECT_EQ(bus->calibration[0][3], 0.0f);
}

TEST_F(hw_logic_test, control_state_follows_the_settings)
{
    struct {
        uint32_t db;
        uint8_t byte3;
    } attenuation[] = {{0, 0x00}, {3, 0x30}, {9, 0x24}, {21, 0x2A}};
    VORLIK_CONTROL_STATE state;
    for (auto& c : attenuation) {
        bus->attenuator_db = c.db;
        bus->build_control_state(&state);
        EXPECT_EQ(state.bytes[3], c.byte3) << c.db << " dB";
    }
    bus->attenuator_db = 0;
    bus->build_control_state(&state);
    // In the idle state, byte 0 bit 0 is high, which serial_words reads as serial idle. Byte 2 has
    // its strobe bit 0 set.
    const uint8_t idle[7] = {0x01, 0, 0x41, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(state.bytes, idle, 7));
    bus->builtin_test = 1;
    bus->preamplifier = 1;
    bus->test_value = 3;
    bus->build_control_state(&state);
    EXPECT_EQ(state.bytes[0], 0x09);
    EXPECT_EQ(state.bytes[2], 0x01 | 0x10 | 0x80) << "built-in test on clears bit 6";

    // Settings write the state only while powered; compensation follows attenuation and preamplifier.
    bus->calibration[1][4] = 1.5f;
    // The bus is not powered yet, so the setting is stored and nothing is written.
    bus->attenuator_db = 6;
    EXPECT_EQ(bus->apply_attenuator(), 0u);
    EXPECT_TRUE(bus->writes.empty());
    // With the preamplifier on, table 1 applies: 6 dB of attenuation plus its 1.5 dB entry for
    // channel index 4 gives 7.5.
    EXPECT_FLOAT_EQ(bus->get_channel_compensation(4), 7.5f);
    bus->powered = 1;
    EXPECT_EQ(bus->apply_builtin_test(), 0u);
    // Once powered, a single setting change produces a single control-state write.
    ASSERT_EQ(bus->writes.size(), 1u);
    const uint32_t value = 1;
    EXPECT_EQ(bus->set_test_value(&value), 0u);
    EXPECT_EQ(bus->writes.back().bytes[0], 0x09);
}

TEST_F(hw_logic_test, serial_and_register_words_clock_through_the_control_state)
{
    // Register writes are refused with ERROR_NOT_READY while the bus is unpowered, before anything
    // is written.
    EXPECT_EQ(bus->write_register_pair(0x12, 0x34), uint32_t(ERROR_NOT_READY));
    EXPECT_EQ(bus->write_register_24(1), uint32_t(ERROR_NOT_READY));
    bus->powered = 1;
    ASSERT_EQ(bus->write_register_pair(0xA5, 0x3C), 0u);
    // 16 bits × 3 writes + 2 = 50.
    EXPECT_EQ(bus->writes.size(), 50u) << "three writes per bit and the two framing writes";
    EXPECT_EQ(bus->serial_words(), (std::vector<std::pair<uint8_t, uint8_t>>{{0xA5, 0x3C}}));
    EXPECT_EQ(bus->writes.back().bytes[0] & 1, 1) << "serial enable idle again";
    bus->writes.clear();
    ASSERT_EQ(bus->write_register_24(0xFF123456), 0u);
    // Only the low 24 bits of the value are clocked out.
    EXPECT_EQ(bus->register_words(), std::vector<uint32_t>{0x123456});

    bus->writes.clear();
    ASSERT_EQ(bus->init_front_end(), 0u);
    // The expected serial and register words, in order, are the front-end set-up as this test pins
    // it.
    EXPECT_EQ(bus->serial_words(),
              (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, 0x04}, {0x03, 0x20}, {0x04, 0x00}, {0x05, 0x03}}));
    EXPECT_EQ(bus->register_words(), (std::vector<uint32_t>{0x83, 0x82, 0x08, 0x501}));

    // The first failing write ends the sequence with its error.
    bus->writes.clear();
    bus->fail_after = 20;
    // With fail_after 20 the 20th write fails, and init_front_end returns at once with that error.
    EXPECT_EQ(bus->init_front_end(), uint32_t(ERROR_GEN_FAILURE));
    EXPECT_EQ(bus->writes.size(), 20u);
}

// ---- relay exercise ---------------------------------------------------------------------------

const char relay_key[] = "Software\\Ostrevan\\HalvexAPI\\77L27777";

// The result is ignored, so a key that is already absent is fine.
void delete_relay_key() { RegDeleteKeyA(HKEY_CURRENT_USER, relay_key); }

// Stores the Relay value with the given type and length. A failed key creation ends this helper
// through the assertion.
void write_stamp(const void* data, DWORD size, DWORD type)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, relay_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegSetValueExA(key, "Relay", 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

int64_t now_filetime()
{
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    // FILETIME counts 100-ns ticks since 1601. The two halves are joined into one signed tick
    // count.
    return int64_t(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
}

TEST_F(hw_logic_test, relay_exercise_runs_at_most_once_in_48_hours_per_serial)
{
    std::memcpy(bus->info.SerialNumber, "77L27777", 9);
    // One hour in 100-ns ticks: 3600 × 10^7.
    const int64_t hour = 36000000000LL;
    struct {
        const char* name;
        int64_t age;  // hours; < 0: no value
        DWORD type;
        DWORD size;
        bool exercise;
    } cases[] = {
        {"no stamp", -1, REG_BINARY, 8, true},        {"47 hours old", 47, REG_BINARY, 8, false},
        {"48 hours old", 48, REG_BINARY, 8, true},    {"wrong type", 1, REG_QWORD, 8, true},
        {"wrong length", 1, REG_BINARY, 4, true},
    };
    bus->powered = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        delete_relay_key();
        // Computed even when no stamp is written; it is used only if age ≥ 0.
        int64_t stamp = now_filetime() - c.age * hour;
        if (c.age >= 0)
            write_stamp(&stamp, c.size, c.type);
        bus->writes.clear();
        bus->relay_exercise();
        // A full exercise is 121 control-state writes; a suppressed one writes nothing.
        EXPECT_EQ(bus->writes.size(), c.exercise ? 121u : 0u);
        if (c.exercise) {
            // The front end is left as the settings describe it, and the time is stamped.
            VORLIK_CONTROL_STATE settled;
            bus->build_control_state(&settled);
            // The last write must equal the state the current settings build, so the exercise
            // leaves the front end where it found it.
            EXPECT_EQ(0, std::memcmp(bus->writes.back().bytes, settled.bytes, 7));
            EXPECT_EQ(bus->writes[0].bytes[2] & 0x1E, 0x06);
            EXPECT_EQ(bus->writes[0].bytes[3] & 0x01, 0x01);
            EXPECT_EQ(bus->writes[40].bytes[1], 0x1E);
            int64_t written = 0;
            DWORD type = 0, size = sizeof written;
            ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, relay_key, "Relay", RRF_RT_ANY, &type, &written, &size), 0);
            EXPECT_EQ(type, DWORD(REG_BINARY));
            // The new stamp must be under 60 s old, which is 600000000 ticks.
            EXPECT_LE(now_filetime() - written, 600000000LL);
        }
    }
    bus->powered = 0;
    delete_relay_key();
    bus->writes.clear();
    bus->relay_exercise();
    // With no stamp present an exercise would otherwise be due, so the empty writes come from
    // being unpowered alone.
    EXPECT_TRUE(bus->writes.empty()) << "not powered: nothing";
}

}  // namespace
