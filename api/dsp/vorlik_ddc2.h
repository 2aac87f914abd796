// Second-stage DDC as the first stage and the receiver see it: a vorlik_ddc that consumes the
// blocks of one first-stage DDC. The processing itself (channel plan, mixing and decimation,
// demodulator and audio chain) lives in the classes derived from it.
#pragma once

#include "dsp/vorlik_ddc.h"

class vorlik_ddc1;

class vorlik_ddc2 : public vorlik_ddc {
public:
    // `source` serves to reach the receiver object; the channel decides the real source later.
    vorlik_ddc2(vorlik_ddc1* source, uint32_t index);

    // Called by the source's worker, once per delivered block: a running DDC takes its own
    // reference and queues the block.
    virtual void receive_block(sample_block* block) = 0;
    // Called whenever the DDC's offset or its source's centre changes.
    virtual void on_retune() = 0;
    // The receiver's channel bandwidth and audio rate, applied to this DDC by the receiver's
    // set_bandwidth and set_audio_rate.
    virtual void apply_bandwidth() = 0;
    virtual void apply_audio_rate() = 0;

    uint32_t get_index() const { return index; }

protected:
    vorlik_ddc1* source;
    uint32_t index;
};
