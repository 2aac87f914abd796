// The receiver object's power sequences and DDC table, driven through the receiver interface.
#include "device/vorlik_device.h"

#include "device/tests/receiver_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Each test gets a fresh scripted_interface, opened once, and a pointer to its scripted_receiver,
// whose error fields the tests set to make a single step fail.
class receiver_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        iface = new scripted_interface();
        ASSERT_TRUE(iface->Open(nullptr));
        receiver = iface->receiver();
    }
    void TearDown() override { iface->Release(); }

    // Counts ddc1 entries that exist and report running; null entries count as stopped, so 0 means
    // no first-stage DDC is up.
    int running_first_stage()
    {
        return int(std::count_if(std::begin(receiver->ddc1), std::end(receiver->ddc1),
                                 [](vorlik_ddc1* d) { return d && d->is_running(); }));
    }
    // Counts log events equal to what; the count covers every call made so far in the test, so it
    // grows across checks.
    size_t count(const std::string& what)
    {
        auto events = iface->log.events();
        return size_t(std::count(events.begin(), events.end(), what));
    }

    scripted_interface* iface = nullptr;
    scripted_receiver* receiver = nullptr;
};

// Power-on starts six first-stage DDCs with a block length of 416768 each; a second power-on
// succeeds without logging another power on.
TEST_F(receiver_test, power_on_runs_six_first_stage_ddcs_and_repeating_it_does_nothing)
{
    ASSERT_TRUE(iface->SetPower(TRUE));
    EXPECT_EQ(6, running_first_stage());
    for (vorlik_ddc1* ddc : receiver->ddc1)
        EXPECT_EQ(416768u, ddc->get_block_length());
    EXPECT_TRUE(iface->SetPower(TRUE));
    EXPECT_EQ(1u, count("power on"));
    BOOL on = FALSE;
    ASSERT_TRUE(iface->GetPower(&on));
    EXPECT_TRUE(on);
}

// Three power-on steps fail in turn; each failure is reported through GetLastError with that
// step's own code, and the receiver ends unpowered with no first stage running.
TEST_F(receiver_test, failed_power_on_steps_leave_the_receiver_off)
{
    receiver->noise_blanker_error = ERROR_IO_DEVICE;
    EXPECT_FALSE(iface->SetPower(TRUE));
    EXPECT_EQ(DWORD(ERROR_IO_DEVICE), GetLastError());
    EXPECT_EQ(0, receiver->powered);
    EXPECT_EQ(0, running_first_stage());
    EXPECT_EQ(1u, count("power off")) << "the receiver is powered down again";

    // Each fault is cleared before the next is set, so only one step fails per attempt; power off
    // counts add up, hence 2 at the second check.
    receiver->noise_blanker_error = 0;
    receiver->failing_centre = 158125000;  // the fourth first-stage DDC cannot start
    EXPECT_FALSE(iface->SetPower(TRUE)) << "a first-stage start failure is not a success";
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_EQ(0, receiver->powered);
    EXPECT_EQ(0, running_first_stage());
    EXPECT_EQ(2u, count("power off"));

    receiver->failing_centre = 0;
    receiver->power_on_error = ERROR_NOT_READY;
    EXPECT_FALSE(iface->SetPower(TRUE));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    EXPECT_EQ(0, receiver->powered);
}

// Second-stage DDCs are stopped before first-stage ones, and the first stages stop even when the
// power-off command fails, while the receiver still reports on.
TEST_F(receiver_test, power_off_stops_second_stage_before_first_stage_even_if_it_fails)
{
    // 99 lies outside the 32-entry table, so a successful CreateDDC must have written a real
    // index.
    UINT32 index = 99;
    ASSERT_TRUE(iface->CreateDDC(&index));
    ASSERT_TRUE(iface->SetPower(TRUE));
    ASSERT_TRUE(iface->StartDDC(index, 64));

    receiver->power_off_error = ERROR_IO_DEVICE;
    EXPECT_FALSE(iface->SetPower(FALSE));
    auto events = iface->log.events();
    auto ddc2_stop = std::find(events.begin(), events.end(), "stop ddc2 0");
    auto ddc1_stop = std::find(events.begin(), events.end(), "stop ddc1 139000000");
    ASSERT_NE(events.end(), ddc2_stop);
    ASSERT_NE(events.end(), ddc1_stop);
    EXPECT_LT(ddc2_stop, ddc1_stop);
    BOOL on = FALSE;
    ASSERT_TRUE(iface->GetPower(&on));
    EXPECT_TRUE(on) << "a failed power-off leaves the receiver reported on";
    EXPECT_EQ(0, running_first_stage());

    receiver->power_off_error = 0;
    EXPECT_TRUE(iface->SetPower(FALSE));
    // The failed attempt also logged power off, so the retry makes it 2.
    EXPECT_EQ(2u, count("power off"));
}

// Indices 0 to 31 are handed out in order; a 33rd create fails with ERROR_OUTOFMEMORY and a null
// out-pointer with ERROR_INVALID_PARAMETER.
TEST_F(receiver_test, ddc_table_fills_lowest_free_index_first)
{
    for (UINT32 expected = 0; expected < 32; ++expected) {
        UINT32 index = 99;
        ASSERT_TRUE(iface->CreateDDC(&index));
        EXPECT_EQ(expected, index);
    }
    UINT32 index = 99;
    EXPECT_FALSE(iface->CreateDDC(&index));
    EXPECT_EQ(DWORD(ERROR_OUTOFMEMORY), GetLastError());
    EXPECT_FALSE(iface->CreateDDC(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());

    // After deleting 5, calls on that slot fail as invalid, as does index 32, past the end; the
    // next create reuses 5, the lowest free slot.
    ASSERT_TRUE(iface->DeleteDDC(5));
    EXPECT_FALSE(iface->StopDDC(5));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(iface->DeleteDDC(32));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(iface->CreateDDC(&index));
    EXPECT_EQ(5u, index);
}

// Close deletes each created second-stage DDC once and powers the receiver off once.
TEST_F(receiver_test, closing_deletes_the_second_stage_ddcs)
{
    UINT32 index = 0;
    ASSERT_TRUE(iface->CreateDDC(&index));
    ASSERT_TRUE(iface->CreateDDC(&index));
    ASSERT_TRUE(iface->SetPower(TRUE));
    ASSERT_TRUE(iface->Close());
    EXPECT_EQ(1u, count("delete ddc2 0"));
    EXPECT_EQ(1u, count("delete ddc2 1"));
    EXPECT_EQ(1u, count("power off"));
}

TEST_F(receiver_test, bandwidth_and_audio_rate_rules)
{
    UINT32 index = 0;
    ASSERT_TRUE(iface->CreateDDC(&index));
    auto* ddc = static_cast<fake_ddc2*>(receiver->ddc2[index]);

    // Bandwidths of zero or below are stored as 1, values above 250000 are capped at 250000, and
    // others such as 12500 are kept as given.
    struct { INT32 set; INT32 stored; } bandwidths[] = {{0, 1}, {-5, 1}, {300000, 250000}, {12500, 12500}};
    for (auto c : bandwidths) {
        ASSERT_TRUE(iface->SetBandwidth(c.set));
        INT32 hz = 0;
        ASSERT_TRUE(iface->GetBandwidth(&hz));
        EXPECT_EQ(c.stored, hz) << c.set;
    }
    EXPECT_EQ(0, ddc->bandwidth_applied) << "only running DDCs take a new bandwidth at once";

    // Once the DDC runs, a new bandwidth is applied straight away, raising bandwidth_applied to 1.
    ASSERT_TRUE(iface->SetPower(TRUE));
    ASSERT_TRUE(iface->StartDDC(index, 64));
    ASSERT_TRUE(iface->SetBandwidth(25000));
    EXPECT_EQ(1, ddc->bandwidth_applied);

    EXPECT_TRUE(iface->SetAudioSampleRate(1)) << "the current index is accepted while DDCs run";
    // Changing the index while a DDC runs is refused with ERROR_BUSY.
    EXPECT_FALSE(iface->SetAudioSampleRate(0));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    ASSERT_TRUE(iface->StopDDC(index));
    // With the DDC stopped, 5 is out of range, while 4 is taken, applied once to the DDC and reads
    // back as 192000 Hz.
    EXPECT_FALSE(iface->SetAudioSampleRate(5));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(iface->SetAudioSampleRate(4));
    EXPECT_EQ(1, ddc->audio_rate_applied);
    UINT32 rate_index = 0, hz = 0;
    ASSERT_TRUE(iface->GetAudioSampleRate(&rate_index, &hz));
    EXPECT_EQ(4u, rate_index);
    EXPECT_EQ(192000u, hz);
}

TEST_F(receiver_test, failed_apply_keeps_the_previous_setting)
{
    receiver->preamplifier_error = ERROR_IO_DEVICE;
    EXPECT_FALSE(iface->SetPreamplifier(TRUE));
    EXPECT_EQ(DWORD(ERROR_IO_DEVICE), GetLastError());
    BOOL on = TRUE;
    ASSERT_TRUE(iface->GetPreamplifier(&on));
    EXPECT_FALSE(on);

    // The threshold is sent only while the blanker is on, and restored when that fails.
    receiver->noise_blanker_error = ERROR_IO_DEVICE;
    // The blanker is still off, so the threshold is stored without being sent and the set succeeds
    // despite the fault.
    EXPECT_TRUE(iface->SetADCNoiseBlankerThreshold(100));
    receiver->noise_blanker_error = 0;
    ASSERT_TRUE(iface->SetADCNoiseBlanker(TRUE));
    receiver->noise_blanker_error = ERROR_IO_DEVICE;
    // Now the blanker is on, the send fails and the threshold reads back as the earlier 100.
    EXPECT_FALSE(iface->SetADCNoiseBlankerThreshold(200));
    UINT16 threshold = 0;
    ASSERT_TRUE(iface->GetADCNoiseBlankerThreshold(&threshold));
    EXPECT_EQ(100, threshold);
}

}  // namespace
