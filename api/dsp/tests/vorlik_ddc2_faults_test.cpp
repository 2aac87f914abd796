// Faults the second-stage chain must survive: a full input queue, and filters that cannot be
// reconfigured (nothing unfiltered or misaligned may reach levels, discriminator or clients).
#include "device/tests/receiver_client.h"

#include "device/vorlik_device.h"
#include "device/vorlik_device_interface.h"
#include "dsp/ddc2_demodulator.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <cstring>

namespace {

TEST(ddc2_faults, a_full_input_queue_drops_the_block_and_its_reference)
{
    recording_callback client;
    IVORLIKDevice* device = open_simulated_receiver(&client);
    ASSERT_NE(nullptr, device);
    UINT32 index = 0;
    ASSERT_TRUE(device->CreateDDC(&index));
    ASSERT_TRUE(device->StartDDC(index, 4096));
    vorlik_ddc2* ddc = static_cast<vorlik_device_interface*>(device)->open_device()->ddc2[index];

    // A block as a first stage delivers it, holding its own reference.
    sample_block block;
    sample_block_init(&block);
    ASSERT_TRUE(sample_block_resize(&block, uint64_t(vorlik_ddc1::block_samples) * 8));
    std::memset(block.data, 0, block.capacity);
    block.ref_count = 1;
    for (int i = 0; i < 64; ++i)
        ddc->receive_block(&block);  // far faster than the worker takes them
    EXPECT_GT(ddc->dropped_blocks(), 0u);
    ASSERT_TRUE(device->StopDDC(index));
    EXPECT_EQ(1, block.ref_count) << "every reference taken was released or dropped";

    ddc->receive_block(&block);
    EXPECT_EQ(1, block.ref_count) << "a stopped DDC takes no reference";
    sample_block_free(&block);

    // The real first stages lost nothing either: their pools come home.
    vorlik_device* receiver = static_cast<vorlik_device_interface*>(device)->open_device();
    for (vorlik_ddc1* first : receiver->ddc1)
        EXPECT_TRUE(wait_until([&] { return first->free_block_count() == first->get_pool_size(); }));
    device->Close();
    device->Release();
}

struct complex_tone {
    std::vector<complex_float> x;
    explicit complex_tone(uint32_t n) : x(n)
    {
        for (uint32_t i = 0; i < n; ++i)
            x[i] = complex_float(0.5f * std::cos(0.01f * i), 0.5f * std::sin(0.01f * i));
    }
};

TEST(ddc2_faults, a_channel_filter_that_cannot_be_reconfigured_yields_no_levels_or_samples)
{
    fir_shape<0> shape;
    shape.set_window(4);
    shape.set_size(256);
    shape.set_rate(312500);
    shape.set_cutoff(125000);
    fir_filter_complex channel;
    channel.set_shape(&shape);
    ddc2_demodulator demod;
    ASSERT_EQ(0u, demod.prepare(channel, 1024, 1));
    complex_tone tone(1024);
    ddc2_demodulator::levels lv{};
    ASSERT_NE(nullptr, demod.channel_block(channel, tone.x.data(), 1.0f, 1.25f, &lv));
    EXPECT_EQ(0u, demod.filter_failures);

    shape.set_size(250);  // 250 taps per phase: no kernel can serve it
    lv = {-1.0f, -1.0f, 12345};
    EXPECT_EQ(nullptr, demod.channel_block(channel, tone.x.data(), 1.0f, 1.25f, &lv));
    EXPECT_EQ(1u, demod.filter_failures);
    EXPECT_EQ(-1.0f, lv.peak) << "no level from unfiltered samples";
    EXPECT_EQ(12345, lv.afc);

    shape.set_size(256);
    EXPECT_NE(nullptr, demod.channel_block(channel, tone.x.data(), 1.0f, 1.25f, &lv));
    EXPECT_GT(lv.peak, 0.25f) << "measured again once the filter serves";
}

struct type_log : audio_sink {
    void audio_block(uint32_t type, const float*, uint32_t) override { types.push_back(type); }
    std::vector<uint32_t> types;
};

TEST(ddc2_faults, a_band_pass_that_cannot_be_reconfigured_sends_no_unfiltered_blocks)
{
    ddc2_audio_chain audio(64000);
    audio.filter_on = 1;
    ASSERT_TRUE(audio.start(128));
    std::vector<float> x(128, 0.25f);
    type_log sink;
    audio.push(x.data(), x.size(), sink);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), sink.types);

    audio.bandpass_shape.set_size(250);
    sink.types.clear();
    audio.push(x.data(), x.size(), sink);
    EXPECT_EQ((std::vector<uint32_t>{0}), sink.types) << "types 1 and 2 would be unfiltered";
    EXPECT_EQ(1u, audio.filter_failures);

    // Without the band-pass the delayed block needs no filter and still flows.
    audio.filter_on = 0;
    sink.types.clear();
    audio.push(x.data(), x.size(), sink);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), sink.types);
}

}  // namespace
