// Hardware receiver logic above the bus: see vorlik_device_hw.h.
#include "device/vorlik_device_hw.h"

#include "core/vector_kernels.h"
#include "dsp/channel_plan.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Relay stamps are FILETIME values in 100 ns units, so 48 h is 48 × 3600 × 10^7 = 1.728e12 units.
// The relay exercise is skipped while the stored stamp is younger than this.
constexpr int64_t relay_period_100ns = 1728000000000LL;  // 48 hours
// Size of the EEPROM record at the start of the image. The two calibration tables begin right
// after it.
constexpr uint32_t record_size = 256;

// Both readers assemble little-endian values byte by byte, so no alignment is needed. For example,
// bytes {1, 2} read as 0x0201.
uint16_t u16_at(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Level of one channel frequency from one table: the first entry at or above it, interpolated
// from the one before; below the first or above the last entry, that entry's level.
float table_level(const uint8_t* table, uint32_t count, int32_t frequency)
{
    if (count == 0)
        return 0.0f;
    // Each entry is 6 bytes: a 32-bit frequency, then a signed 16-bit level in hundredths. The
    // search assumes entries rise in frequency, so the first entry at or above the channel and the
    // one before it bracket the channel.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = table + 6 * uint64_t(i);
        const int64_t f = u32_at(entry);
        const int16_t level = int16_t(u16_at(entry + 4));
        if (f < frequency)
            continue;
        if (i == 0)
            return float(level) * 0.01f;
        const int64_t f0 = u32_at(entry - 6);
        const int16_t level0 = int16_t(u16_at(entry - 2));
        // Linear interpolation. With entries (100, 200) and (200, 400) and frequency 150: (400 −
        // 200) / (200 − 100) × (150 − 100) + 200 = 300, which is scaled to 3.0.
        return float((double(level - level0) / double(f - f0) * double(frequency - f0) + level0) * 0.01);
    }
    // A frequency above every entry takes the last entry's level unchanged.
    return float(int16_t(u16_at(table + 6 * uint64_t(count - 1) + 4))) * 0.01f;
}

// Bits 1-5 of control byte 3: the attenuation's five bits in reverse order.
uint8_t reversed_attenuation(uint32_t db)
{
    // For example, db = 5 (bits 0 and 2) sets result bits 5 and 3, giving 0x28. Result bit 0 stays
    // clear, and bits of db above bit 4 are dropped.
    uint8_t bits = 0;
    for (int bit = 0; bit < 5; ++bit)
        if (db & (1u << bit))
            bits |= uint8_t(1u << (5 - bit));
    return bits;
}

}  // namespace

bool decode_eeprom_record(VORLIK_DEVICE_INFO* info, const uint8_t* r, const uint16_t* firmware_words)
{
    // The record is accepted only when byte 0 is not the erased value and the serial in bytes 5–12
    // has the shape digit, digit, letter A–L, digit 0–3, four digits. An erased image fails here.
    const bool valid = r[0] != 0xFF && digit(r[5]) && digit(r[6]) && r[7] >= 'A' && r[7] <= 'L' && r[8] >= '0' &&
                       r[8] <= '3' && digit(r[9]) && digit(r[10]) && digit(r[11]) && digit(r[12]);
    if (valid) {
        info->EEPROMVersion = r[0];
        // Flags sit at bytes 13–16 and the hardware version at bytes 1–2. Bytes 17–20 hold the
        // reference correction, which load_eeprom_info reads.
        info->Flags = u32_at(r + 13);
        info->HWVersion = u16_at(r + 1);
        std::memcpy(info->SerialNumber, r + 5, 8);
    } else {
        info->EEPROMVersion = 0;
        info->Flags = 0;
        info->HWVersion = 0;
        // Eight characters with the terminator written at [8] in both branches, so SerialNumber
        // must hold at least nine bytes.
        std::memcpy(info->SerialNumber, " UNINIT ", 8);
    }
    info->SerialNumber[8] = 0;
    // Firmware words are copied whether the record is valid or not. Only the first three of the
    // four words go into the record.
    for (int i = 0; i < 3; ++i)
        info->FirmwareVersion[i] = firmware_words[i];
    return valid;
}

bool decode_calibration(const uint8_t* image, size_t image_size, float (&calibration)[2][99])
{
    // Cleared first, so every false return leaves all channels with no correction.
    std::memset(calibration, 0, sizeof calibration);
    // Bounds in 64 bits: an erased count (0xFFFFFFFF) must not wrap into a small table.
    uint64_t start[2];
    uint32_t count[2];
    // After the record, each table is a 4-byte count followed by count entries of 6 bytes. For
    // example, a first count of 10 puts that table at 260–319 and the second count at 320.
    uint64_t at = record_size;
    for (int t = 0; t < 2; ++t) {
        // The comparisons are strict, so a count or table ending exactly at the image end is also
        // rejected.
        if (at + 4 >= image_size)
            return false;
        count[t] = u32_at(image + at);
        start[t] = at + 4;
        at = start[t] + 6 * uint64_t(count[t]);
        if (at >= image_size)
            return false;
    }
    // Both tables are sampled at every channel frequency of the channel plan, one level per
    // channel and preamplifier state.
    for (int t = 0; t < 2; ++t)
        for (uint32_t ch = 0; ch < sonobuoy_channel_count; ++ch)
            calibration[t][ch] = table_level(image + start[t], count[t], sonobuoy_channel_table[ch]);
    return true;
}

vorlik_device_hw::vorlik_device_hw(vorlik_device_interface* owning_interface, const char* device_path, uint8_t bus_type)
    : vorlik_device(owning_interface)
{
    // The image starts erased, so decoding before any read fails validation and gives " UNINIT "
    // with zero calibration.
    std::memset(eeprom_image, 0xFF, sizeof eeprom_image);
    for (sample_block& block : snapshot_blocks)
        sample_block_init(&block);
    info.BusType = bus_type;
    // The path is cut to fit DevicePath with its terminator. A null path leaves DevicePath as it
    // was.
    if (device_path) {
        size_t n = strnlen(device_path, sizeof info.DevicePath - 1);
        std::memcpy(info.DevicePath, device_path, n);
        info.DevicePath[n] = 0;
    }
}

vorlik_device_hw::~vorlik_device_hw()
{
    for (sample_block& block : snapshot_blocks)
        sample_block_free(&block);
}

// ---- EEPROM record and calibration ---------------------------------------------------------

uint32_t vorlik_device_hw::load_eeprom_info()
{
    // Defaults are set first: a record that fails validation leaves zero calibration and a
    // correction of 1.0.
    std::memset(calibration, 0, sizeof calibration);
    reference_correction = 1.0;
    if (decode_eeprom_record(&info, eeprom_image, firmware_words)) {
        // The value is stored in parts per billion: 1000000000 gives 1.0. Anything outside ±0.1 %,
        // such as 1002000000 → 1.002, is replaced by 1.0.
        const double correction = double(u32_at(eeprom_image + 17)) * 1e-9;
        reference_correction = correction >= 0.999 && correction <= 1.001 ? correction : 1.0;
        // The result is ignored: an overrunning table leaves the calibration zeroed by
        // decode_calibration.
        decode_calibration(eeprom_image, eeprom_size, calibration);
    }
    // This runs even for an invalid record, so second-stage DDCs pick up the cleared tables too.
    update_compensations();
    return 0;
}

void vorlik_device_hw::update_compensations()
{
    // Only second-stage DDCs whose source is an existing first-stage DDC are refreshed. Each pair
    // is compared once.
    for (vorlik_ddc1* source : ddc1) {
        if (!source)
            continue;
        for (vorlik_ddc2* ddc : ddc2)
            if (ddc && ddc->get_source() == source)
                ddc->update_compensation();
    }
}

float vorlik_device_hw::get_channel_compensation(uint32_t channel_index)
{
    // A channel outside the plan gets the attenuation alone. Inside the plan, the preamplifier
    // picks the table. For example, 10 dB of attenuation plus a level of 1.5 in table [1] gives
    // 11.5.
    if (channel_index >= sonobuoy_channel_count)
        return float(attenuator_db);
    return float(attenuator_db) + calibration[preamplifier ? 1 : 0][channel_index];
}

float vorlik_device_hw::get_spectrum_compensation(uint32_t channel_index)
{
    // The spectrum uses exactly the channel correction.
    return get_channel_compensation(channel_index);
}

uint32_t vorlik_device_hw::set_reference_correction(uint32_t value_nano)
{
    // Same parts-per-billion scale and range as the EEPROM value. A rejected value leaves the
    // correction unchanged; an accepted one retunes every running first-stage DDC.
    const double x = double(value_nano) * 1e-9;
    if (!(x >= 0.999 && x <= 1.001))
        return ERROR_INVALID_PARAMETER;
    reference_correction = x;
    return apply_ddc1_frequencies();
}

uint32_t vorlik_device_hw::reload_calibration()
{
    // Refused while powered. Otherwise the image is read from the device again before it is
    // decoded.
    if (powered)
        return ERROR_NOT_READY;
    if (uint32_t error = read_eeprom_image())
        return error;
    return load_eeprom_info();
}

uint32_t vorlik_device_hw::open()
{
    // Same read-then-decode sequence as reload_calibration, without the power check. A failed read
    // skips decoding.
    if (uint32_t error = read_eeprom_image())
        return error;
    return load_eeprom_info();
}

uint32_t vorlik_device_hw::get_device_state(VORLIK_DEVICE_STATE* state)
{
    state->BytesTransferred = get_bytes_transferred();
    // A compare-exchange with equal operands reads the 64-bit counter atomically without changing
    // it.
    state->BytesLost = uint64_t(InterlockedCompareExchange64(&lost_byte_count, 0, 0));
    return 0;
}

// ---- control state and the words clocked through it ----------------------------------------

void vorlik_device_hw::build_control_state(VORLIK_CONTROL_STATE* state)
{
    // The state is built from the settings for every write, so no write depends on the previous
    // one. Every bit not set below is zero.
    std::memset(state, 0, sizeof *state);
    // Byte 0 bit 0 idles high (write_serial_word drops it for a word), and bit 3 is test_value bit
    // 0. Byte 2: bit 0 idles high, bit 4 is the preamplifier, bit 6 is set while the built-in test
    // is off, and bit 7 is test_value bit 1.
    state->bytes[0] = uint8_t(0x01 | ((test_value & 1) << 3));
    state->bytes[2] = uint8_t(0x01 | (preamplifier ? 0x10 : 0) | (builtin_test ? 0 : 0x40) | ((test_value & 2) << 6));
    state->bytes[3] = reversed_attenuation(attenuator_db);
}

uint32_t vorlik_device_hw::shift_out_byte(VORLIK_CONTROL_STATE* state, uint8_t byte)
{
    // Most significant bit first. Each bit goes onto bit 2 of byte 0, then bit 1 is raised and
    // lowered: three writes per bit, 24 per byte.
    for (int bit = 7; bit >= 0; --bit) {
        state->bytes[0] = uint8_t((state->bytes[0] & ~0x04) | (((byte >> bit) & 1) << 2));
        if (uint32_t error = write_control_state(*state))
            return error;
        state->bytes[0] |= 0x02;
        if (uint32_t error = write_control_state(*state))
            return error;
        state->bytes[0] &= uint8_t(~0x02);
        if (uint32_t error = write_control_state(*state))
            return error;
    }
    return 0;
}

uint32_t vorlik_device_hw::write_serial_word(VORLIK_CONTROL_STATE* state, uint8_t first, uint8_t second)
{
    // Byte 0 bit 0 stays low for all 16 bits and goes high again at the end. An early error leaves
    // it low in `state` only; the next build_control_state starts from high again.
    state->bytes[0] &= uint8_t(~0x01);
    if (uint32_t error = write_control_state(*state))
        return error;
    if (uint32_t error = shift_out_byte(state, first))
        return error;
    if (uint32_t error = shift_out_byte(state, second))
        return error;
    state->bytes[0] |= 0x01;
    return write_control_state(*state);
}

uint32_t vorlik_device_hw::write_register_word(VORLIK_CONTROL_STATE* state, uint32_t value)
{
    // Byte 2 bit 0 is written low, then high together with the 24-bit value in bytes 4–6, low byte
    // first. For example, 0x501 becomes 01 05 00.
    state->bytes[2] &= uint8_t(~0x01);
    if (uint32_t error = write_control_state(*state))
        return error;
    state->bytes[2] |= 0x01;
    state->bytes[4] = uint8_t(value);
    state->bytes[5] = uint8_t(value >> 8);
    state->bytes[6] = uint8_t(value >> 16);
    return write_control_state(*state);
}

uint32_t vorlik_device_hw::write_register_pair(uint8_t first, uint8_t second)
{
    // Both register writes are refused while unpowered. set_test_value instead keeps the value for
    // the next state built while powered.
    if (!powered)
        return ERROR_NOT_READY;
    VORLIK_CONTROL_STATE state;
    build_control_state(&state);
    return write_serial_word(&state, first, second);
}

uint32_t vorlik_device_hw::write_register_24(uint32_t value)
{
    if (!powered)
        return ERROR_NOT_READY;
    VORLIK_CONTROL_STATE state;
    build_control_state(&state);
    return write_register_word(&state, value);
}

uint32_t vorlik_device_hw::set_test_value(const uint32_t* value)
{
    // Only bits 0 and 1 of the value reach the control state.
    test_value = *value;
    if (!powered)
        return 0;
    VORLIK_CONTROL_STATE state;
    build_control_state(&state);
    return write_control_state(state);
}

uint32_t vorlik_device_hw::get_test_value(uint32_t* value)
{
    *value = test_value;
    return 0;
}

// The state is written first so every line starts at its idle level. Then four serial words and
// four register words follow in a fixed order, and the first error stops the sequence.
uint32_t vorlik_device_hw::init_front_end()
{
    VORLIK_CONTROL_STATE state;
    build_control_state(&state);
    if (uint32_t error = write_control_state(state))
        return error;
    static const uint8_t serial_words[4][2] = {{0x01, 0x04}, {0x03, 0x20}, {0x04, 0x00}, {0x05, 0x03}};
    for (const auto& word : serial_words)
        if (uint32_t error = write_serial_word(&state, word[0], word[1]))
            return error;
    static const uint32_t register_words[4] = {0x83, 0x82, 0x08, 0x501};
    for (uint32_t word : register_words)
        if (uint32_t error = write_register_word(&state, word))
            return error;
    return 0;
}

// ---- settings -----------------------------------------------------------------------------------

uint32_t vorlik_device_hw::apply_ddc1_frequencies()
{
    // Only running first-stage DDCs are retuned. The first error stops the loop, so later channels
    // keep their old tuning.
    for (vorlik_ddc1_hw* ddc : ddc1_channels)
        if (ddc && ddc->is_running())
            if (uint32_t error = apply_ddc1_frequency(ddc))
                return error;
    return 0;
}

// Nothing is needed at this level; the bus classes override it.
uint32_t vorlik_device_hw::apply_power() { return 0; }

uint32_t vorlik_device_hw::apply_tuning()
{
    // The control state is written only while powered, but the first-stage frequencies are
    // reapplied in every case.
    if (powered) {
        VORLIK_CONTROL_STATE state;
        build_control_state(&state);
        if (uint32_t error = write_control_state(state))
            return error;
    }
    return apply_ddc1_frequencies();
}

uint32_t vorlik_device_hw::apply_builtin_test()
{
    if (!powered)
        return 0;
    VORLIK_CONTROL_STATE state;
    build_control_state(&state);
    return write_control_state(state);
}

uint32_t vorlik_device_hw::apply_attenuator()
{
    if (powered) {
        VORLIK_CONTROL_STATE state;
        build_control_state(&state);
        if (uint32_t error = write_control_state(state))
            return error;
    }
    // Compensations are refreshed even while unpowered, because the attenuation and preamplifier
    // both feed get_channel_compensation.
    update_compensations();
    return 0;
}

// The preamplifier bit and its calibration table take the same write-and-refresh path as the
// attenuator.
uint32_t vorlik_device_hw::apply_preamplifier() { return apply_attenuator(); }

vorlik_ddc1* vorlik_device_hw::create_ddc1(uint32_t centre_hz)
{
    // Null when allocation fails, for the caller to handle.
    return new (std::nothrow) vorlik_ddc1_hw(this, this, int32_t(centre_hz));
}

int32_t vorlik_device_hw::claim_ddc1_channel(vorlik_ddc1_hw* ddc)
{
    // The lowest free hardware channel wins. The result is -1 when all ddc1_count channels are
    // held.
    int32_t channel = 0;
    while (channel < ddc1_count && ddc1_channels[channel])
        ++channel;
    if (channel == ddc1_count)
        return -1;
    ddc1_channels[channel] = ddc;
    return channel;
}

void vorlik_device_hw::release_ddc1_channel(int32_t channel)
{
    // Expects an index that claim_ddc1_channel returned.
    ddc1_channels[channel] = nullptr;
}

// ---- channel activity ------------------------------------------------------------------------

uint32_t vorlik_device_hw::create_activity_events()
{
    // Manual-reset events stay signalled until reset. The stop event ends the worker's wait.
    activity_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!activity_stop_event)
        return GetLastError();
    for (sample_block& block : snapshot_blocks) {
        // Each block holds 2 × snapshot_length bytes, one 16-bit sample per element. Any failure
        // releases everything made so far.
        if (!sample_block_resize(&block, 2 * uint64_t(snapshot_length))) {
            close_activity_events();
            return ERROR_OUTOFMEMORY;
        }
        if (!block.event) {
            block.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!block.event) {
                uint32_t error = GetLastError();
                close_activity_events();
                return error;
            }
        }
    }
    return 0;
}

void vorlik_device_hw::close_activity_events()
{
    // Only blocks holding memory or an event are freed. The interval goes back to 0.
    for (sample_block& block : snapshot_blocks)
        if (block.data || block.event)
            sample_block_free(&block);
    if (activity_stop_event) {
        CloseHandle(activity_stop_event);
        activity_stop_event = nullptr;
    }
    activity_interval = 0;
}

void vorlik_device_hw::finish_snapshot_reads(bool (&pending)[4])
{
    // Completes the pending reads from the last queued to the first, so no buffer is still being
    // filled when the stream closes.
    for (int k = 3; k >= 0; --k)
        if (pending[k]) {
            complete_read(&snapshot_blocks[k]);
            pending[k] = false;
        }
}

void vorlik_device_hw::activity_worker()
{
    // An 8-bit counter that wraps from 255 to 0.
    ++snapshot_sequence;
    if (uint32_t error = open_snapshot_stream())
        owner->fail_start(error);
    bool pending[4] = {};
    // All four reads are queued before snapshots start, so the hardware has buffers from the first
    // snapshot.
    for (int k = 0; k < 4; ++k) {
        uint32_t code = begin_snapshot_read(&snapshot_blocks[k]);
        if (code == ERROR_IO_PENDING) {
            pending[k] = true;
        } else if (code != 0) {
            cancel_snapshot_reads();
            finish_snapshot_reads(pending);
            close_snapshot_stream();
            owner->fail_start(code);
        }
    }
    if (uint32_t error = start_snapshots()) {
        cancel_snapshot_reads();
        finish_snapshot_reads(pending);
        close_snapshot_stream();
        owner->fail_start(error);
    }
    owner->signal_started();

    // Blocks are consumed in queue order 0, 1, 2, 3, 0, … The loop ends on the stop event, on any
    // wait result other than the block's event, or on a failed requeue.
    for (int k = 0;;) {
        sample_block& block = snapshot_blocks[k];
        HANDLE waits[2] = {activity_stop_event, block.event};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        const uint32_t read = complete_read(&block);
        pending[k] = false;
        // A read that failed or was cancelled holds no snapshot: it is queued again unread.
        if (read == 0) {
            auto* samples = static_cast<int16_t*>(block.data);
            // Each sample is shifted right by one bit before evaluation.
            vector_kernels.shift_right_int16(samples, snapshot_length, 1);
            evaluate_snapshot(samples, snapshot_length, uint16_t(block.length));
        }
        uint32_t code = begin_snapshot_read(&block);
        if (code == ERROR_IO_PENDING)
            pending[k] = true;
        else if (code != 0)
            break;
        k = (k + 1) % 4;
    }
    // Shutdown order: stop snapshots, cancel the reads so they finish, then complete each pending
    // read before closing the stream.
    stop_snapshots();
    cancel_snapshot_reads();
    for (int k = 0; k < 4; ++k)
        if (pending[k])
            complete_read(&snapshot_blocks[k]);
    close_snapshot_stream();
}

// ---- relay exercise ----------------------------------------------------------------------------

uint32_t vorlik_device_hw::exercise_relays()
{
    // `saved` holds the settings' state to restore at the end. The exercise sets byte 3 bit 0 and
    // clears byte 1 and byte 2 bits 1–3.
    VORLIK_CONTROL_STATE saved, state;
    build_control_state(&saved);
    state = saved;
    state.bytes[3] |= 0x01;
    state.bytes[1] = 0;
    state.bytes[2] &= uint8_t(~0x0E);
    static const uint8_t coil_steps[4] = {0x06, 0x0C, 0x0A, 0x10};
    // Ten rounds of four patterns on byte 2 bits 1–4, then ten rounds of eight on byte 1, each
    // held for relay_step_ms: 120 steps × 25 ms = 3 s by default. Only the final restore's error
    // is returned.
    for (int round = 0; round < 10; ++round)
        for (uint8_t step : coil_steps) {
            state.bytes[2] = uint8_t((state.bytes[2] & ~0x1E) | step);
            write_control_state(state);
            Sleep(relay_step_ms);
        }
    state.bytes[2] &= uint8_t(~0x1E);
    static const uint8_t line_steps[8] = {0x1E, 0x0F, 0x27, 0x63, 0xE1, 0xF0, 0xD8, 0x9C};
    for (int round = 0; round < 10; ++round)
        for (uint8_t step : line_steps) {
            state.bytes[1] = step;
            write_control_state(state);
            Sleep(relay_step_ms);
        }
    return write_control_state(saved);
}

void vorlik_device_hw::relay_exercise()
{
    // Nothing happens while unpowered.
    if (!powered)
        return;
    char key_name[64];
    // One key under the current user per serial number, so each receiver keeps its own stamp.
    snprintf(key_name, sizeof key_name, "Software\\Ostrevan\\HalvexAPI\\%s", info.SerialNumber);
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    // The two FILETIME halves form one 64-bit count of 100 ns units.
    const int64_t now = int64_t(uint64_t(now_time.dwHighDateTime) << 32 | now_time.dwLowDateTime);
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key_name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        int64_t stamp = 0;
        DWORD type = 0, size = sizeof stamp;
        LSTATUS read = RegQueryValueExA(key, "Relay", nullptr, &type, reinterpret_cast<BYTE*>(&stamp), &size);
        RegCloseKey(key);
        // The stamp counts only as an 8-byte binary value. For example, a stamp 24 h old plus
        // 1.728e12 is still later than now, so the exercise is skipped.
        if (read == ERROR_SUCCESS && type == REG_BINARY && size == sizeof stamp && stamp + relay_period_100ns > now)
            return;
    }
    exercise_relays();
    // The stamp is written after the exercise, with the time it ended. If the key cannot be
    // created, the next call simply exercises again.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key_name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    GetSystemTimeAsFileTime(&now_time);
    RegSetValueExA(key, "Relay", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&now_time), sizeof now_time);
    RegCloseKey(key);
}
