// Many DDCs at once on the simulated receiver; stopping, retuning across first stages and
// closing while callbacks run must never deadlock, crash or keep a block.
#include "device/tests/receiver_client.h"

#include "device/vorlik_device.h"
#include "device/vorlik_device_interface.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

namespace {

// Assumes the device is a vorlik_device_interface and reaches the receiver it has open.
vorlik_device* receiver_of(IVORLIKDevice* device)
{
    return static_cast<vorlik_device_interface*>(device)->open_device();
}

// With no second-stage DDC running, every first-stage block comes home.
bool first_stage_pools_whole(IVORLIKDevice* device)
{
    // Waits on each first-stage DDC in turn until every block is back in its pool; the first that
    // times out makes the result false.
    for (vorlik_ddc1* first : receiver_of(device)->ddc1)
        if (!wait_until([&] { return first->free_block_count() == first->get_pool_size(); }))
            return false;
    return true;
}

// All 32 slots are filled, slot 5 is freed and refilled, then every DDC streams audio until each
// has at least 4096 samples; stopping them all must return every block and leave no order errors.
TEST(receiver_stress, thirty_two_ddcs_run_at_once_and_stop_cleanly)
{
    recording_callback client;
    IVORLIKDevice* device = open_simulated_receiver(&client);
    ASSERT_NE(nullptr, device);
    UINT32 index = 0;
    for (UINT32 i = 0; i < 32; ++i) {
        ASSERT_TRUE(device->CreateDDC(&index));
        EXPECT_EQ(i, index);
        // Channels run 1, 4, 7 up to 94.
        ASSERT_TRUE(device->SetChannel(index, 1 + i * 3));  // spread over all six first stages
    }
    EXPECT_FALSE(device->CreateDDC(&index)) << "a receiver holds 32";
    EXPECT_EQ(DWORD(ERROR_OUTOFMEMORY), GetLastError());
    // A deleted entry is free for the next DDC; calls naming it fail until then.
    ASSERT_TRUE(device->DeleteDDC(5));
    EXPECT_FALSE(device->SetChannel(5, 20));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(device->CreateDDC(&index));
    EXPECT_EQ(5u, index);
    ASSERT_TRUE(device->SetChannel(5, 16));
    for (UINT32 i = 0; i < 32; ++i) {
        ASSERT_TRUE(device->StartDDC(i, 15680));
        ASSERT_TRUE(device->StartAudio(i, 4096));
    }
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> hold(client.mutex);
        for (UINT32 i = 0; i < 32; ++i)
            if (client.audio_samples[i] < 4096)
                return false;
        return true;
    }, 30000)) << "every DDC delivers audio";
    for (UINT32 i = 0; i < 32; ++i)
        ASSERT_TRUE(device->StopDDC(i));
    EXPECT_TRUE(first_stage_pools_whole(device));
    EXPECT_EQ(0u, client.read(client.order_errors));
    ASSERT_TRUE(device->Close());
    device->Release();
}

// Two DDCs are retuned 24 times across first stages and checked to still deliver, then DDC a is
// stopped and restarted 12 times; no block may stay out afterwards.
TEST(receiver_stress, retuning_across_first_stages_and_restarting_keep_no_blocks)
{
    recording_callback client;
    IVORLIKDevice* device = open_simulated_receiver(&client);
    ASSERT_NE(nullptr, device);
    UINT32 a = 0, b = 0;
    ASSERT_TRUE(device->CreateDDC(&a));
    ASSERT_TRUE(device->CreateDDC(&b));
    ASSERT_TRUE(device->StartDDC(a, 1024));
    ASSERT_TRUE(device->StartAudio(a, 1024));
    ASSERT_TRUE(device->StartDDC(b, 1024));
    // Channels served by six different first stages, in turn, while both run.
    const UINT32 channels[] = {32, 49, 66, 83, 1, 9, 48, 99};
    for (int round = 0; round < 24; ++round) {
        ASSERT_TRUE(device->SetChannel(a, channels[round % 8]));
        // The offset of 3 keeps the two on different channels each round, e.g. round 0 puts a on
        // 32 and b on 83.
        ASSERT_TRUE(device->SetChannel(b, channels[(round + 3) % 8]));
        Sleep(15);
    }
    const uint64_t before = client.read(client.streams[a]);
    ASSERT_TRUE(wait_until([&] { return client.read(client.streams[a]) > before + 5; }, 10000))
        << "still delivering after the retunes";
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(device->StopDDC(a));
        // The second argument grows 64, 128 up to 768, and the pauses cycle 0, 20 and 40 ms.
        ASSERT_TRUE(device->StartDDC(a, 64 * (round + 1)));
        ASSERT_TRUE(device->StartAudio(a, 256));
        Sleep(round % 3 * 20);
    }
    ASSERT_TRUE(device->StopDDC(a));
    ASSERT_TRUE(device->StopDDC(b));
    EXPECT_TRUE(first_stage_pools_whole(device));
    ASSERT_TRUE(device->Close());
    device->Release();
}

// Six rounds open four streaming DDCs plus channel activity, then tear down; after Release the
// stream count of DDC 0 must stay fixed.
TEST(receiver_stress, closing_while_callbacks_run)
{
    for (int round = 0; round < 6; ++round) {
        // A fresh client per round, so its counts start over.
        recording_callback client;
        IVORLIKDevice* device = open_simulated_receiver(&client);
        ASSERT_NE(nullptr, device);
        for (UINT32 i = 0; i < 4; ++i) {
            UINT32 index = 0;
            ASSERT_TRUE(device->CreateDDC(&index));
            ASSERT_TRUE(device->SetChannel(index, 30 + i));
            ASSERT_TRUE(device->StartDDC(index, 2048));
            ASSERT_TRUE(device->StartAudio(index, 512));
        }
        ASSERT_TRUE(device->StartChannelActivity(10));
        // The wait's result is not checked; it only lets some streams arrive, more with each
        // round, before the teardown.
        wait_until([&] { return client.read(client.streams[3]) > uint64_t(round); }, 5000);
        // Odd rounds close explicitly before Release.
        if (round % 2) {
            ASSERT_TRUE(device->Close());
        }
        // Even rounds: Release closes the open receiver itself.
        device->Release();
        const uint64_t streams = client.read(client.streams[0]);
        // A 20 ms pause gives any late callback time to show up in the count.
        Sleep(20);
        EXPECT_EQ(streams, client.read(client.streams[0])) << "no callback after the close";
    }
}

}  // namespace
