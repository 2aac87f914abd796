// What every hardware receiver (PCI Express or USB) offers above its bus, as far as the
// first-stage DDC workers use it: the six hardware first-stage channels and the stream
// contract the bus classes implement. The rest of the hardware logic (EEPROM record and
// calibration, control state, ADC snapshots, FPGA image) builds on this class.
#pragma once

#include "core/sample_block.h"
#include "device/vorlik_device.h"

class vorlik_ddc1_hw;

class vorlik_device_hw : public vorlik_device {
public:
    explicit vorlik_device_hw(vorlik_device_interface* owning_interface)
        : vorlik_device(owning_interface)
    {
    }

    // Stream contract, driven by the first-stage DDC worker. Codes are Win32 errors.
    // Finishes a read whose event is signalled; 0 = the block holds its samples.
    virtual uint32_t complete_read(sample_block* block) = 0;
    // Bits per I or Q value on the wire for this DDC: 16 or 24.
    virtual uint32_t sample_bits(vorlik_ddc1_hw* ddc) = 0;
    // Starts filling `block` with block->length bytes; its event is signalled when done.
    virtual uint32_t begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block) = 0;
    // Cancels every read started for the DDC; each cancelled block's event is signalled.
    virtual uint32_t cancel_stream_reads(vorlik_ddc1_hw* ddc) = 0;
    virtual uint32_t open_stream(vorlik_ddc1_hw* ddc) = 0;
    virtual uint32_t close_stream(vorlik_ddc1_hw* ddc) = 0;
    // Programs the hardware DDC (tuning word, channel, start count) and enables it.
    virtual uint32_t start_ddc1(vorlik_ddc1_hw* ddc) = 0;
    virtual uint32_t stop_ddc1(vorlik_ddc1_hw* ddc) = 0;
    // Writes a new tuning word while the DDC runs; 0 when it does not run.
    virtual uint32_t apply_ddc1_frequency(vorlik_ddc1_hw* ddc) = 0;

    // The first-stage DDC holding each hardware channel, null when free.
    vorlik_ddc1_hw* ddc1_channels[ddc1_count] = {};
};
