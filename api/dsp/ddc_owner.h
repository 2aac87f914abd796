// What the down-converters reach in the receiver that owns them: its settings, its worker
// launcher and the client notifications. Declared here, and implemented by the receiver
// classes, so that the DSP layer needs nothing of the device layer.
#pragma once

#include <cstdint>

class thread_creator;
class vorlik_ddc1;
class vorlik_ddc1_hw;
class vorlik_ddc2;
struct sample_block;

class ddc_owner {
public:
    // Starts the DDCs' workers; fixed for the receiver's life.
    virtual thread_creator* ddc_thread_creator() = 0;
    virtual bool ddc_powered() = 0;
    virtual double ddc_reference_correction() = 0;
    virtual int32_t ddc_bandwidth() = 0;
    virtual uint32_t ddc_audio_rate_index() = 0;
    static constexpr int ddc1_slots = 6;
    // The first-stage DDC in slot `slot` (0..ddc1_slots - 1), or null.
    virtual vorlik_ddc1* ddc1_at(int slot) = 0;
    virtual float ddc_channel_compensation(uint32_t channel_index) = 0;
    virtual void ddc_bytes_transferred(uint64_t bytes) = 0;
    // Called on a second-stage DDC's worker for each demodulated block and each audio block.
    virtual void ddc_stream(vorlik_ddc2* ddc, const float* iq, uint32_t count, float peak, float rms) = 0;
    virtual void ddc_audio(vorlik_ddc2* ddc, uint32_t type, const float* samples, uint32_t count) = 0;

protected:
    ~ddc_owner() = default;
};

// The bus side of a hardware first-stage DDC: its streams and its share of the receiver's six
// hardware channels. Codes are Win32 errors.
class ddc1_hw_port {
public:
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
    // Gives the DDC the lowest free hardware channel: its index, or -1 when all are taken.
    virtual int32_t claim_ddc1_channel(vorlik_ddc1_hw* ddc) = 0;
    virtual void release_ddc1_channel(int32_t channel) = 0;

protected:
    ~ddc1_hw_port() = default;
};
