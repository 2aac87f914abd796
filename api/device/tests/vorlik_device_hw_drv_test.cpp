// The driver handle layer through the device-I/O seam, bound to the real driver on the
// simulated kernel with a simulated USB receiver: identification checks, the EEPROM record
// and calibration read at open, the power-up sequence with the FPGA image the receiver checks,
// the front end decoded back from the control words, the debug image file, the driver's state
// word, and nothing left in the simulated kernel afterwards.
#include "device/device_io.h"
#include "device/fpga_unpack.h"
#include "device/vorlik_device_hw_drv.h"
#include "device/vorlik_device_enumerator.h"
#include "device/vorlik_device_hw_drv_usb.h"
#include "device/vorlik_device_interface.h"
#include "device/vorlik_library.h"
#include "core/tests/test_wait.h"
#include "dsp/channel_plan.h"
#include "dsp/tests/ddc_fakes.h"
#include "sim_fpga_image.h"
#include "sim_hardware.h"

#include "vorlik_ioctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- a seam wrapper that edits the driver's GET_INFO answer ---------------------------------

struct info_edit {
    int version = -1, bus = -1, vendor = -1;
    bool refuse_reads = false;  // pipe reads are refused at once
    int refuse_power_level = -1;  // SET_POWER to this level is refused
    // Bulk writes of this many bytes are refused from the n-th on (0: the first).
    uint32_t refuse_write_length = 0;
    int refuse_write_from = 0;
    int status_reply = -1;  // reads of register 4 answered with this value in place of the receiver
    int drop_endpoint = -1;      // the driver's pipe list without this endpoint
    bool extra_endpoint = false;  // the pipe list with endpoint 0x83 at its end
    bool refuse_eeprom = false;   // receiver memory reads are refused
    bool fail_interfaces = false;  // the interface list cannot be had
    DWORD interfaces_error = ERROR_ACCESS_DENIED;  // the error it fails with
    bool path_out_of_memory = false;  // an interface's path runs out of memory
    bool log_writes = false;       // bulk writes are logged (pipe index, length)
    int fail_next_read_of = -1;    // the next read of this pipe that completes fails instead
} g_edit;
int g_writes_seen = 0;  // writes of refuse_write_length so far
std::mutex g_log_lock;
std::vector<std::pair<uint8_t, DWORD>> g_writes;
int g_counted_requests = 0;  // memory, vendor and bulk-write requests that reached the receiver
std::function<void(const char* path)> g_on_open;  // runs before each open of an interface path
std::map<OVERLAPPED*, uint8_t> g_read_pipes;      // the pipe each pending pipe read is for
simusb::Receiver* g_receiver = nullptr;
const device_io_table* g_sim = nullptr;
device_io_table g_editing;

BOOL edited_control(HANDLE handle, DWORD code, void* in, DWORD in_length, void* out, DWORD out_length,
                    DWORD* returned, OVERLAPPED* overlapped)
{
    if (code == IOCTL_VORLIK_USB_READ_PIPE && g_edit.refuse_reads) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (code == IOCTL_VORLIK_USB_READ_PIPE && overlapped && in_length == 1) {
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_read_pipes[overlapped] = *static_cast<uint8_t*>(in);
    }
    if (code == IOCTL_VORLIK_USB_READ_MEMORY && g_edit.refuse_eeprom) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (code == IOCTL_VORLIK_USB_WRITE_PIPE && g_edit.log_writes) {
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_writes.emplace_back(*static_cast<uint8_t*>(in), out_length);
    }
    if (code == IOCTL_VORLIK_USB_READ_MEMORY || code == IOCTL_VORLIK_USB_WRITE_MEMORY ||
        code == IOCTL_VORLIK_USB_VENDOR_OUT || code == IOCTL_VORLIK_USB_WRITE_PIPE)
        ++g_counted_requests;
    if (code == IOCTL_VORLIK_USB_GET_PIPES && (g_edit.drop_endpoint >= 0 || g_edit.extra_endpoint)) {
        DWORD bytes = 0;
        BOOL done = g_sim->control(handle, code, in, in_length, out, out_length, &bytes, overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = g_sim->overlapped_result(handle, overlapped, &bytes, TRUE);
        if (!done)
            return FALSE;
        auto* entries = static_cast<uint8_t*>(out);
        for (DWORD at = 0; at + 5 <= bytes; at += 5)
            if (entries[at] == g_edit.drop_endpoint) {
                std::memmove(entries + at, entries + at + 5, bytes - at - 5);
                bytes -= 5;
                break;
            }
        if (g_edit.extra_endpoint && bytes >= 5 && bytes + 5 <= out_length) {
            std::memcpy(entries + bytes, entries + bytes - 5, 5);
            entries[bytes] = 0x83;
            bytes += 5;
        }
        *returned = bytes;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (code == IOCTL_VORLIK_SET_POWER && in_length == 1 && g_edit.refuse_power_level == *static_cast<uint8_t*>(in)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (code == IOCTL_VORLIK_USB_WRITE_PIPE && g_edit.refuse_write_length && out_length == g_edit.refuse_write_length &&
        g_writes_seen++ >= g_edit.refuse_write_from) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (code == IOCTL_VORLIK_USB_WRITE_PIPE && g_edit.status_reply >= 0 && out_length == 4 &&
        *static_cast<uint32_t*>(out) == 0xCD400004u) {
        const uint32_t reply[3] = {0x5A000001u, 0xCD400004u, uint32_t(g_edit.status_reply)};
        g_receiver->queue_in(0x82, reply, sizeof reply);
        *returned = 4;
        return TRUE;
    }
    BOOL done = g_sim->control(handle, code, in, in_length, out, out_length, returned, overlapped);
    if (code == IOCTL_VORLIK_GET_INFO && done && out_length == sizeof(VORLIK_DRIVER_INFO)) {
        auto* info = static_cast<VORLIK_DRIVER_INFO*>(out);
        if (g_edit.version >= 0)
            info->InterfaceVersion = uint16_t(g_edit.version);
        if (g_edit.bus >= 0)
            info->BusType = uint8_t(g_edit.bus);
        if (g_edit.vendor >= 0)
            info->VendorId = uint16_t(g_edit.vendor);
    }
    return done;
}

// An interface that opens the receiver at a given path.
class path_interface : public vorlik_device_interface {
public:
    std::string path;
    vorlik_device_hw_drv* receiver() { return static_cast<vorlik_device_hw_drv*>(open_device()); }

protected:
    ~path_interface() override { Close(); }
    vorlik_device* create_receiver(const char*, uint32_t* error) override
    {
        vorlik_device_hw_drv* created = vorlik_device_hw_drv::create(this, path.c_str());
        if (!created)
            *error = GetLastError();
        if (created)
            created->relay_step_ms = 0;
        return created;
    }
};

std::string executable_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string debug_file() { return executable_dir() + "fpga_debug.rbf"; }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

const char relay_key[] = "Software\\Ostrevan\\HalvexAPI\\25A11001";

class hw_driver_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hwsim::start();
        g_sim = device_io;
        g_editing = *g_sim;
        g_editing.control = edited_control;
        g_editing.open = [](const char* path) {
            if (g_on_open)
                g_on_open(path);
            return g_sim->open(path);
        };
        g_editing.open_interfaces = [] {
            if (g_edit.fail_interfaces) {
                SetLastError(g_edit.interfaces_error);
                return static_cast<void*>(nullptr);
            }
            return g_sim->open_interfaces();
        };
        g_editing.overlapped_result = [](HANDLE handle, OVERLAPPED* overlapped, DWORD* returned, BOOL wait) -> BOOL {
            const BOOL done = g_sim->overlapped_result(handle, overlapped, returned, wait);
            std::lock_guard<std::mutex> hold(g_log_lock);
            auto read = g_read_pipes.find(overlapped);
            if (!done || read == g_read_pipes.end() || read->second != g_edit.fail_next_read_of)
                return done;
            g_edit.fail_next_read_of = -1;  // the transfer failed: its data never arrived
            *returned = 0;
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        };
        g_editing.interface_path = [](void* set, DWORD index, char* path, DWORD size) -> DWORD {
            if (g_edit.path_out_of_memory)
                return ERROR_OUTOFMEMORY;
            return g_sim->interface_path(set, index, path, size);
        };
        bind_device_io(&g_editing);
    }
    static void TearDownTestSuite() { bind_device_io(g_sim); }

    void SetUp() override
    {
        g_edit = info_edit();
        g_writes_seen = 0;
        g_writes.clear();
        g_on_open = nullptr;
        hwsim::clear_message_boxes();
        hwsim::set_message_box_answer(IDNO);
        DeleteFileA(debug_file().c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, relay_key);
    }

    void TearDown() override
    {
        if (iface)
            iface->Release();
        iface = nullptr;
        hwsim::detach(rx);
        rx = nullptr;
        DeleteFileA(debug_file().c_str());
        std::string fault;
        EXPECT_EQ(hwsim::kernel_faults(&fault), 0u) << fault;
        EXPECT_EQ(hwsim::live_irps(), 0u);
        EXPECT_EQ(hwsim::live_pool(), 0u);
    }

    void attach(const simusb::ReceiverConfig& config = simusb::ReceiverConfig())
    {
        rx = hwsim::attach_usb(config);
        ASSERT_NE(rx, nullptr);
        g_receiver = rx;
        char path[260];
        void* set = device_io->open_interfaces();
        ASSERT_NE(set, nullptr);
        const DWORD found = device_io->interface_path(set, 0, path, sizeof path);
        device_io->close_interfaces(set);
        ASSERT_EQ(found, 0u);
        device_path = path;
    }

    void open_receiver()
    {
        iface = new path_interface();
        iface->path = device_path;
        ASSERT_TRUE(iface->Open(reinterpret_cast<const char*>(-1))) << GetLastError();
        receiver = iface->receiver();
    }

    simusb::Receiver* rx = nullptr;
    std::string device_path;
    path_interface* iface = nullptr;
    vorlik_device_hw_drv* receiver = nullptr;
};

TEST_F(hw_driver_test, identification_picks_the_bus_class_or_refuses_the_device)
{
    attach();
    struct {
        const char* name;
        info_edit edit;
        uint32_t error;
        int bus;
        bool box;
    } cases[] = {
        {"USB 3 receiver", {-1, 2, -1}, 0, 2, false},
        {"USB 2 receiver", {-1, 1, -1}, 0, 1, false},
        {"PCI Express answer from a USB device", {-1, 0, -1}, ERROR_FILE_NOT_FOUND, -1, false},
        {"bus type 3", {-1, 3, -1}, ERROR_FILE_NOT_FOUND, -1, false},
        {"foreign vendor", {-1, -1, 0x1234}, ERROR_FILE_NOT_FOUND, -1, false},
        {"interface version 4", {4, -1, -1}, ERROR_FILE_NOT_FOUND, -1, true},
        {"foreign vendor and version 4: no box", {4, -1, 0x1234}, ERROR_FILE_NOT_FOUND, -1, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_edit = c.edit;
        hwsim::clear_message_boxes();
        test_interface_holder holder;
        SetLastError(12345);
        vorlik_device_hw_drv* created = vorlik_device_hw_drv::create(holder.iface, device_path.c_str());
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(created != nullptr, c.error == 0);
        if (created) {
            EXPECT_EQ(created->info.BusType, c.bus);
            EXPECT_EQ(dynamic_cast<vorlik_device_hw_drv_usb2*>(created) != nullptr, c.bus == 1);
            EXPECT_NE(dynamic_cast<vorlik_device_hw_drv_usb*>(created), nullptr);
            EXPECT_EQ(created->firmware_words[0], 0x0105);
            EXPECT_STREQ(created->info.DevicePath, device_path.c_str());
            // The driver admits one handle: a second open is refused while this one lives.
            test_interface_holder other;
            SetLastError(0);
            EXPECT_EQ(vorlik_device_hw_drv::create(other.iface, device_path.c_str()), nullptr);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
            delete created;
        }
        auto boxes = hwsim::message_boxes();
        ASSERT_EQ(boxes.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(boxes[0].text, L"Mismatched VORLIK device driver detected.\n"
                                     L"Please be sure both driver and API are from the same release.");
            EXPECT_EQ(boxes[0].caption, L"VORLIKAPI");
            EXPECT_EQ(boxes[0].flags, unsigned(MB_TOPMOST | MB_TASKMODAL | MB_ICONWARNING));
        }
    }
    // The path is free again at once after every refusal.
    g_edit = info_edit();
    test_interface_holder holder;
    vorlik_device_hw_drv* created = vorlik_device_hw_drv::create(holder.iface, device_path.c_str());
    EXPECT_NE(created, nullptr);
    delete created;
    // A path the record cannot hold whole is not opened at all.
    std::string long_path = device_path + std::string(300, 'x');
    EXPECT_EQ(vorlik_device_hw_drv::create(holder.iface, long_path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(hw_driver_test, receiver_interface_opens_the_first_receiver_or_a_path)
{
    auto* device = new vorlik_device_interface();
    EXPECT_FALSE(device->Open(reinterpret_cast<const char*>(-1)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << "no receiver attached";
    attach();
    for (const char* which : {reinterpret_cast<const char*>(-1), device_path.c_str()}) {
        ASSERT_TRUE(device->Open(which)) << GetLastError();
        VORLIK_DEVICE_INFO info;
        ASSERT_TRUE(device->GetDeviceInfo(&info));
        EXPECT_STREQ(info.SerialNumber, "25A11001");
        EXPECT_STREQ(info.DevicePath, device_path.c_str());
        ASSERT_TRUE(device->Close());
    }
    EXPECT_FALSE(device->Open("\\\\?\\nothing#here"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(device->IsOpen());
    device->Release();
}

TEST_F(hw_driver_test, enumeration_lists_free_receivers_and_open_finds_one_by_serial_number)
{
    vorlik_device_enumerator enumerator;
    ASSERT_TRUE(enumerator.Enumerate());
    EXPECT_EQ(enumerator.GetCount(), 0u);
    VORLIK_DEVICE_INFO record;
    EXPECT_FALSE(enumerator.GetDeviceInfo(0, &record));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    attach();
    simusb::ReceiverConfig blank;
    blank.blank_eeprom = true;
    simusb::Receiver* second = hwsim::attach_usb(blank);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(enumerator.Enumerate());
    ASSERT_EQ(enumerator.GetCount(), 2u);
    VORLIK_DEVICE_INFO records[2];
    ASSERT_TRUE(enumerator.GetDeviceInfo(0, &records[0]));
    ASSERT_TRUE(enumerator.GetDeviceInfo(1, &records[1]));
    EXPECT_FALSE(enumerator.GetDeviceInfo(1, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_STREQ(records[0].SerialNumber, "25A11001");
    EXPECT_STREQ(records[0].DevicePath, device_path.c_str());
    EXPECT_STREQ(records[1].SerialNumber, " UNINIT ");
    EXPECT_EQ(records[1].HWVersion, 0u);
    EXPECT_EQ(records[1].EEPROMVersion, 0u);
    EXPECT_EQ(records[1].FirmwareVersion[0], 0x0105) << "firmware words are filled all the same";
    for (const VORLIK_DEVICE_INFO& r : records) {
        EXPECT_EQ(r.BusType, VORLIK_BUS_USB3);
        EXPECT_EQ(r.ChannelCount, 32u);
    }

    // Open by serial number in any letter case; the open receiver drops out of the list.
    auto* device = new vorlik_device_interface();
    EXPECT_FALSE(device->Open("25A11002"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(device->Open("25a11001")) << GetLastError();
    VORLIK_DEVICE_INFO info;
    ASSERT_TRUE(device->GetDeviceInfo(&info));
    EXPECT_STREQ(info.DevicePath, device_path.c_str());
    ASSERT_TRUE(enumerator.Enumerate());
    ASSERT_EQ(enumerator.GetCount(), 1u);
    ASSERT_TRUE(enumerator.GetDeviceInfo(0, &record));
    EXPECT_STREQ(record.DevicePath, records[1].DevicePath);
    // A serial number no receiver has closes what was open.
    EXPECT_FALSE(device->Open("NOSUCH01"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(device->IsOpen());
    device->Release();

    // An older driver: one warning for the whole enumeration, and nothing listed.
    g_edit.version = 4;
    ASSERT_TRUE(enumerator.Enumerate());
    EXPECT_EQ(enumerator.GetCount(), 0u);
    EXPECT_EQ(hwsim::message_boxes().size(), 1u);
    g_edit = info_edit();
    hwsim::detach(second);
}

// A receiver pulled while the enumeration walks the list: the walk goes on over the list it
// took, so the receivers behind the pulled one are neither skipped nor listed twice.
TEST_F(hw_driver_test, enumeration_walks_one_list_while_receivers_come_and_go)
{
    attach();
    simusb::ReceiverConfig second_config, third_config;
    second_config.serial = "25A11002";
    third_config.serial = "25A11003";
    simusb::Receiver* second = hwsim::attach_usb(second_config);
    simusb::Receiver* third = hwsim::attach_usb(third_config);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    vorlik_device_enumerator enumerator;
    auto serials = [&] {
        std::vector<std::string> listed;
        VORLIK_DEVICE_INFO record;
        for (uint32_t i = 0; enumerator.GetDeviceInfo(i, &record); ++i)
            listed.push_back(record.SerialNumber);
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    const std::vector<std::string> all = {"25A11001", "25A11002", "25A11003"};
    ASSERT_TRUE(enumerator.Enumerate());
    ASSERT_EQ(serials(), all);

    // The first receiver is pulled while the walk opens another one (after the first was read).
    std::string first_path = device_path, opened_first;
    bool pulled = false;
    g_on_open = [&](const char* path) {
        if (opened_first.empty())
            opened_first = path;
        else if (!pulled) {
            pulled = true;
            hwsim::unplug(rx);
        }
    };
    ASSERT_TRUE(enumerator.Enumerate());
    g_on_open = nullptr;
    EXPECT_TRUE(pulled);
    EXPECT_EQ(serials(), all) << "the receivers after the pulled one are all there, once";

    // Plugged during the walk: not in this list, in the next.
    simusb::Receiver* fourth = nullptr;
    simusb::ReceiverConfig fourth_config;
    fourth_config.serial = "25A11004";
    g_on_open = [&](const char*) {
        if (!fourth)
            fourth = hwsim::attach_usb(fourth_config);
    };
    ASSERT_TRUE(enumerator.Enumerate());
    g_on_open = nullptr;
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(serials(), (std::vector<std::string>{"25A11002", "25A11003"}));
    ASSERT_TRUE(enumerator.Enumerate());
    EXPECT_EQ(serials(), (std::vector<std::string>{"25A11002", "25A11003", "25A11004"}));

    // A list that cannot be had, or out of memory while listing, is the call's error, not an
    // exception and not an empty list.
    info_edit no_list, refused_list, no_path;
    no_list.fail_interfaces = refused_list.fail_interfaces = true;
    no_list.interfaces_error = ERROR_OUTOFMEMORY;
    refused_list.interfaces_error = ERROR_INVALID_DATA;
    no_path.path_out_of_memory = true;
    const std::pair<info_edit, DWORD> failures[] = {
        {no_list, ERROR_OUTOFMEMORY}, {refused_list, ERROR_INVALID_DATA}, {no_path, ERROR_OUTOFMEMORY}};
    for (const auto& [edit, error] : failures) {
        g_edit = edit;
        SetLastError(0);
        EXPECT_FALSE(enumerator.Enumerate());
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(enumerator.GetCount(), 0u);
    }
    g_edit = info_edit();
    hwsim::detach(second);
    hwsim::detach(third);
    hwsim::detach(fourth);
}

// The list holds 32 receivers: with 33 attached, 32 different ones are listed.
TEST_F(hw_driver_test, enumeration_lists_at_most_32_receivers)
{
    std::vector<simusb::Receiver*> attached;
    for (int i = 0; i < 33; ++i) {
        simusb::ReceiverConfig config;
        config.serial = "25A1" + std::to_string(1001 + i);
        attached.push_back(hwsim::attach_usb(config));
        ASSERT_NE(attached.back(), nullptr);
    }
    vorlik_device_enumerator enumerator;
    ASSERT_TRUE(enumerator.Enumerate());
    ASSERT_EQ(enumerator.GetCount(), 32u);
    std::vector<std::string> listed;
    VORLIK_DEVICE_INFO record;
    for (uint32_t i = 0; enumerator.GetDeviceInfo(i, &record); ++i) {
        EXPECT_EQ(std::string(record.SerialNumber, 5), "25A11");
        listed.push_back(record.SerialNumber);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end()) << "a receiver listed twice";
    EXPECT_EQ(listed.size(), 32u);
    for (simusb::Receiver* r : attached)
        hwsim::detach(r);
}

TEST_F(hw_driver_test, open_reads_the_eeprom_record_and_calibration)
{
    struct {
        const char* name;
        bool blank;
    } cases[] = {{"valid record", false}, {"erased EEPROM", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        simusb::ReceiverConfig config;
        config.blank_eeprom = c.blank;
        attach(config);
        if (!c.blank) {
            // Calibration with the preamplifier on: 0 dB at channel 1, -2 dB from channel 3 on.
            std::vector<uint8_t> tables(20, 0);
            const uint32_t f1 = uint32_t(sonobuoy_channel_table[0]), f3 = uint32_t(sonobuoy_channel_table[2]);
            auto put = [&](size_t at, uint32_t x) {
                for (int i = 0; i < 4; ++i)
                    tables[at + i] = uint8_t(x >> (8 * i));
            };
            put(0, 0);  // preamplifier off: empty
            put(4, 2);
            put(8, f1);
            put(14, f3);
            tables[18] = 0x38;  // -200
            tables[19] = 0xFF;
            rx->set_memory(2, 256, tables);
        }
        open_receiver();
        const VORLIK_DEVICE_INFO& info = receiver->info;
        EXPECT_STREQ(info.SerialNumber, c.blank ? " UNINIT " : "25A11001");
        EXPECT_EQ(info.HWVersion, c.blank ? 0 : 0x0203);
        EXPECT_EQ(info.Flags, c.blank ? 0u : 0x11u);
        EXPECT_EQ(info.EEPROMVersion, c.blank ? 0 : 1);
        EXPECT_EQ(info.FirmwareVersion[0], 0x0105);
        EXPECT_EQ(info.FirmwareVersion[1], 0x0203);
        EXPECT_EQ(info.FirmwareVersion[2], 0x0007);
        EXPECT_EQ(info.BusType, VORLIK_BUS_USB3);
        EXPECT_DOUBLE_EQ(receiver->reference_correction, c.blank ? 1.0 : 1000000250 * 1e-9);
        EXPECT_FLOAT_EQ(receiver->calibration[1][0], 0.0f);
        EXPECT_NEAR(receiver->calibration[1][1], c.blank ? 0.0 : -2.0 * (sonobuoy_channel_table[1] - sonobuoy_channel_table[0]) /
                                                             double(sonobuoy_channel_table[2] - sonobuoy_channel_table[0]),
                    1e-5);
        EXPECT_FLOAT_EQ(receiver->calibration[1][15], c.blank ? 0.0f : -2.0f);
        EXPECT_FLOAT_EQ(receiver->calibration[0][50], 0.0f);
        // Reading the EEPROM again needs the power off.
        EXPECT_EQ(receiver->reload_calibration(), 0u);
        iface->Release();
        iface = nullptr;
        hwsim::detach(rx);
        rx = nullptr;
    }
}

TEST_F(hw_driver_test, power_up_loads_the_fpga_and_sets_up_the_front_end_in_order)
{
    attach();
    open_receiver();
    receiver->attenuator_db = 9;
    receiver->preamplifier = 1;
    rx->clear_log();
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    EXPECT_TRUE(rx->fpga_configured());
    EXPECT_EQ(rx->power_level(), 7);
    // Level 1, the image between begin and end, then level 7.
    std::vector<uint8_t> order;
    for (const simusb::VendorRecord& r : rx->vendor_log())
        if (r.request == VORLIK_REQ_SET_POWER || r.request == VORLIK_REQ_FPGA_BEGIN || r.request == VORLIK_REQ_FPGA_END)
            order.push_back(uint8_t(r.request == VORLIK_REQ_SET_POWER ? r.value : r.request));
    EXPECT_EQ(order, (std::vector<uint8_t>{1, VORLIK_REQ_FPGA_BEGIN, VORLIK_REQ_FPGA_END, 7}));
    EXPECT_EQ(rx->bytes_out(0x03), simfpga::kImageSize);
    // The front end as the settings describe it: 9 dB, preamplifier on, built-in test off.
    simusb::FrontEnd front = rx->front_end();
    EXPECT_EQ(front.bad_sequences, 0u);
    EXPECT_GT(front.writes, 200u) << "the state is written again and again while the front end settles";
    const std::array<uint8_t, 7> expected = {{0x01, 0x00, 0x51, 0x24, 0, 0, 0}};
    EXPECT_EQ(front.state, expected);
    EXPECT_EQ(rx->register_writes(0x100), 2u) << "first-stage DDC 0 stopped, then started";
    EXPECT_EQ(rx->register_value(0x100) & 0x00FFFFFF, 0x00FFC001u);

    // A setting while powered reaches the front end at once.
    ASSERT_TRUE(iface->SetPreamplifier(FALSE));
    EXPECT_EQ(rx->front_end().state[2], 0x41);

    // The relay exercise ran once and stamped the time for this serial number.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, relay_key, 0, KEY_READ, &key), 0);
    RegCloseKey(key);

    rx->clear_log();
    ASSERT_TRUE(iface->SetPower(FALSE));
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_POWER), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(rx->power_level(), 0);
    EXPECT_FALSE(rx->fpga_configured());
}

// A read that fails after a packet was held back for the bytes behind it: the gap ends what
// came before, so the packet goes out instead of being dropped with the failed read. A snapshot
// begins in the last packet of a full read (the 1024 bytes of the low-rate endpoint); the next
// read fails. Nothing behind the gap is joined to that snapshot: it is cut short, its missing
// half counted (had its start been dropped, its rest behind the gap would count it lost whole),
// and the next snapshot fills the block.
TEST_F(hw_driver_test, a_packet_held_back_is_delivered_when_the_next_read_fails)
{
    attach();
    open_receiver();
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    auto* usb = dynamic_cast<vorlik_device_hw_drv_usb*>(receiver);
    ASSERT_NE(usb, nullptr);
    // The first-stage DDCs that power-on starts fill the high-rate endpoint, whose FIFO a busy
    // machine lets overflow, and that loss is counted too: stopped, so that the count below holds
    // only what this test's gap loses.
    for (vorlik_ddc1* ddc : receiver->ddc1)
        if (ddc)
            ddc->stop();
    ASSERT_EQ(usb->low_rate_reader->transfer_size(), 1024u);
    ASSERT_EQ(usb->demux.add_snapshot_stream(0x66), 0u);
    constexpr uint32_t half = 1004;  // snapshot bytes in each of its two packets
    sample_block block;
    sample_block_init(&block);
    ASSERT_TRUE(sample_block_resize(&block, 2 * half));
    block.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(usb->begin_snapshot_read(&block), 0u);

    auto packet = [](uint8_t units, uint8_t stream, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> p(4 + 8 * size_t(units), 0);
        p[0] = units;
        p[1] = 0x66;
        p[2] = stream;
        p[3] = 0x5A;
        std::copy(payload.begin(), payload.begin() + long(std::min(payload.size(), p.size() - 4)), p.begin() + 4);
        return p;
    };
    std::vector<uint8_t> first = {1, 0, 0x34, 0x12}, second = {0, 0, 0, 0};
    for (uint32_t i = 0; i < half; ++i) {
        first.push_back(uint8_t(i));
        second.push_back(uint8_t(i * 3 + 1));
    }
    // A register reply (that tells the test the read was parsed), then the snapshot's first
    // packet: exactly 1024 bytes.
    const uint32_t reply[3] = {0x5A000001u, 0xCD400004u, 7};
    std::vector<uint8_t> read(reinterpret_cast<const uint8_t*>(reply), reinterpret_cast<const uint8_t*>(reply) + 12);
    const std::vector<uint8_t> start = packet(126, 15, first), rest = packet(126, 15, second);
    read.insert(read.end(), start.begin(), start.end());
    ASSERT_EQ(read.size(), 1024u);
    register_waiter waiter;
    usb->demux.add_register_waiter(&waiter);
    rx->queue_in(0x82, read.data(), read.size());
    ASSERT_TRUE(usb->demux.wait_register_reply(&waiter, 10000));
    EXPECT_NE(WaitForSingleObject(block.event, 0), WAIT_OBJECT_0);
    // The next read fails; what it carried is gone. Then the rest comes again, and a whole
    // snapshot behind it.
    {
        std::lock_guard<std::mutex> hold(g_log_lock);
        g_edit.fail_next_read_of = usb->pipe_low;
    }
    const uint64_t lost_before = uint64_t(InterlockedCompareExchange64(&usb->lost_byte_count, 0, 0));
    const uint32_t resets = rx->resets(0x82);
    rx->queue_in(0x82, rest.data(), rest.size());
    ASSERT_TRUE(wait_until([&] { return rx->resets(0x82) > resets; }, 10000)) << "the read did not fail";
    std::vector<uint8_t> next = first;
    next[2] = 0x21;
    next[3] = 0x43;
    std::vector<uint8_t> behind = rest, again = packet(126, 15, next);
    behind.insert(behind.end(), again.begin(), again.end());
    behind.insert(behind.end(), rest.begin(), rest.end());
    rx->queue_in(0x82, behind.data(), behind.size());
    ASSERT_EQ(WaitForSingleObject(block.event, 10000), WAIT_OBJECT_0) << "the next snapshot did not arrive";
    EXPECT_EQ(uint64_t(InterlockedCompareExchange64(&usb->lost_byte_count, 0, 0)) - lost_before, uint64_t(half))
        << "the snapshot cut short by the gap";
    EXPECT_EQ(usb->complete_read(&block), 0u);
    EXPECT_EQ(block.length, 0x4321u);
    const auto* data = static_cast<const uint8_t*>(block.data);
    EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), data));
    EXPECT_TRUE(std::equal(second.begin() + 4, second.end(), data + half));
    usb->demux.remove_snapshot_stream();
    CloseHandle(block.event);
    block.event = nullptr;
    sample_block_free(&block);
    ASSERT_TRUE(iface->SetPower(FALSE));
}

// Six first-stage DDCs at equal rates: the receiver sends their packets one by one, in turn by
// the time they fall due. Its FIFO overflows and three packets of every stream are lost: each
// stream's counter jumps, so no header behind a packet holds up as its stream's next one until
// that stream's next packet is taken. Every stream goes on after the overflow, and every lost
// sample is counted once: the three packets of each stream, and what a busy machine let the
// FIFO lose on its own, as the receiver reports it per stream. The counts are compared with
// nothing in flight: the streams held, and everything they sent parsed.
TEST_F(hw_driver_test, six_streams_taking_turns_go_on_after_a_fifo_overflow)
{
    attach();
    rx->set_stream_order(simusb::StreamOrder::by_due_time);
    open_receiver();
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    auto* usb = dynamic_cast<vorlik_device_hw_drv_usb*>(receiver);
    ASSERT_NE(usb, nullptr);
    // A consumer on every first stage counts the blocks it delivers; it leaves its stream
    // before it goes, however the test ends.
    struct counting_consumer {
        vorlik_ddc1* source;
        fake_ddc2 ddc;
        counting_consumer(vorlik_ddc1* s, uint32_t index) : source(s), ddc(s, index, nullptr, 0) { s->add_consumer(&ddc); }
        ~counting_consumer() { source->remove_consumer(&ddc); }
    };
    std::vector<std::unique_ptr<counting_consumer>> consumers;
    for (int i = 0; i < vorlik_device::ddc1_count; ++i) {
        ASSERT_NE(receiver->ddc1[i], nullptr);
        consumers.emplace_back(new counting_consumer(receiver->ddc1[i], uint32_t(i)));
    }
    auto blocks = [&] {
        std::vector<size_t> n;
        for (auto& c : consumers)
            n.push_back(c->ddc.received_copy().size());
        return n;
    };
    auto every_stream_has_more_than = [&](const std::vector<size_t>& before, size_t more) {
        const std::vector<size_t> now = blocks();
        for (size_t i = 0; i < now.size(); ++i)
            if (now[i] < before[i] + more)
                return false;
        return true;
    };
    auto lost = [&] { return uint64_t(InterlockedCompareExchange64(&usb->lost_byte_count, 0, 0)); };
    // Holds the streams and waits until everything they sent is parsed: a register reply queued
    // on their endpoint behind their last packets has come through. Every gap with a packet of
    // its stream behind it is counted by then.
    auto hold_and_drain = [&] {
        rx->hold_streams(true);
        register_waiter waiter;
        usb->demux.add_register_waiter(&waiter);
        const uint32_t reply[3] = {0x5A000001u, 0xCD400004u, 7};
        rx->queue_in(0x81, reply, sizeof reply);
        if (usb->demux.wait_register_reply(&waiter, 30000))
            return true;
        usb->demux.remove_register_waiter(&waiter);
        return false;
    };
    struct release_streams {
        simusb::Receiver* rx;
        ~release_streams() { rx->hold_streams(false); }
    } release{rx};
    ASSERT_TRUE(wait_until([&] { return every_stream_has_more_than(std::vector<size_t>(6, 0), 2); }, 20000))
        << "the streams flow";

    ASSERT_TRUE(hold_and_drain()) << "the endpoint was not read to its end";
    const uint64_t before = lost();
    const std::vector<uint64_t> fifo_before = rx->samples_lost_to_full_fifo();
    // Nothing of the streams is waiting now: a block delivered from here on ends behind the gap.
    const std::vector<size_t> delivered = blocks();
    rx->overflow_fifo(3);
    rx->hold_streams(false);
    ASSERT_TRUE(wait_until([&] { return every_stream_has_more_than(delivered, 3); }, 20000))
        << "a stream stopped after the overflow";
    ASSERT_TRUE(hold_and_drain()) << "the endpoint was not read to its end";
    const std::vector<uint64_t> fifo_after = rx->samples_lost_to_full_fifo();
    constexpr uint64_t overflow = 3 * 509;  // samples of each stream
    uint64_t expected = 0;
    for (size_t i = 0; i < fifo_after.size(); ++i)
        expected += 4 * (overflow + fifo_after[i] - fifo_before[i]);
    EXPECT_EQ(lost() - before, expected) << "of which " << expected - 6 * 4 * overflow
                                         << " bytes the FIFO lost on its own";

    rx->hold_streams(false);
    consumers.clear();
    ASSERT_TRUE(iface->SetPower(FALSE));
}

// The snapshot interval goes into a 10-bit field of register 2: a longer one runs at the longest
// the field holds, not at its low ten bits (1500 ms would run at 476).
TEST_F(hw_driver_test, a_snapshot_interval_beyond_the_field_runs_at_the_longest_it_holds)
{
    attach();
    open_receiver();
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    auto* usb = dynamic_cast<vorlik_device_hw_drv_usb*>(receiver);
    ASSERT_NE(usb, nullptr);
    usb->snapshot_length = 131072;
    for (uint32_t interval : {1023u, 1024u, 1500u}) {
        SCOPED_TRACE(interval);
        usb->activity_interval = interval;
        ASSERT_EQ(usb->start_snapshots(), 0u);
        EXPECT_EQ(rx->register_value(2) & 0x00FFFFFF, 0x113FF1u);
        // The endpoint is sized for what the receiver sends: 131072 samples every 1023 ms.
        EXPECT_EQ(usb->low_rate_reader->transfer_size(), (uint64_t(1024 + 131072 * 2000 / 1023) * 12 / 1000 + 1023) / 1024 * 1024);
        usb->stop_snapshots();
        usb->activity_interval = 0;
    }
    ASSERT_TRUE(iface->SetPower(FALSE));
}

TEST_F(hw_driver_test, usb_readers_follow_their_consumers_and_outlive_the_opening_thread)
{
    struct {
        const char* name;
        int bus;
        uint32_t high_cap;
    } cases[] = {{"USB 3", 2, 0x200000}, {"USB 2", 1, 0x80000}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        g_edit.bus = c.bus;
        // Opened and powered on a thread that ends while the readers run: no pipe is aborted
        // by that thread's end. (The end of a thread cancels its requests on the handle; the
        // thread does so itself here, as the simulated I/O manager does not see test threads end.)
        std::thread opener([&] {
            open_receiver();
            EXPECT_TRUE(iface->SetPower(TRUE)) << GetLastError();
            device_io->cancel(receiver->device_handle);
        });
        opener.join();
        auto* usb = dynamic_cast<vorlik_device_hw_drv_usb*>(receiver);
        ASSERT_NE(usb, nullptr);
        auto* high = usb->high_rate_reader;
        auto* low = usb->low_rate_reader;
        // Six first-stage streams of 33333332 bytes per second ask for 2.4 MB per transfer.
        EXPECT_EQ(high->consumers(), 6u);
        EXPECT_EQ(high->transfer_size(), c.high_cap);
        EXPECT_EQ(low->consumers(), 1u) << "the base consumer";
        EXPECT_EQ(low->transfer_size(), 1024u);
        EXPECT_EQ(low->max_transfer(), 0x20000u);
        low->add_rate(400000000);
        EXPECT_EQ(low->transfer_size(), 0x20000u);
        low->remove_rate(400000000);
        Sleep(200);
        EXPECT_EQ(rx->aborts(0x81), 0u);
        EXPECT_EQ(rx->aborts(0x82), 0u);

        // A stalled endpoint: the reader resets the pipe and reads on.
        const std::vector<uint32_t> before = rx->stream_counters();
        rx->stall_pipe(0x81);
        EXPECT_TRUE(wait_until([&] { return rx->resets(0x81) >= 1; }, 10000));
        EXPECT_TRUE(high->running());
        EXPECT_FALSE(high->ended());
        const uint64_t moved = receiver->get_bytes_transferred();
        EXPECT_TRUE(wait_until([&] { return receiver->get_bytes_transferred() > moved + 1000000; }, 10000))
            << "data flows again";
        EXPECT_TRUE(wait_until([&] { return rx->stream_counters()[0] > before[0]; }, 10000)) << "the stream goes on";

        // Reads refused for good: the thread gives up and is marked ended; the next consumer
        // starts a new one.
        g_edit.refuse_reads = true;
        EXPECT_TRUE(wait_until([&] { return high->ended(); }, 10000));
        g_edit.refuse_reads = false;
        ASSERT_EQ(high->add_rate(1000), 0u);
        EXPECT_FALSE(high->ended());
        EXPECT_TRUE(high->running());
        const uint64_t restarted = receiver->get_bytes_transferred();
        EXPECT_TRUE(wait_until([&] { return receiver->get_bytes_transferred() > restarted + 1000000; }, 10000))
            << "data flows again";
        high->remove_rate(1000);

        ASSERT_TRUE(iface->SetPower(FALSE));
        EXPECT_EQ(high->consumers(), 0u);
        EXPECT_FALSE(high->running());
        EXPECT_EQ(low->consumers(), 0u);
        EXPECT_FALSE(low->running());
        low->remove_rate(1024);
        EXPECT_EQ(low->consumers(), 0u) << "no consumer, nothing to take back";
        iface->Release();
        iface = nullptr;
        hwsim::detach(rx);
        rx = nullptr;
        g_edit = info_edit();
    }
}

TEST_F(hw_driver_test, a_refused_fpga_image_fails_the_power_up_and_switches_off)
{
    attach();
    open_receiver();
    rx->fail_request(VORLIK_REQ_FPGA_END, true);
    rx->clear_log();
    EXPECT_FALSE(iface->SetPower(TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_FPGA_END).size(), 6u) << "ending the load is tried six times";
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_POWER), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(receiver->powered, 0);
    rx->fail_request(VORLIK_REQ_FPGA_END, false);
}

// Every step of the power-up after the FPGA load can fail; each failure leaves the receiver as
// before the power-up: switched off, the low-rate reader without its base consumer and stopped,
// the demultiplexer's table gone, not `configured`; and the next power-up and power-off work.
TEST_F(hw_driver_test, a_power_up_that_fails_after_the_fpga_load_is_undone)
{
    attach();
    open_receiver();
    auto* usb = static_cast<vorlik_device_hw_drv_usb*>(receiver);
    usb->handshake_ms = 1;
    usb->stream_settle_ms = usb->stream_reset_ms = 1;
    receiver->settle_ms = receiver->level_ms = 1;
    receiver->repeat_ms = 0;  // the front end's state is written once before its initialisation
    auto refuse_writes = [](uint32_t length, int from) {
        info_edit e;
        e.refuse_write_length = length;
        e.refuse_write_from = from;
        return e;
    };
    info_edit level7, not_extended, never_ready;
    level7.refuse_power_level = 7;
    not_extended.status_reply = 2;  // ready, without the extended configuration
    never_ready.status_reply = 0;
    struct {
        const char* name;
        info_edit edit;
        DWORD error;
    } cases[] = {
        {"handshake start (register 4 = 1) refused", refuse_writes(8, 0), ERROR_IO_DEVICE},
        {"status read request refused", refuse_writes(4, 0), ERROR_IO_DEVICE},
        {"status ready without the extended configuration", not_extended, ERROR_IO_DEVICE},
        {"status never ready", never_ready, ERROR_IO_DEVICE},
        {"configuration registers refused", refuse_writes(48, 0), ERROR_IO_DEVICE},
        {"stream control after the configuration refused", refuse_writes(8, 1), ERROR_GEN_FAILURE},
        {"power level 7 refused", level7, ERROR_GEN_FAILURE},
        {"front-end state refused", refuse_writes(72, 0), ERROR_GEN_FAILURE},
        {"front-end initialisation refused", refuse_writes(72, 1), ERROR_GEN_FAILURE},
        {"front-end serial word refused", refuse_writes(72, 3), ERROR_GEN_FAILURE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_edit = c.edit;
        g_writes_seen = 0;
        EXPECT_FALSE(iface->SetPower(TRUE));
        EXPECT_EQ(GetLastError(), c.error);
        g_edit = info_edit();
        EXPECT_EQ(rx->power_level(), 0);
        EXPECT_EQ(receiver->powered, 0);
        EXPECT_FALSE(usb->configured);
        EXPECT_EQ(usb->demux.table_size(), 0u);
        EXPECT_EQ(usb->low_rate_reader->consumers(), 0u);
        EXPECT_FALSE(usb->low_rate_reader->running());
        // The receiver powers up and down as if nothing had happened.
        ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
        EXPECT_EQ(usb->low_rate_reader->consumers(), 1u);
        EXPECT_TRUE(usb->configured);
        ASSERT_TRUE(iface->SetPower(FALSE));
        EXPECT_EQ(usb->low_rate_reader->consumers(), 0u);
        EXPECT_FALSE(usb->low_rate_reader->running());
        EXPECT_FALSE(usb->configured);
    }
}

// The USB class's own rules: the five endpoints it needs, the sizes of its FPGA and firmware
// pieces, the 5 s limit of a bulk write, and the requests it refuses before sending anything.
TEST_F(hw_driver_test, usb_pipe_lists_pieces_time_out_and_refusals)
{
    attach();
    struct {
        const char* name;
        int drop;
        bool extra;
        DWORD error;
    } lists[] = {
        {"the five endpoints", -1, false, 0},
        {"without 0x02, which is never used", 0x02, false, ERROR_IO_DEVICE},
        {"without 0x82", 0x82, false, ERROR_IO_DEVICE},
        {"without 0x03", 0x03, false, ERROR_IO_DEVICE},
        {"the five and 0x83", -1, true, 0},
    };
    for (auto& c : lists) {
        SCOPED_TRACE(c.name);
        g_edit.drop_endpoint = c.drop;
        g_edit.extra_endpoint = c.extra;
        iface = new path_interface();
        iface->path = device_path;
        const BOOL opened = iface->Open(reinterpret_cast<const char*>(-1));
        EXPECT_EQ(opened ? 0 : GetLastError(), c.error);
        iface->Release();
        iface = nullptr;
        g_edit = info_edit();
    }

    open_receiver();
    auto* usb = static_cast<vorlik_device_hw_drv_usb*>(receiver);
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    uint8_t buffer[256] = {};
    const uint32_t words[2] = {0xCD800010u, 0};
    const uint64_t control_bytes = rx->bytes_out(0x01);
    struct {
        const char* name;
        std::function<uint32_t()> call;
        uint32_t error;
    } refusals[] = {
        {"firmware target 2", [&] { return usb->upload_firmware(2, data.data(), 16); }, ERROR_INVALID_PARAMETER},
        {"firmware without data", [&] { return usb->upload_firmware(0, nullptr, 16); }, ERROR_INVALID_PARAMETER},
        {"firmware of no bytes", [&] { return usb->upload_firmware(0, data.data(), 0); }, ERROR_INVALID_PARAMETER},
        {"memory region 9 read", [&] { return usb->read_flash(9, 0, buffer, 256); }, ERROR_INVALID_PARAMETER},
        {"memory region 9 written", [&] { return usb->write_flash(9, 0, buffer, 256); }, ERROR_INVALID_PARAMETER},
        {"control words while off", [&] { return usb->write_control_words(words, 2); }, ERROR_NOT_READY},
        {"noise blanker while off: nothing to send", [&] { return usb->apply_noise_blanker(); }, 0},
    };
    for (auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const int requests = g_counted_requests;
        EXPECT_EQ(c.call(), c.error);
        EXPECT_EQ(g_counted_requests, requests) << "nothing reaches the receiver";
    }
    EXPECT_EQ(rx->bytes_out(0x01), control_bytes);

    // Firmware goes out in pieces of 8192 bytes between a begin and an end.
    struct {
        uint16_t target;
        uint32_t length;
        std::vector<std::pair<uint16_t, uint32_t>> requests;  // index, data bytes
    } uploads[] = {
        {0, 20000, {{1, 0}, {0, 8192}, {0, 8192}, {0, 3616}, {2, 0}}},
        {1, 8192, {{1, 0}, {0, 8192}, {2, 0}}},
        {1, 1, {{1, 0}, {0, 1}, {2, 0}}},
    };
    for (auto& u : uploads) {
        SCOPED_TRACE(u.length);
        rx->clear_log();
        ASSERT_EQ(usb->upload_firmware(u.target, data.data(), u.length), 0u);
        std::vector<std::pair<uint16_t, uint32_t>> seen;
        for (const simusb::VendorRecord& r : rx->vendor_log())
            if (r.request == VORLIK_REQ_UPLOAD_FIRMWARE) {
                EXPECT_EQ(r.value, u.target);
                seen.emplace_back(r.index, r.length);
            }
        EXPECT_EQ(seen, u.requests);
    }

    // The FPGA image: a first piece of 512 bytes, then pieces of 102400.
    auto fpga_pieces = [&] {
        std::lock_guard<std::mutex> hold(g_log_lock);
        std::vector<DWORD> pieces;
        for (const auto& w : g_writes)
            if (w.first == usb->pipe_fpga)
                pieces.push_back(w.second);
        g_writes.clear();
        return pieces;
    };
    auto expected_pieces = [](uint32_t length) {
        std::vector<DWORD> pieces = {std::min<DWORD>(length, 512)};
        for (uint32_t done = pieces[0]; done < length; done += pieces.back())
            pieces.push_back(std::min<DWORD>(length - done, 102400));
        return pieces;
    };
    g_edit.log_writes = true;
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    EXPECT_EQ(fpga_pieces(), expected_pieces(simfpga::kImageSize)) << "the image of the power-up";
    std::vector<uint8_t> odd_image(205313, 0x55);
    usb->fpga_retry_ms = 1;
    EXPECT_NE(usb->load_fpga(odd_image.data(), uint32_t(odd_image.size())), 0u) << "the receiver refuses it";
    EXPECT_EQ(fpga_pieces(), (std::vector<DWORD>{512, 102400, 102400, 1}));
    g_edit.log_writes = false;
    ASSERT_TRUE(iface->SetPower(FALSE));
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();

    // A bulk write that the receiver never takes ends after 5 s with its pipe aborted, untried.
    rx->hold_pipe(0x01, true);
    const uint32_t aborts = rx->aborts(0x01);
    const DWORD start = GetTickCount();
    EXPECT_EQ(usb->write_control_words(words, 2), uint32_t(ERROR_TIMEOUT));
    const DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 9000u);
    EXPECT_EQ(rx->aborts(0x01), aborts + 1);
    rx->hold_pipe(0x01, false);
    ASSERT_TRUE(iface->SetPower(FALSE));
}

// Every service code that does work, to success through Command on a USB receiver, each with
// the effect it should have.
TEST_F(hw_driver_test, service_commands_run_to_success)
{
    attach();
    open_receiver();
    void* made = nullptr;
    ASSERT_TRUE(create_instance(VORLIK_ID_DEVICE_EX, &made));
    auto* service = static_cast<IVORLIKDeviceEx*>(made);
    ASSERT_TRUE(service->Command(0, static_cast<IVORLIKDevice*>(iface), 0));

    // Off: the reference correction, then the calibration read again from the EEPROM.
    uint32_t correction = 999999000;
    ASSERT_TRUE(service->Command(277, &correction, 4)) << GetLastError();
    EXPECT_DOUBLE_EQ(receiver->reference_correction, 999999000 * 1e-9);
    ASSERT_TRUE(service->Command(278, nullptr, 0)) << GetLastError();
    EXPECT_DOUBLE_EQ(receiver->reference_correction, 1000000250 * 1e-9) << "the EEPROM's value again";

    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    rx->clear_log();
    ASSERT_TRUE(service->Command(256, nullptr, 0)) << GetLastError();
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_RESET).size(), 1u);

    uint32_t writes = rx->front_end().writes;
    uint8_t pair[2] = {0x12, 0x34};
    ASSERT_TRUE(service->Command(258, pair, 2)) << GetLastError();
    EXPECT_GT(rx->front_end().writes, writes + 2) << "the bytes are clocked out through the control state";
    writes = rx->front_end().writes;
    uint32_t value24 = 0x00ABCDEF;
    ASSERT_TRUE(service->Command(259, &value24, 4)) << GetLastError();
    simusb::FrontEnd front = rx->front_end();
    EXPECT_EQ(front.writes, writes + 2);
    EXPECT_EQ(front.state[4], 0xEF);
    EXPECT_EQ(front.state[5], 0xCD);
    EXPECT_EQ(front.state[6], 0xAB);
    EXPECT_EQ(front.bad_sequences, 0u);

    uint32_t test_value = 3, read_back = 0;
    ASSERT_TRUE(service->Command(260, &test_value, 4)) << GetLastError();
    ASSERT_TRUE(service->Command(261, &read_back, 4)) << GetLastError();
    EXPECT_EQ(read_back, 3u);

    // The AFC of a running DDC: a carrier 2 kHz above channel 17 gives an offset of -2 kHz.
    rx->set_signal_frequency(uint64_t(sonobuoy_channel_table[16]) + 2000);
    UINT32 ddc = 0;
    ASSERT_TRUE(iface->CreateDDC(&ddc));
    ASSERT_TRUE(iface->SetChannel(ddc, 17));
    ASSERT_TRUE(iface->StartDDC(ddc, 1024)) << GetLastError();
    ASSERT_TRUE(iface->StartAudio(ddc, 1024)) << GetLastError();
    struct {
        uint32_t index;
        int32_t afc;
    } record = {ddc, 0};
    EXPECT_TRUE(wait_until([&] {
        record.afc = 0;
        return service->Command(264, &record, sizeof record) && std::abs(record.afc + 2000) < 200;
    }, 20000)) << "AFC " << record.afc;
    ASSERT_TRUE(iface->StopDDC(ddc));
    ASSERT_TRUE(iface->SetPower(FALSE));
    delete service;
}

// The report's lines for each kind of receiver trouble, through the same seam as the receivers.
TEST_F(hw_driver_test, diagnostic_report_lines_for_each_failure)
{
    void* made = nullptr;
    ASSERT_TRUE(create_instance(VORLIK_ID_DIAG_REPORT, &made));
    auto* report = static_cast<IOLKDiagReport*>(made);
    auto text_of = [&] {
        char* text = report->CreateReport();
        std::string copy = text ? text : "";
        report->FreeReport(text);
        return copy;
    };
    // No receiver at all, and no interface list.
    const std::string none = text_of();
    EXPECT_NE(none.find("Driver interface:   v5\n"), std::string::npos);
    EXPECT_EQ(none.substr(none.find("\n\n", none.find("Driver interface:")) + 2),
              "No VORLIK receiver found.\n\nVORLIKAPI diagnostic report - end\n");
    g_edit.fail_interfaces = true;
    const std::string no_list = text_of();
    EXPECT_NE(no_list.find("\nSetupDiGetClassDevs failed [0x00000005].\nNo VORLIK receiver found.\n"), std::string::npos)
        << no_list;
    g_edit = info_edit();

    attach();
    info_edit mismatch, bus7, eeprom, power;
    mismatch.version = 4;
    bus7.bus = 7;
    eeprom.refuse_eeprom = true;
    power.refuse_power_level = 7;
    struct {
        const char* name;
        info_edit edit;
        std::vector<std::string> lines;
    } cases[] = {
        {"older driver", mismatch,
         {"    Bus type:           USB3\n", "    Driver interface:   v4\n    Mismatched driver detected!\n\n",
          "Total receivers found: 1\n"}},
        {"bus type 7", bus7, {"    Bus type:           Unknown[7]\n", "Total receivers found: 1\n"}},
        {"EEPROM refused", eeprom, {"    Driver interface:   v5\n    Failed to read EEPROM [31]\n\n"}},
        {"power-up refused", power,
         {"    Serial number:      25A11001\n", "    Open:               OK [",
          " ms]\n    Power ON:           Failed [0x0000001F]\n\nTotal receivers found: 1\n"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_edit = c.edit;
        const std::string text = text_of();
        g_edit = info_edit();
        EXPECT_NE(text.find("1. receiver\n    Device path:        " + device_path + "\n"), std::string::npos) << text;
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(rx->power_level(), 0);
}

TEST_F(hw_driver_test, an_aborted_image_transfer_is_not_retried)
{
    attach();
    open_receiver();
    auto* usb = static_cast<vorlik_device_hw_drv_usb*>(receiver);
    rx->hold_pipe(0x03, true);
    BOOL on = TRUE;
    DWORD error = 0;
    HANDLE client = CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            return static_cast<IVORLIKDevice*>(context)->SetPower(TRUE) ? 0 : GetLastError();
        },
        static_cast<IVORLIKDevice*>(iface), 0, nullptr);
    for (int i = 0; i < 6000 && rx->pending_in(0x03) == 0; ++i)
        Sleep(10);
    ASSERT_EQ(rx->pending_in(0x03), 1u) << "the first piece waits on the held pipe";
    uint8_t pipe = usb->pipe_fpga;
    ASSERT_EQ(receiver->ioctl(IOCTL_VORLIK_USB_ABORT_PIPE, &pipe, 1, nullptr, 0), 0u);
    WaitForSingleObject(client, INFINITE);
    GetExitCodeThread(client, &error);
    CloseHandle(client);
    on = error == 0;
    EXPECT_FALSE(on);
    // The driver completes an aborted transfer with STATUS_CANCELLED, which reaches the
    // library as ERROR_OPERATION_ABORTED: it ends the load, with no reset and no second try.
    EXPECT_EQ(error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(rx->resets(0x03), 1u) << "only the reset before the first piece";
    EXPECT_EQ(rx->pending_in(0x03), 0u);
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_FPGA_END).size(), 0u);
    rx->hold_pipe(0x03, false);
}

TEST_F(hw_driver_test, debug_image_beside_the_executable)
{
    attach();
    open_receiver();
    std::vector<uint8_t> packed = read_file(std::string(VORLIK_FPGA_DIR) + "/fpga_usb.bin");
    ASSERT_GT(packed.size(), 21u);
    uint8_t* image = nullptr;
    size_t size = 0;
    ASSERT_EQ(fpga_image::unpack(packed.data() + 8, packed.size() - 8, &image, &size), 0u);
    std::vector<uint8_t> raw(image, image + size);
    fpga_image::release(image);
    std::vector<uint8_t> broken = raw;
    broken[100] ^= 0xFF;

    struct {
        const char* name;
        std::vector<uint8_t> file;
        int answer;
        bool asked;
        DWORD error;
        uint32_t refused;  // images the receiver refused
    } cases[] = {
        {"packed file accepted", packed, IDYES, true, 0, 0},
        {"raw image accepted", raw, IDYES, true, 0, 0},
        {"damaged raw image reaches the receiver, which refuses every attempt to end the load", broken, IDYES, true,
         ERROR_GEN_FAILURE, 6},
        {"declined: the resource is used", std::vector<uint8_t>(20, 0), IDNO, true, 0, 0},
        {"20-byte file accepted", std::vector<uint8_t>(20, 0), IDYES, true, ERROR_INVALID_DATA, 0},
        {"above 16,000,000 bytes: ignored without a question", std::vector<uint8_t>(16000001, 0), IDYES, false, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(debug_file(), c.file);
        hwsim::clear_message_boxes();
        hwsim::set_message_box_answer(c.answer);
        uint32_t refused = rx->fpga_loads_refused();
        BOOL on = iface->SetPower(TRUE);
        DWORD error = GetLastError();
        EXPECT_EQ(on != FALSE, c.error == 0);
        EXPECT_EQ(on ? 0 : error, c.error);
        EXPECT_EQ(rx->fpga_loads_refused() - refused, c.refused);
        auto boxes = hwsim::message_boxes();
        ASSERT_EQ(boxes.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(boxes[0].text, L"Do you want to use fpga_debug.rbf?");
            EXPECT_EQ(boxes[0].caption, L"Confirm");
            EXPECT_EQ(boxes[0].flags, unsigned(MB_TOPMOST | MB_ICONQUESTION | MB_YESNO));
        }
        ASSERT_TRUE(iface->SetPower(FALSE));
    }
}

TEST_F(hw_driver_test, driver_state_word_and_a_stale_level)
{
    attach();
    open_receiver();
    BOOL connected = FALSE;
    EXPECT_TRUE(wait_until([&] { return iface->IsDeviceConnected(&connected) && connected; }, 10000))
        << "the monitor reports the started bit";
    ASSERT_TRUE(iface->SetPower(TRUE));
    // A word from before the power-up must not switch the receiver off: the driver says 7.
    InterlockedExchange(&receiver->driver_state, LONG(VORLIK_STATE_STARTED | VORLIK_STATE_D0));
    receiver->sync_power_state();
    EXPECT_EQ(receiver->powered, 1);
    // The driver switched off by itself: the next call finds level 0 and follows.
    uint8_t level = 0;
    ASSERT_EQ(receiver->ioctl(IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0), 0u);
    wait_until([&] { return !(uint32_t(receiver->driver_state) & VORLIK_STATE_POWER_LEVEL); }, 10000);
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(receiver->powered, 0);
    EXPECT_EQ(state.Temperature[1], 41) << "status words from the receiver";
    EXPECT_EQ(state.Flags, 0u);
    // Unplugged: the started bit clears and the receiver reads as not connected.
    hwsim::unplug(rx);
    wait_until([&] {
        iface->IsDeviceConnected(&connected);
        return !connected;
    }, 10000);
    EXPECT_FALSE(connected);
}

}  // namespace

// The driver's health monitor switches a hot receiver off; the library follows at its next call
// and the health fault stays readable: the switch-off does not pass through a non-zero level.
TEST_F(hw_driver_test, a_health_fault_stays_readable_after_the_library_follows_the_switch_off)
{
    attach();
    open_receiver();
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    // Hot, and read often from the monitor's next reading on.
    rx->set_health(80, 80, 80, 0);
    hwsim::set_health_period(10);
    const bool tripped = wait_until([&] {
        return (uint32_t(receiver->driver_state) & (VORLIK_STATE_HEALTH_FAULT | VORLIK_STATE_POWER_LEVEL)) ==
               VORLIK_STATE_HEALTH_FAULT;
    }, 10000);
    hwsim::set_health_period(2000);
    ASSERT_TRUE(tripped) << std::hex << uint32_t(receiver->driver_state);
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(receiver->powered, 0) << "the library followed the driver";
    EXPECT_EQ(state.Flags, 1u) << "the health fault is reported";
    EXPECT_EQ(state.Temperature[0], 80);
    BOOL on = TRUE;
    ASSERT_TRUE(iface->GetPower(&on));
    EXPECT_FALSE(on);
    // Still there at the next reads; the next power-on clears it.
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(state.Flags, 1u);
    rx->set_health(41, 38, 36, 0);
    ASSERT_TRUE(iface->SetPower(TRUE));
    EXPECT_TRUE(wait_until([&] { return !(uint32_t(receiver->driver_state) & VORLIK_STATE_HEALTH_FAULT); }, 10000));
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(state.Flags, 0u);
    ASSERT_TRUE(iface->SetPower(FALSE));
}
