// A receiver whose hardware steps can be told to fail, and an interface that opens it.
#pragma once

#include "dsp/tests/ddc_fakes.h"

#include <string>

// A first-stage DDC that logs its stop and refuses to start while its centre is the one the
// test names as failing.
class logged_ddc1 : public vorlik_ddc1_demo {
public:
    logged_ddc1(vorlik_device* device, int32_t centre, event_log* log, const uint32_t* failing_centre)
        : vorlik_ddc1_demo(device, centre), log_(log), failing_centre_(failing_centre)
    {
    }
    ~logged_ddc1() override { stop(); }
    void run() override
    {
        if (*failing_centre_ == uint32_t(get_frequency_word()))
            owner->fail_start(ERROR_GEN_FAILURE);
        vorlik_ddc1_demo::run();
    }
    void stop() override
    {
        if (running)
            log_->add("stop ddc1 " + std::to_string(get_frequency_word()));
        vorlik_ddc1_demo::stop();
    }

private:
    event_log* log_;
    const uint32_t* failing_centre_;
};

class scripted_receiver : public vorlik_device_demo {
public:
    scripted_receiver(vorlik_device_interface* owner, event_log* log)
        : vorlik_device_demo(owner), log_(log)
    {
    }
    uint32_t apply_power() override
    {
        log_->add(powered ? "power on" : "power off");
        return powered ? power_on_error : power_off_error;
    }
    uint32_t apply_noise_blanker() override { return noise_blanker_error; }
    uint32_t apply_preamplifier() override { return preamplifier_error; }
    vorlik_ddc1* create_ddc1(uint32_t centre) override
    {
        return new logged_ddc1(this, int32_t(centre), log_, &failing_centre);
    }
    vorlik_ddc2* create_ddc2(vorlik_ddc1* source, uint32_t index) override
    {
        return new fake_ddc2(source, index, log_);
    }

    uint32_t power_on_error = 0;
    uint32_t power_off_error = 0;
    uint32_t noise_blanker_error = 0;
    uint32_t preamplifier_error = 0;
    uint32_t failing_centre = 0;

private:
    event_log* log_;
};

// Opens a scripted_receiver for any argument.
class scripted_interface : public vorlik_device_interface {
public:
    event_log log;
    scripted_receiver* receiver() { return static_cast<scripted_receiver*>(open_device()); }

protected:
    // The receiver logs into `log` while it closes, so it must close before `log` goes.
    ~scripted_interface() override { Close(); }

    vorlik_device* create_receiver(const char*, uint32_t*) override
    {
        return new scripted_receiver(this, &log);
    }
};
