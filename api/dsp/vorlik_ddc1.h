// First-stage DDCs: six per receiver, each a complex stream of 8333333.33 samples/s at a fixed
// centre. The worker obtains blocks of integer I/Q pairs, converts each filled block in place
// to floats (full scale +-2^31) and hands the same block, by reference, to every attached
// second-stage DDC. vorlik_ddc1_demo produces paced noise for the simulated receiver.
#pragma once

#include "dsp/vorlik_ddc.h"

#include <vector>

class vorlik_ddc2;

class vorlik_ddc1 : public vorlik_ddc {
public:
    vorlik_ddc1(ddc_owner* device, int32_t centre_hz);
    ~vorlik_ddc1() override;

    void stop() override;
    uint32_t set_frequency(int32_t hz) override;
    void push_block(sample_block* block, uint32_t width) override;

    // Attach and detach second-stage DDCs (exclusive lock; no duplicate check).
    void add_consumer(vorlik_ddc2* consumer);
    void remove_consumer(vorlik_ddc2* consumer);
    size_t consumer_count() const { return consumers.size(); }

    static constexpr uint32_t rate = 8333333;
    static constexpr uint32_t block_samples = 416768;

protected:
    std::vector<vorlik_ddc2*> consumers;
};

class vorlik_ddc1_demo : public vorlik_ddc1 {
public:
    vorlik_ddc1_demo(ddc_owner* device, int32_t centre_hz) : vorlik_ddc1(device, centre_hz) {}
    ~vorlik_ddc1_demo() override { stop(); }

    void run() override;
    uint64_t block_count() override { return 4; }
};

// A first-stage DDC of a hardware receiver: holds one of the receiver's six hardware channels
// while it has a pool, keeps every pool block either at the bus being filled or travelling
// through the chain, and delivers completed blocks strictly in the order their reads started.
class vorlik_ddc1_hw : public vorlik_ddc1 {
public:
    vorlik_ddc1_hw(ddc_owner* device, ddc1_hw_port* bus, int32_t centre_hz);
    ~vorlik_ddc1_hw() override { stop(); }

    void run() override;
    uint32_t set_frequency(int32_t hz) override;
    uint32_t alloc_blocks() override;
    void free_blocks() override;
    uint64_t block_count() override { return 4; }
    virtual int32_t get_frequency() { return frequency; }

    // The hardware NCO word: the alias 200 MHz - f of the corrected centre as a fraction of
    // 200 MHz in units of 2^-32 (the band lies in the ADC's second Nyquist zone).
    uint32_t tuning_word();

    int32_t hw_index = -1;      // hardware channel 0..5 while the DDC has a pool
    uint8_t start_count = 0;    // wraps; counts worker starts (the USB stream set-up uses it)

private:
    ddc1_hw_port* hw;
};

// The exact rate behind a nominal integer rate of the 200 MHz clock (other values unchanged).
double exact_sample_rate(uint32_t nominal);
