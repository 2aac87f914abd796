// The hardware first-stage DDC against a scripted bus: reads are completed by the test.
#include "dsp/vorlik_ddc1.h"

#include "core/tests/test_wait.h"
#include "device/vorlik_device_hw.h"
#include "dsp/tests/ddc_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A bus whose reads stay pending until the test completes them.
class scripted_bus : public vorlik_device_hw {
public:
    // Marked powered, so a start on this bus is not turned away for lack of power.
    explicit scripted_bus(vorlik_device_interface* owner) : vorlik_device_hw(owner, "", VORLIK_BUS_USB3) { powered = 1; }

    // The name is the block's place in `names`, so a read that finish never handled logs "complete
    // ?". Returning complete_error lets a test make a finished read fail.
    uint32_t complete_read(sample_block* block) override
    {
        log.add("complete " + name(block));
        return complete_error;
    }
    uint32_t sample_bits(vorlik_ddc1_hw*) override { return bits; }
    // With begin_error set, every attempt counts. With begin_error_after = 2 the counter reaches
    // 1, then 2, then 3, and only the third (3 > 2) returns the error. A begun read has its event
    // reset, so it stays outstanding until finish or cancel sets it.
    uint32_t begin_stream_read(vorlik_ddc1_hw*, sample_block* block) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (begin_error && ++begins_before_error > begin_error_after)
            return begin_error;
        ResetEvent(block->event);
        pending.push_back(block);
        ++begun;
        lengths.push_back(block->length);
        return 0;
    }
    // Setting each pending block's event releases whoever waits on it. These blocks are never
    // added to `names`, so their completions log as "complete ?".
    uint32_t cancel_stream_reads(vorlik_ddc1_hw*) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        log.add("cancel");
        for (sample_block* block : pending)
            SetEvent(block->event);
        pending.clear();
        return 0;
    }
    uint32_t open_stream(vorlik_ddc1_hw*) override
    {
        log.add("open");
        return open_error;
    }
    uint32_t close_stream(vorlik_ddc1_hw*) override
    {
        log.add("close");
        return 0;
    }
    // Logging the hardware index shows which channel the DDC was given.
    uint32_t start_ddc1(vorlik_ddc1_hw* ddc) override
    {
        log.add("start " + std::to_string(ddc->hw_index));
        return 0;
    }
    uint32_t stop_ddc1(vorlik_ddc1_hw*) override
    {
        log.add("stop");
        return 0;
    }
    uint32_t apply_ddc1_frequency(vorlik_ddc1_hw*) override { return 0; }
    uint32_t open_snapshot_stream() override { return 0; }
    void close_snapshot_stream() override {}
    uint32_t start_snapshots() override { return 0; }
    void stop_snapshots() override {}
    uint32_t begin_snapshot_read(sample_block*) override { return 0; }
    void cancel_snapshot_reads() override {}
    uint32_t read_eeprom_image() override { return 0; }
    uint32_t fpga_resource_id() override { return 66; }
    uint32_t load_fpga(const uint8_t*, uint32_t) override { return 0; }
    uint32_t write_control_state(const VORLIK_CONTROL_STATE&) override { return 0; }

    uint32_t get_device_state(VORLIK_DEVICE_STATE*) override { return 0; }
    float get_channel_compensation(uint32_t) override { return 0; }
    float get_spectrum_compensation(uint32_t) override { return 0; }
    bool is_connected() override { return true; }
    uint32_t apply_power() override { return 0; }
    uint32_t apply_tuning() override { return 0; }
    uint32_t apply_builtin_test() override { return 0; }
    uint32_t apply_attenuator() override { return 0; }
    uint32_t apply_preamplifier() override { return 0; }
    uint32_t apply_noise_blanker() override { return 0; }
    void activity_worker() override {}
    vorlik_ddc1* create_ddc1(uint32_t) override { return nullptr; }

    // Fills the oldest pending read whose tag is `tag` and signals it.
    void finish(size_t position, int16_t tag)
    {
        std::lock_guard<std::mutex> hold(mutex);
        sample_block* block = pending.at(position);
        pending.erase(pending.begin() + long(position));
        names.push_back(block);
        auto* samples = static_cast<int16_t*>(block->data);
        samples[0] = tag;
        SetEvent(block->event);
    }
    size_t pending_count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return pending.size();
    }
    // The index is the finishing order, not the begin order.
    std::string name(sample_block* block)
    {
        auto it = std::find(names.begin(), names.end(), block);
        return it == names.end() ? "?" : std::to_string(it - names.begin());
    }

    event_log log;
    std::mutex mutex;
    std::vector<sample_block*> pending;
    std::vector<sample_block*> names;
    std::vector<uint64_t> lengths;
    int begun = 0;
    uint32_t bits = 16;
    uint32_t open_error = 0;
    uint32_t complete_error = 0;
    // begin_error stays off while it is zero. begins_before_error keeps counting across starts on
    // the same bus.
    uint32_t begin_error = 0;
    int begin_error_after = 0;
    int begins_before_error = 0;
};

class ddc1_hw_test : public ::testing::Test {
protected:
    // Each test gets a fresh bus, so counters, logs and pending reads never carry over.
    void SetUp() override { bus = std::make_unique<scripted_bus>(holder.iface); }

    test_interface_holder holder;
    std::unique_ptr<scripted_bus> bus;
};

TEST_F(ddc1_hw_test, tuning_word_is_the_alias_frequency_in_units_of_2_pow_minus_32)
{
    // The word is the frequency folded about the 200 MHz clock. For example, 139 MHz folds to 61
    // MHz, and 61/200 of 2^32 is 1309965025.28, kept as 1309965025. At 200 MHz the fold lands on
    // 0.
    struct { int32_t hz; double correction; uint32_t word; } cases[] = {
        {139000000, 1.0, 1309965025u},
        {170875000, 1.0, 625454612u},
        {200000000, 1.0, 0u},
        {139000000, 1.000001, 1309962040u},  // centre seen at 139000139 Hz
    };
    for (auto c : cases) {
        // The correction is set before each DDC is built, and the fourth case shows it moving the
        // expected word.
        bus->reference_correction = c.correction;
        vorlik_ddc1_hw ddc(bus.get(), bus.get(), c.hz);
        EXPECT_EQ(c.word, ddc.tuning_word()) << c.hz << " x " << c.correction;
    }
}

TEST_F(ddc1_hw_test, delivers_in_start_order_and_restarts_returned_blocks)
{
    vorlik_ddc1_hw ddc(bus.get(), bus.get(), 139000000);
    fake_ddc2 consumer(&ddc, 0, nullptr, 1);
    ddc.add_consumer(&consumer);
    // The consumer is started first, so the blocks delivered during the test have a running
    // receiver.
    ASSERT_EQ(0u, consumer.start(64));
    ASSERT_EQ(0u, ddc.start(64));

    auto events = bus->log.events();
    ASSERT_EQ((std::vector<std::string>{"open", "start 0"}), events) << "all reads begin before the DDC starts";
    EXPECT_EQ(4, bus->begun);
    EXPECT_EQ(64u * 16 * 2 / 8, bus->lengths[0]);
    // While running, the DDC occupies hardware channel 0 in the bus's table.
    EXPECT_EQ(&ddc, bus->ddc1_channels[0]);

    // The second read finishes first: nothing is delivered until the first one has.
    bus->finish(1, 200);
    // Gives the worker time to deliver out of order, if it would.
    Sleep(30);
    EXPECT_TRUE(consumer.received_copy().empty());
    bus->finish(0, 100);
    ASSERT_TRUE(wait_until([&] { return consumer.received_copy().size() == 2; }));
    auto received = consumer.received_copy();
    // 16-bit samples reach the consumer as floats scaled by 2^16, so the tag 100 arrives as
    // 6553600.
    EXPECT_EQ(100.0f * 65536, static_cast<float*>(received[0]->data)[0]);
    EXPECT_EQ(200.0f * 65536, static_cast<float*>(received[1]->data)[0]);

    // The consumer keeps one block; the other came home and is being read again at once.
    ASSERT_TRUE(wait_until([&] { return bus->begun == 5; }));
    // Stopping must stop the hardware DDC before cancelling reads and close the stream last.
    ddc.stop();
    events = bus->log.events();
    auto stop_at = std::find(events.begin(), events.end(), "stop");
    ASSERT_NE(events.end(), stop_at);
    EXPECT_EQ("cancel", *(stop_at + 1));
    EXPECT_EQ("close", events.back());
    EXPECT_EQ(nullptr, bus->ddc1_channels[0]) << "the hardware channel is free again";
    EXPECT_EQ(-1, ddc.hw_index);
    ddc.remove_consumer(&consumer);
}

// A DDC of width 32, which a USB receiver streams as packed 24-bit samples.
class wide_ddc1_hw : public vorlik_ddc1_hw {
public:
    // Width 32 on a 24-bit bus is the case that needs widening.
    wide_ddc1_hw(vorlik_device_hw* bus, int32_t centre) : vorlik_ddc1_hw(bus, bus, centre) { sample_width = 32; }
};

TEST_F(ddc1_hw_test, widens_24_bit_samples_before_delivery)
{
    bus->bits = 24;
    wide_ddc1_hw ddc(bus.get(), 139000000);
    fake_ddc2 consumer(&ddc, 0, nullptr, 0);
    ddc.add_consumer(&consumer);
    ASSERT_EQ(0u, ddc.start(64));
    EXPECT_EQ(64u * 24 * 2 / 8, bus->lengths[0]);

    // Completed by hand rather than with finish, whose 16-bit tag would overwrite the packed
    // bytes.
    sample_block* block = bus->pending[0];
    auto* packed = static_cast<uint8_t*>(block->data);
    // 128 values are 64 I/Q pairs, running from -64 to 63.
    for (int i = 0; i < 128; ++i) {  // value i - 64 as 24-bit little-endian
        int32_t v = i - 64;
        packed[3 * i] = uint8_t(v);
        packed[3 * i + 1] = uint8_t(v >> 8);
        packed[3 * i + 2] = uint8_t(v >> 16);
    }
    {
        std::lock_guard<std::mutex> hold(bus->mutex);
        bus->pending.erase(bus->pending.begin());
    }
    SetEvent(block->event);
    ASSERT_TRUE(wait_until([&] { return consumer.received_copy().size() == 1; }));
    const float* f = static_cast<const float*>(block->data);
    // Each 24-bit value is moved up 8 bits to the 32-bit scale. For example, i = 0 gives -64 * 256
    // = -16384.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(float((i - 64) * 256), f[i]) << i;
    ddc.stop();
    ddc.remove_consumer(&consumer);
}

TEST_F(ddc1_hw_test, start_up_failures_undo_the_reads_and_report_the_code)
{
    {
        bus->open_error = ERROR_DEVICE_NOT_CONNECTED;
        vorlik_ddc1_hw ddc(bus.get(), bus.get(), 139000000);
        // The bus's open error comes back from start unchanged, and no channel stays taken.
        EXPECT_EQ(uint32_t(ERROR_DEVICE_NOT_CONNECTED), ddc.start(64));
        EXPECT_FALSE(ddc.is_running());
        EXPECT_EQ(nullptr, bus->ddc1_channels[0]);
        bus->open_error = 0;
    }
    {
        bus->log.clear();
        bus->begin_error = ERROR_IO_DEVICE;
        bus->begin_error_after = 2;  // the third read cannot begin
        vorlik_ddc1_hw ddc(bus.get(), bus.get(), 139000000);
        EXPECT_EQ(uint32_t(ERROR_IO_DEVICE), ddc.start(64));
        auto events = bus->log.events();
        // Five entries: cancel second, one unnamed completion for each of the two reads that
        // began, and close last.
        ASSERT_EQ(5u, events.size());
        EXPECT_EQ("cancel", events[1]);
        EXPECT_EQ(2, std::count(events.begin(), events.end(), "complete ?")) << "both reads in flight";
        EXPECT_EQ("close", events.back());
        EXPECT_EQ(nullptr, bus->ddc1_channels[0]);
        bus->begin_error = 0;
    }
}

TEST_F(ddc1_hw_test, seventh_hardware_ddc_finds_no_channel)
{
    std::vector<std::unique_ptr<vorlik_ddc1_hw>> ddcs;
    // The centres differ by 1 Hz each, so every DDC is a separate hardware user.
    for (int i = 0; i < 7; ++i)
        ddcs.push_back(std::make_unique<vorlik_ddc1_hw>(bus.get(), bus.get(), 139000000 + i));
    // Six hardware channels are handed out in order, 0 to 5.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(0u, ddcs[i]->start(64));
        EXPECT_EQ(i, ddcs[i]->hw_index);
    }
    EXPECT_EQ(uint32_t(ERROR_GEN_FAILURE), ddcs[6]->start(64));
    EXPECT_EQ(-1, ddcs[6]->hw_index);

    // Stopping the DDC on channel 2 frees that channel while the others stay taken.
    ddcs[2]->stop();
    ASSERT_EQ(0u, ddcs[6]->start(64));
    EXPECT_EQ(2, ddcs[6]->hw_index) << "the freed channel is taken";
    for (auto& ddc : ddcs)
        ddc->stop();
}

TEST_F(ddc1_hw_test, failed_read_while_running_stops_the_hardware_ddc)
{
    vorlik_ddc1_hw ddc(bus.get(), bus.get(), 139000000);
    ASSERT_EQ(0u, ddc.start(64));
    // Set after start, so only completions from now on fail.
    bus->complete_error = ERROR_IO_DEVICE;
    // This is the first finished read, so it logs as "complete 0".
    bus->finish(0, 1);
    ASSERT_TRUE(wait_until([&] {
        auto e = bus->log.events();
        return std::find(e.begin(), e.end(), "close") != e.end();
    }));
    auto events = bus->log.events();
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "stop"));
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), "cancel"));
    // Every read is completed once: the failed one is not completed again at the end.
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "complete 0"));
    // The number of completions equals the number of reads begun, so no read is completed twice or
    // left uncompleted.
    EXPECT_EQ(bus->begun, std::count_if(events.begin(), events.end(),
                                        [](const std::string& e) { return e.rfind("complete", 0) == 0; }));
    EXPECT_TRUE(ddc.is_running()) << "the DDC stays started until it is stopped";
    ddc.stop();
    EXPECT_FALSE(ddc.is_running());
}

}  // namespace
