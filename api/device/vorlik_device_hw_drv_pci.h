// PCI Express receivers: seven receive channels fed by DMA (channel 0 the ADC snapshots,
// channels 1..6 the six first-stage DDC streams), register lists on the FPGA's BAR 0 and the
// bridge's BAR 1, the FPGA configuration port, and the board's flash and microcontroller over
// the SPI port (pci_flash).
#pragma once

#include "device/pci_flash.h"
#include "device/vorlik_device_hw_drv.h"

class vorlik_device_hw_drv_pci : public vorlik_device_hw_drv {
public:
    vorlik_device_hw_drv_pci(vorlik_device_interface* owning_interface, const char* device_path, HANDLE handle,
                             const VORLIK_DRIVER_INFO& driver_info);

    uint32_t upload_firmware(uint16_t target, const void* data, uint32_t length) override;
    uint32_t get_device_state(VORLIK_DEVICE_STATE* state) override;
    uint32_t set_flash_write_enable(BOOL enable) override;
    uint32_t read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length) override;
    uint32_t write_flash(uint16_t region, uint32_t offset, const void* buffer, uint32_t length) override;
    uint32_t apply_noise_blanker() override;

    uint32_t complete_read(sample_block* block) override;
    uint32_t sample_bits(vorlik_ddc1_hw* ddc) override;
    uint32_t begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block) override;
    uint32_t cancel_stream_reads(vorlik_ddc1_hw* ddc) override;
    uint32_t open_stream(vorlik_ddc1_hw* ddc) override;
    uint32_t close_stream(vorlik_ddc1_hw* ddc) override;
    uint32_t start_ddc1(vorlik_ddc1_hw* ddc) override;
    uint32_t stop_ddc1(vorlik_ddc1_hw* ddc) override;
    uint32_t open_snapshot_stream() override;
    void close_snapshot_stream() override;
    uint32_t start_snapshots() override;
    void stop_snapshots() override;
    uint32_t begin_snapshot_read(sample_block* block) override;
    void cancel_snapshot_reads() override;
    uint32_t read_eeprom_image() override;
    uint32_t fpga_resource_id() override { return 67; }
    uint32_t load_fpga(const uint8_t* image, uint32_t length) override;
    uint32_t apply_ddc1_frequency(vorlik_ddc1_hw* ddc) override;
    uint32_t write_control_state(const VORLIK_CONTROL_STATE& state) override;
    // Register 0x3C of BAR 0 into *value (the library itself does not use it).
    uint32_t read_transfer_size(uint32_t* value);

    pci_flash flash;
    // Pauses of the FPGA load (ms): after the image, and between status polls.
    uint32_t fpga_settle_ms = 100;
    uint32_t fpga_poll_ms = 10;

    uint32_t write_registers(uint32_t code, uint32_t bar, const uint32_t* pairs, uint32_t pair_count);
    uint32_t read_registers(uint32_t bar, const uint32_t* offsets, uint32_t count, uint32_t* values);

private:
    uint32_t close_channel(uint32_t channel);
    uint32_t begin_read(uint32_t channel, sample_block* block, uint32_t length);
};
