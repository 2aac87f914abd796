// Simulated USB receiver: see sim_usb_receiver.h.
#include "sim_usb_receiver.h"

#include "sim_fpga_image.h"
#include "simcontrol.h"
#include "vorlik_ioctl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace simusb {

namespace {

// Stores x little-endian, low byte first: Put16(image, 1, 0x0203) leaves image[1] = 0x03 and
// image[2] = 0x02. The caller must size the vector beforehand, since indexing does not grow it.
void Put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

// Little-endian like Put16: the flags value 0x00000011 becomes the bytes 11 00 00 00 starting at
// `at`.
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// Uses the caller's direct buffer pointer when there is one and maps the MDL into system space
// only when there is not. The result is null when neither is given, and every caller checks for
// that before copying.
PUCHAR BufferOf(PVOID buffer, PMDL mdl)
{
    if (buffer) return static_cast<PUCHAR>(buffer);
    return mdl ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) : nullptr;
}

// Writes the USBD status into the URB header and passes the NTSTATUS through, so a handler can
// reject a request with a single return expression.
NTSTATUS Fail(PURB urb, USBD_STATUS usbd, NTSTATUS status)
{
    urb->UrbHeader.Status = usbd;
    return status;
}

// Upper bound for every memory region; VORLIK_REQ_READ_MEMORY and VORLIK_REQ_WRITE_MEMORY reject
// any offset + length past it.
constexpr uint32_t kRegionSize = VORLIK_MEMORY_LIMIT;
constexpr uint32_t kNoiseLength = 4194301;  // entries of the stream noise table: half a second
// Status Submit and Bulk give when a pipe handle is not one of pipes_ or the device is not
// configured.
constexpr USBD_STATUS kInvalidPipe = static_cast<USBD_STATUS>(0x80000300L);

}  // namespace


// Bytes waiting on an IN endpoint, kept as the chunks they were produced in.
class ByteQueue {
public:
    // Byte count still unread: the sum of the chunk sizes minus what take() has already consumed
    // of the front chunk.
    size_t size() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }
    // Empty pushes are ignored, so every queued chunk holds at least one byte.
    void push(const uint8_t *data, size_t length)
    {
        if (length == 0) return;
        chunks_.emplace_back(data, data + length);
        bytes_ += length;
    }
    // Copies up to `length` bytes across chunk boundaries and returns how many it copied, fewer
    // when the queue runs dry. For example, with chunks of 12 and 8 bytes, take(out, 16) copies
    // all 12, pops that chunk, copies 4 of the next, and leaves offset_ = 4 and size() = 4.
    size_t take(uint8_t *out, size_t length)
    {
        size_t done = 0;
        while (done < length && !chunks_.empty()) {
            std::vector<uint8_t> &front = chunks_.front();
            size_t n = std::min(length - done, front.size() - offset_);
            memcpy(out + done, front.data() + offset_, n);
            done += n;
            offset_ += n;
            if (offset_ == front.size()) {
                chunks_.pop_front();
                offset_ = 0;
            }
        }
        bytes_ -= done;
        return done;
    }
    // offset_ is reset along with the chunks, so the next chunk pushed is read from its start.
    void clear()
    {
        chunks_.clear();
        offset_ = bytes_ = 0;
    }

private:
    std::deque<std::vector<uint8_t>> chunks_;
    // offset_ is the read position within chunks_.front(); bytes_ is kept equal to the unread
    // total so size() costs nothing.
    size_t offset_ = 0, bytes_ = 0;
};

// One first-stage DDC stream as the receiver produces it: a carrier table for the tuned centre
// and a packet counter paced by the host clock.
struct DdcStream {
    bool enabled = false;
    uint8_t tag = 0;
    // Set by StartDdc from bit 15 of the control word; packets of the stream go to this IN
    // endpoint.
    uint8_t endpoint = 0x81;
    // Derived in StartDdc from the packet size code. Zero means the stream never produces, because
    // Produce requires it to be positive.
    uint32_t samples_per_packet = 0;
    // Sample number of the next packet. It is written into the packet's first four bytes and also
    // advances over samples lost to a full FIFO, so a reader sees the gap.
    uint32_t counter = 0;
    // Written through register 0x101 + 8 x index; BuildCarrier turns it into the DDC centre.
    uint32_t tuning_word = 0;
    // Time base for the samples due. StartDdc sets it, and Receiver::hold_streams moves it forward
    // by the time held.
    std::chrono::steady_clock::time_point start;
    uint64_t produced = 0;                  // samples accounted for since start
    std::vector<int16_t> carrier;           // one period of the carrier, I/Q pairs
    uint32_t noise_at = 0;                  // next entry of the receiver's noise table
    uint32_t overflow = 0;                  // packets still to lose to an overflow
    uint64_t full_skipped = 0;              // samples lost to a full FIFO since the last packet sent
    uint64_t full_lost = 0;                 // such samples with a packet of the stream behind them
};

struct ReceiverImpl {
    struct Pipe {
        uint8_t address;
        // Set by stall_pipe and cleared by any reset or clear-stall URB; while it is set, every
        // bulk transfer on the pipe fails with a stall.
        bool stalled = false;
        // While set, OUT transfers are not consumed but wait in `pending` like IN transfers, until
        // they are aborted or cancelled.
        bool held = false;
        uint32_t aborts = 0, resets = 0;
        uint64_t bytes_out = 0;
        ByteQueue data;             // IN: bytes waiting to be read
        std::deque<PIRP> pending;   // IN: transfers waiting for data
    };

    explicit ReceiverImpl(const ReceiverConfig &config);
    ~ReceiverImpl();

    std::vector<VendorRecord> vendor_log();
    std::vector<uint16_t> requests_values(uint8_t request);
    void clear_log();
    uint8_t power_level();
    bool configured();
    bool fpga_configured();
    uint32_t fpga_loads_refused();
    FrontEnd front_end();
    uint32_t register_value(uint32_t reg);
    uint32_t register_writes(uint32_t reg);
    std::vector<uint8_t> memory(uint16_t region, uint32_t offset, uint32_t length);
    void set_memory(uint16_t region, uint32_t offset, const std::vector<uint8_t> &bytes);
    uint32_t pending_in(uint8_t endpoint);
    uint32_t aborts(uint8_t endpoint);
    uint32_t resets(uint8_t endpoint);
    uint64_t bytes_out(uint8_t endpoint);
    void queue_in(uint8_t endpoint, const void *data, size_t length);
    void set_health(int16_t w0, int16_t w1, int16_t w2, int16_t w3);
    void fail_request(uint8_t request, bool fail);
    void hold_request(uint8_t request, bool hold);
    void short_request(uint8_t request, uint32_t bytes);
    void stall_pipe(uint8_t endpoint);
    void hold_pipe(uint8_t endpoint, bool hold);

    static NTSTATUS Dispatch(SimDeviceNode *node, PIRP irp, void *context);
    static void CancelPending(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Submit(PIRP irp, PURB urb);
    NTSTATUS Vendor(PIRP irp, PURB urb);
    NTSTATUS Bulk(PIRP irp, PURB urb);
    NTSTATUS Descriptor(PURB urb);
    NTSTATUS SelectConfiguration(PURB urb);
    Pipe *PipeOf(USBD_PIPE_HANDLE handle);
    void ControlWords(const uint8_t *bytes, size_t length);
    void WriteRegister(uint32_t reg, uint32_t value);
    void FrontEndWord(uint32_t word);
    void FillPending(Pipe &pipe, std::vector<PIRP> &done);
    void CompleteAll(std::vector<PIRP> &done);
    void ClearStreamFifos();
    std::vector<uint8_t> &Region(uint16_t region, size_t end);

    ReceiverConfig config_;
    SimDeviceNode *node_;
    std::mutex lock_;
    std::vector<VendorRecord> log_;
    // Keyed by vendor request code. Vendor reads both maps with operator[], which inserts false
    // for a code not seen before, so an unset code neither fails nor holds.
    std::map<uint8_t, bool> failing_, holding_;
    // Caps the answer of an IN vendor request at this many bytes before it is clipped to the
    // caller's buffer.
    std::map<uint8_t, uint32_t> short_;
    // Vendor requests parked by hold_request, marked pending with CancelPending as their cancel
    // routine; CancelPending removes them from here.
    std::vector<PIRP> held_;
    // In the order of kEndpoints. The pipe handles given out by SelectConfiguration are the
    // addresses of these elements, and PipeOf matches handles by address.
    std::array<Pipe, 5> pipes_;
    bool configured_ = false;
    uint8_t power_level_ = 0;
    // fpga_loading_ is true from VORLIK_REQ_FPGA_BEGIN until a VORLIK_REQ_FPGA_END that is
    // accepted; in between, bulk data on endpoint 0x03 collects in fpga_image_.
    bool fpga_loading_ = false, fpga_configured_ = false;
    // Counts VORLIK_REQ_FPGA_END requests whose gathered image simfpga::Accepts rejected.
    uint32_t fpga_refused_ = 0;
    std::vector<uint8_t> fpga_image_;
    // The four 16-bit words VORLIK_REQ_GET_STATUS answers with; set_health replaces them.
    std::array<int16_t, 4> health_{{41, 38, 36, 0}};
    // Memory regions by number. Region 2 starts out as the EEPROM image, and other regions appear
    // on first access, filled with 0xFF.
    std::map<uint16_t, std::vector<uint8_t>> memory_;
    // registers_ keeps the last value written to each register; register_writes_ counts the
    // writes. Reads of register 4 are answered apart from this map.
    std::map<uint32_t, uint32_t> registers_, register_writes_;
    std::vector<uint32_t> words_;        // current front-end word sequence
    FrontEnd front_end_;
    std::vector<uint8_t> partial_word_;  // control-word bytes split across transfers
    int64_t write_register_ = -1;        // register of a write whose value is still to come
    bool handshake_ = false;             // register 4 was written with 1 after the FPGA load

    // Paced streams.
    std::array<DdcStream, 6> ddc_;
    bool snapshots_ = false;
    uint8_t snapshot_tag_ = 0;
    // A snapshot_limit_ of zero means no limit. snapshots_sent_ is reset by StartSnapshots, but
    // snapshot_limit_ is kept across starts.
    uint32_t snapshot_samples_ = 0, snapshot_interval_ms_ = 0, snapshots_sent_ = 0, snapshot_limit_ = 0;
    std::chrono::steady_clock::time_point snapshot_start_;
    // A value of zero for drop_every_ or corrupt_every_ turns that fault off. packets_ counts
    // every EmitPacket call, dropped packets included.
    uint32_t drop_every_ = 0, corrupt_every_ = 0, packets_ = 0;
    bool drop_next_ = false;
    std::vector<int16_t> noise_;         // I/Q noise pairs added to every DDC stream
    // Zero means an IN transfer takes as much as its buffer holds; otherwise FillPending caps each
    // transfer at this many bytes.
    uint32_t max_transfer_ = 0;
    StreamOrder order_ = StreamOrder::runs;
    // Pauses the DDC streams only: has_due checks it, while the snapshot path in Produce does not.
    bool streams_held_ = false;
    std::chrono::steady_clock::time_point held_at_;
    uint64_t signal_hz_ = 162625000;
    // Runs ProducerLoop from the end of the constructor until the destructor joins it.
    std::thread producer_;
    // Notified when a DDC stream or snapshots start, when held streams are released, and at quit,
    // so ProducerLoop leaves its idle wait.
    std::condition_variable wake_;
    bool quit_ = false;

    void Produce(std::vector<PIRP> &done);
    bool ProduceDdcPacket(uint32_t index, uint64_t due, std::vector<uint8_t> &payload);
    void ProducerLoop();
    bool EmitPacket(uint8_t endpoint, uint8_t stream, uint8_t tag, const uint8_t *payload, size_t length);
    void StartDdc(uint32_t index, uint32_t value);
    void BuildCarrier(DdcStream &stream);
    void StartSnapshots(uint32_t value);
    std::vector<uint32_t> stream_counters();
};

// Layout: 64 KiB of 0xFF, then a 256-byte zeroed header holding version, hardware version, an
// 8-byte serial at 5, flags at 13 and the reference correction at 17. The calibration tables
// follow from 256, each a u32 count and then 6-byte entries. Here the first count sits at 256 with
// entries to 277, and the second count at 278 with entries to 293.
std::vector<uint8_t> BuildEepromImage(const std::string &serial)
{
    std::vector<uint8_t> image(65536, 0xFF);
    std::fill(image.begin(), image.begin() + 256, 0);
    image[0] = 1;                // record version
    Put16(image, 1, 0x0203);     // hardware version
    // Serials shorter than eight characters are padded with spaces, and longer ones are cut to
    // their first eight.
    for (size_t i = 0; i < 8; ++i) image[5 + i] = i < serial.size() ? uint8_t(serial[i]) : ' ';
    Put32(image, 13, 0x00000011);   // flags
    Put32(image, 17, 1000000250);   // reference correction 1.00000025
    // Calibration: preamplifier off, then on; {u32 Hz, i16 0.01 dB}, frequencies ascending.
    struct Entry {
        uint32_t hz;
        int16_t level;
    };
    const Entry off[] = {{136000000, 120}, {150000000, 200}, {173500000, -50}};
    const Entry on[] = {{136000000, -300}, {174000000, -500}};
    size_t at = 256;
    for (auto table : {std::vector<Entry>(std::begin(off), std::end(off)), std::vector<Entry>(std::begin(on), std::end(on))}) {
        Put32(image, at, uint32_t(table.size()));
        at += 4;
        for (const Entry &e : table) {
            Put32(image, at, e.hz);
            // A negative level is stored as two's complement through the uint16_t cast: -50
            // becomes 0xFFCE.
            Put16(image, at + 4, uint16_t(e.level));
            at += 6;
        }
    }
    return image;
}

ReceiverImpl::ReceiverImpl(const ReceiverConfig &config) : config_(config)
{
    // Builds a multi-string of two hardware IDs, each ended by the embedded L'\0' passed through
    // %lc; swprintf adds the final terminator, so the list ends in two nulls.
    wchar_t ids[96];
    swprintf(ids, 96, L"USB\\VID_%04X&PID_%04X&REV_0100%lcUSB\\VID_%04X&PID_%04X%lc", config.vendor_id,
             config.product_id, L'\0', config.vendor_id, config.product_id, L'\0');
    // Forces a terminator into the last of the 96 slots whatever swprintf wrote.
    ids[95] = 0;
    node_ = SimCreateNode(ids);
    // Internal device controls sent to the node reach Dispatch with this object as context.
    SimNodeSetHandler(node_, IRP_MJ_INTERNAL_DEVICE_CONTROL, Dispatch, this);
    for (size_t i = 0; i < pipes_.size(); ++i) pipes_[i].address = kEndpoints[i];
    // With blank_eeprom the region reads all ones, as an erased part would.
    std::vector<uint8_t> eeprom = config.blank_eeprom ? std::vector<uint8_t>(65536, 0xFF) : BuildEepromImage(config.serial);
    memory_[2] = eeprom;
    // Holds two entries per I/Q pair. Each value is bits 16 and up of a linear congruential step,
    // taken mod 128, so every entry lies in 0..127.
    noise_.resize(2 * size_t(kNoiseLength));
    uint32_t noise = 0x12345678u;
    for (int16_t &v : noise_) {
        noise = noise * 1664525u + 1013904223u;
        v = int16_t(int32_t(noise >> 16) % 128);
    }
    // Started last, so everything ProducerLoop reads is already built. It sleeps on wake_ until a
    // stream or snapshots are enabled.
    producer_ = std::thread([this] { ProducerLoop(); });
}

// quit_ is set under lock_, so ProducerLoop sees it either before it waits or when woken. The join
// comes before the handler is removed and the node deleted, so no production or completion runs
// after that.
ReceiverImpl::~ReceiverImpl()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    producer_.join();
    SimNodeSetHandler(node_, IRP_MJ_INTERNAL_DEVICE_CONTROL, nullptr, nullptr);
    SimDeleteNode(node_);
}

// ---- observation and knobs -------------------------------------------------------------------

std::vector<VendorRecord> ReceiverImpl::vendor_log()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<uint16_t> ReceiverImpl::requests_values(uint8_t request)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint16_t> values;
    for (const VendorRecord &r : log_)
        if (r.request == request) values.push_back(r.value);
    return values;
}

void ReceiverImpl::clear_log()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

uint8_t ReceiverImpl::power_level()
{
    std::lock_guard<std::mutex> guard(lock_);
    return power_level_;
}

bool ReceiverImpl::configured()
{
    std::lock_guard<std::mutex> guard(lock_);
    return configured_;
}

bool ReceiverImpl::fpga_configured()
{
    std::lock_guard<std::mutex> guard(lock_);
    return fpga_configured_;
}

uint32_t ReceiverImpl::fpga_loads_refused()
{
    std::lock_guard<std::mutex> guard(lock_);
    return fpga_refused_;
}

FrontEnd ReceiverImpl::front_end()
{
    std::lock_guard<std::mutex> guard(lock_);
    return front_end_;
}

uint32_t ReceiverImpl::register_value(uint32_t reg)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = registers_.find(reg);
    return it == registers_.end() ? 0 : it->second;
}

uint32_t ReceiverImpl::register_writes(uint32_t reg)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = register_writes_.find(reg);
    return it == register_writes_.end() ? 0 : it->second;
}

std::vector<uint8_t> &ReceiverImpl::Region(uint16_t region, size_t end)
{
    std::vector<uint8_t> &bytes = memory_[region];
    if (bytes.size() < end) bytes.resize(end, 0xFF);  // erased flash reads as ones
    return bytes;
}

std::vector<uint8_t> ReceiverImpl::memory(uint16_t region, uint32_t offset, uint32_t length)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> &bytes = Region(region, size_t(offset) + length);
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

void ReceiverImpl::set_memory(uint16_t region, uint32_t offset, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> &bytes = Region(region, offset + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
}

static size_t IndexOf(uint8_t endpoint)
{
    for (size_t i = 0; i < 5; ++i)
        if (kEndpoints[i] == endpoint) return i;
    return 5;
}

uint32_t ReceiverImpl::pending_in(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    return uint32_t(pipes_[IndexOf(endpoint)].pending.size());
}

uint32_t ReceiverImpl::aborts(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    return pipes_[IndexOf(endpoint)].aborts;
}

uint32_t ReceiverImpl::resets(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    return pipes_[IndexOf(endpoint)].resets;
}

uint64_t ReceiverImpl::bytes_out(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    return pipes_[IndexOf(endpoint)].bytes_out;
}

void ReceiverImpl::queue_in(uint8_t endpoint, const void *data, size_t length)
{
    std::vector<PIRP> done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Pipe &pipe = pipes_[IndexOf(endpoint)];
        const auto *bytes = static_cast<const uint8_t *>(data);
        pipe.data.push(bytes, length);
        FillPending(pipe, done);
    }
    CompleteAll(done);
}

void ReceiverImpl::set_health(int16_t w0, int16_t w1, int16_t w2, int16_t w3)
{
    std::lock_guard<std::mutex> guard(lock_);
    health_ = {{w0, w1, w2, w3}};
}

void ReceiverImpl::fail_request(uint8_t request, bool fail)
{
    std::lock_guard<std::mutex> guard(lock_);
    failing_[request] = fail;
}

void ReceiverImpl::hold_request(uint8_t request, bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    holding_[request] = hold;
}

void ReceiverImpl::short_request(uint8_t request, uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    short_[request] = bytes;
}

void ReceiverImpl::stall_pipe(uint8_t endpoint)
{
    std::lock_guard<std::mutex> guard(lock_);
    pipes_[IndexOf(endpoint)].stalled = true;
}

void ReceiverImpl::hold_pipe(uint8_t endpoint, bool hold)
{
    std::lock_guard<std::mutex> guard(lock_);
    pipes_[IndexOf(endpoint)].held = hold;
}

// ---- the bus driver's request handling ----------------------------------------------------------

NTSTATUS ReceiverImpl::Dispatch(SimDeviceNode *, PIRP irp, void *context)
{
    // Port resets succeed without touching any state; any other control code is refused.
    auto *self = static_cast<ReceiverImpl *>(context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        status = self->Submit(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
        break;
    case IOCTL_INTERNAL_USB_RESET_PORT:
        status = STATUS_SUCCESS;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // A pending IRP now belongs to a pipe's pending queue or held_, and FillPending, an abort or
    // CancelPending completes it later; completing it here would complete it twice.
    if (status == STATUS_PENDING) return status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ReceiverImpl::Submit(PIRP irp, PURB urb)
{
    // Preset to success, so each handler writes the URB status only when it fails.
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return Descriptor(urb);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(urb);
    case URB_FUNCTION_VENDOR_DEVICE: return Vendor(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return Bulk(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        std::vector<PIRP> aborted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            Pipe *pipe = PipeOf(urb->UrbPipeRequest.PipeHandle);
            if (!pipe) return Fail(urb, kInvalidPipe, STATUS_INVALID_PARAMETER);
            // An abort completes every waiting transfer on the pipe as cancelled. A reset or
            // clear-stall only clears the stall, leaving queued data and waiting transfers as they
            // are.
            if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
                pipe->aborts++;
                while (!pipe->pending.empty()) {
                    PIRP pending = pipe->pending.front();
                    pipe->pending.pop_front();
                    // A null result means CancelPending already owns the IRP and completes it;
                    // completing it here as well would complete it twice.
                    if (IoSetCancelRoutine(pending, nullptr) == nullptr) continue;  // its cancel routine completes it
                    aborted.push_back(pending);
                }
            } else {
                pipe->resets++;
                pipe->stalled = false;
            }
        }
        // Completion runs after lock_ is released, because IoCompleteRequest can call the client's
        // completion routine, which may submit a new URB and take lock_ again on this
        // non-recursive mutex.
        for (PIRP pending : aborted) {
            auto *transfer = static_cast<PURB>(IoGetCurrentIrpStackLocation(pending)->Parameters.Others.Argument1);
            transfer->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
            transfer->UrbHeader.Status = USBD_STATUS_CANCELED;
            pending->IoStatus.Status = STATUS_CANCELLED;
        }
        CompleteAll(aborted);
        return STATUS_SUCCESS;
    }
    default:
        // URB functions other than those above are not supported and are answered with a
        // not-supported status.
        return Fail(urb, static_cast<USBD_STATUS>(0x80000200L), STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS ReceiverImpl::Descriptor(PURB urb)
{
    auto &request = urb->UrbControlDescriptorRequest;
    std::vector<uint8_t> bytes;
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        USB_DEVICE_DESCRIPTOR d{};
        d.bLength = sizeof d;
        d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
        d.bcdUSB = config_.bcd_usb;
        // For USB 3 the field is an exponent (2^9 = 512 bytes); earlier versions give the size in
        // bytes, here 64.
        d.bMaxPacketSize0 = config_.bcd_usb >= 0x0300 ? 9 : 64;
        d.idVendor = config_.vendor_id;
        // A nonzero descriptor_product_id lets the descriptor report a different product than the
        // hardware ID the node was created with.
        d.idProduct = config_.descriptor_product_id ? config_.descriptor_product_id : config_.product_id;
        d.bcdDevice = 0x0100;
        d.bNumConfigurations = 1;
        bytes.assign(reinterpret_cast<uint8_t *>(&d), reinterpret_cast<uint8_t *>(&d) + sizeof d);
    } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        USB_CONFIGURATION_DESCRIPTOR c{};
        USB_INTERFACE_DESCRIPTOR in{};
        c.bLength = sizeof c;
        c.bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        // Total of the configuration, interface and five endpoint descriptors, exactly the bytes
        // appended below.
        c.wTotalLength = sizeof c + sizeof in + 5 * sizeof(USB_ENDPOINT_DESCRIPTOR);
        c.bNumInterfaces = 1;
        c.bConfigurationValue = 1;
        c.bmAttributes = 0x80;
        in.bLength = sizeof in;
        in.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
        in.bNumEndpoints = 5;
        in.bInterfaceClass = 0xFF;
        auto append = [&bytes](const void *p, size_t n) {
            bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
        };
        append(&c, sizeof c);
        append(&in, sizeof in);
        for (uint8_t address : kEndpoints) {
            USB_ENDPOINT_DESCRIPTOR e{};
            e.bLength = sizeof e;
            e.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            e.bEndpointAddress = address;
            e.bmAttributes = USB_ENDPOINT_TYPE_BULK;
            e.wMaxPacketSize = config_.bcd_usb >= 0x0300 ? 1024 : 512;
            append(&e, sizeof e);
        }
    } else {
        return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    }
    PUCHAR out = BufferOf(request.TransferBuffer, request.TransferBufferMDL);
    // A short buffer receives the first bytes of the descriptor, and TransferBufferLength reports
    // how many were copied, so a client can read the 9-byte configuration header first to learn
    // wTotalLength.
    ULONG n = std::min<ULONG>(request.TransferBufferLength, ULONG(bytes.size()));
    // A zero-length request with no buffer succeeds and copies nothing.
    if (n && !out) return Fail(urb, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER);
    memcpy(out, bytes.data(), n);
    request.TransferBufferLength = n;
    return STATUS_SUCCESS;
}

NTSTATUS ReceiverImpl::SelectConfiguration(PURB urb)
{
    auto &select = urb->UrbSelectConfiguration;
    std::lock_guard<std::mutex> guard(lock_);
    // A null configuration descriptor deconfigures the device; from then on PipeOf rejects every
    // handle.
    if (!select.ConfigurationDescriptor) {
        configured_ = false;
        return STATUS_SUCCESS;
    }
    PUSBD_INTERFACE_INFORMATION info = &select.Interface;
    // Accepts only interface 0 with exactly five pipes and the interface size that matches five
    // pipes.
    if (info->InterfaceNumber != 0 || info->NumberOfPipes != 5 || info->Length != GET_USBD_INTERFACE_SIZE(5))
        return Fail(urb, static_cast<USBD_STATUS>(0x80000500L), STATUS_INVALID_PARAMETER);
    info->Class = 0xFF;
    info->InterfaceHandle = this;
    for (size_t i = 0; i < 5; ++i) {
        info->Pipes[i].EndpointAddress = kEndpoints[i];
        info->Pipes[i].MaximumPacketSize = config_.bcd_usb >= 0x0300 ? 1024 : 512;
        info->Pipes[i].Interval = 0;
        info->Pipes[i].PipeType = UsbdPipeTypeBulk;
        // The handle is the address of the Pipe, which PipeOf later compares against pipes_.
        info->Pipes[i].PipeHandle = &pipes_[i];
        info->Pipes[i].MaximumTransferSize = 0x400000;
    }
    select.ConfigurationHandle = &configured_;
    configured_ = true;
    return STATUS_SUCCESS;
}

ReceiverImpl::Pipe *ReceiverImpl::PipeOf(USBD_PIPE_HANDLE handle)
{
    // Handles are refused while the device is deconfigured, even handles a client kept from
    // before.
    if (!configured_) return nullptr;
    for (Pipe &pipe : pipes_)
        if (&pipe == handle) return &pipe;
    return nullptr;
}

void ReceiverImpl::CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock is released before lock_ is taken. The IRP may be in any pipe's pending
    // queue or in held_, so it is removed from all of them. Anyone who popped it earlier cleared
    // its cancel routine first and did not reach this routine.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // Set by Bulk and Vendor just before they park an IRP.
    auto *self = static_cast<ReceiverImpl *>(irp->Tail.Overlay.DriverContext[0]);
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        for (Pipe &pipe : self->pipes_) pipe.pending.erase(std::remove(pipe.pending.begin(), pipe.pending.end(), irp), pipe.pending.end());
        self->held_.erase(std::remove(self->held_.begin(), self->held_.end(), irp), self->held_.end());
    }
    auto *urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The FPGA holds the stream FIFOs: what a stream left unread goes with its configuration, so a
// new session never reads packets of the last one (whose counters and tags start over).
void ReceiverImpl::ClearStreamFifos()
{
    for (Pipe &pipe : pipes_)
        if (pipe.address & USB_ENDPOINT_DIRECTION_MASK) pipe.data.clear();
}

// Completes transfers the way the host controller does: at DISPATCH_LEVEL.
void ReceiverImpl::CompleteAll(std::vector<PIRP> &done)
{
    // Each completion runs at DISPATCH_LEVEL, so client completion routines see the same IRQL as
    // with a real host controller. `done` is emptied so the caller can reuse it.
    for (PIRP irp : done) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
    done.clear();
}

// Under lock_: hands waiting bytes to waiting IN transfers (short transfers allowed).
void ReceiverImpl::FillPending(Pipe &pipe, std::vector<PIRP> &done)
{
    // Runs until no transfer or no data is left. Each transfer takes what is queued, up to its
    // buffer length and max_transfer_. For example, with 30 bytes queued, two 16-byte transfers
    // and max_transfer_ = 8, each transfer gets 8 bytes and 14 stay queued.
    while (!pipe.pending.empty() && !pipe.data.empty()) {
        PIRP irp = pipe.pending.front();
        pipe.pending.pop_front();
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;  // being cancelled
        auto *urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        auto &t = urb->UrbBulkOrInterruptTransfer;
        PUCHAR out = BufferOf(t.TransferBuffer, t.TransferBufferMDL);
        ULONG n = std::min<ULONG>(t.TransferBufferLength, ULONG(pipe.data.size()));
        if (max_transfer_) n = std::min<ULONG>(n, max_transfer_);  // split packets across transfers
        n = ULONG(pipe.data.take(out, n));
        t.TransferBufferLength = n;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        done.push_back(irp);
    }
}

NTSTATUS ReceiverImpl::Bulk(PIRP irp, PURB urb)
{
    auto &t = urb->UrbBulkOrInterruptTransfer;
    std::vector<PIRP> done;
    std::unique_lock<std::mutex> guard(lock_);
    Pipe *pipe = PipeOf(t.PipeHandle);
    if (!pipe) return Fail(urb, kInvalidPipe, STATUS_INVALID_PARAMETER);
    bool in = (pipe->address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    // The transfer's direction flag must match the direction of the endpoint address.
    if (in != ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0))
        return Fail(urb, static_cast<USBD_STATUS>(0x80000300L), STATUS_INVALID_PARAMETER);
    if (pipe->stalled) {
        t.TransferBufferLength = 0;
        return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    }
    PUCHAR buffer = BufferOf(t.TransferBuffer, t.TransferBufferMDL);
    // Zero-length transfers and transfers without a buffer are rejected.
    if (!buffer || t.TransferBufferLength == 0) return Fail(urb, static_cast<USBD_STATUS>(0x80000300L), STATUS_INVALID_PARAMETER);
    // An OUT transfer on a pipe that is not held is consumed at once. It is counted, appended to
    // the FPGA image when it comes on endpoint 0x03 during a load, and parsed as control words
    // when it comes on endpoint 0x01.
    if (!in && !pipe->held) {
        pipe->bytes_out += t.TransferBufferLength;
        if (pipe->address == 0x03 && fpga_loading_) fpga_image_.insert(fpga_image_.end(), buffer, buffer + t.TransferBufferLength);
        if (pipe->address == 0x01) ControlWords(buffer, t.TransferBufferLength);
        // Register reads in the words just parsed push their replies onto 0x82, so waiting 0x82
        // transfers are served now instead of at the next production pass.
        Pipe &low = pipes_[IndexOf(0x82)];
        FillPending(low, done);  // register replies the words asked for
        guard.unlock();
        CompleteAll(done);
        return STATUS_SUCCESS;
    }
    // IN transfers, and OUT transfers on a held pipe, wait. CancelPending finds the object through
    // DriverContext[0].
    irp->Tail.Overlay.DriverContext[0] = this;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelPending);
    // If the IRP was cancelled before the cancel routine was set, and this code takes the routine
    // back, the IRP is completed here. STATUS_PENDING is still returned because the IRP was
    // already marked pending.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        guard.unlock();
        urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    pipe->pending.push_back(irp);
    // An IN transfer may be satisfied at once from bytes already queued.
    if (in) FillPending(*pipe, done);
    guard.unlock();
    CompleteAll(done);
    return STATUS_PENDING;
}

NTSTATUS ReceiverImpl::Vendor(PIRP irp, PURB urb)
{
    auto &v = urb->UrbControlVendorClassRequest;
    bool in = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    std::unique_lock<std::mutex> guard(lock_);
    // Logged before the hold and fail checks, so the log shows every request, including those held
    // or stalled.
    log_.push_back(VendorRecord{v.Request, v.Value, v.Index, v.TransferBufferLength, in});
    // A held request parks in held_ until it is cancelled; its URB gets no answer in the meantime.
    if (holding_[v.Request]) {
        irp->Tail.Overlay.DriverContext[0] = this;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPending);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            guard.unlock();
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_PENDING;
        }
        held_.push_back(irp);
        return STATUS_PENDING;
    }
    if (failing_[v.Request]) return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);

    PUCHAR data = BufferOf(v.TransferBuffer, v.TransferBufferMDL);
    ULONG length = v.TransferBufferLength;
    if (length && !data) return Fail(urb, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> answer;
    switch (v.Request) {
    case VORLIK_REQ_SET_LED:
        break;
    case VORLIK_REQ_SET_POWER:
        // Only power levels 0 to 7 are accepted; anything higher stalls.
        if (v.Value > 7) return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        power_level_ = uint8_t(v.Value);
        // Power level 0 also drops the FPGA configuration, the handshake, every DDC stream,
        // snapshots and the queued IN data.
        if (power_level_ == 0) {
            fpga_configured_ = handshake_ = false;  // the FPGA loses its configuration
            for (DdcStream &stream : ddc_) stream.enabled = false;
            snapshots_ = false;
            ClearStreamFifos();
        }
        break;
    case VORLIK_REQ_FPGA_BEGIN:
        fpga_loading_ = true;
        // A new load voids the old configuration and handshake right away, before any image data
        // arrives.
        fpga_configured_ = handshake_ = false;
        fpga_image_.clear();
        ClearStreamFifos();
        break;
    case VORLIK_REQ_FPGA_END:
        // Stalls unless a load is in progress and the power level is above 0. After a refused
        // image, loading stays in progress with the gathered bytes kept, until the next
        // VORLIK_REQ_FPGA_BEGIN clears them.
        if (!fpga_loading_ || power_level_ == 0) return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        if (!simfpga::Accepts(fpga_image_.data(), fpga_image_.size(), simfpga::kFamilyUsb)) {
            fpga_refused_++;
            return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        }
        fpga_loading_ = false;
        fpga_configured_ = true;
        fpga_image_.clear();
        // Releases the buffer of the image, which is no longer needed once it is accepted.
        fpga_image_.shrink_to_fit();
        break;
    case VORLIK_REQ_READ_MEMORY:
    case VORLIK_REQ_WRITE_MEMORY: {
        // Index counts in units of VORLIK_MEMORY_UNIT, and Value picks the region. The transfer
        // direction must match the request: IN for a read, OUT for a write.
        size_t offset = size_t(v.Index) * VORLIK_MEMORY_UNIT;
        if (v.Value >= VORLIK_MEMORY_REGIONS || offset + length > kRegionSize || in != (v.Request == VORLIK_REQ_READ_MEMORY))
            return Fail(urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
        // The region grows with 0xFF up to offset + length, so reading unwritten space gives
        // erased bytes.
        std::vector<uint8_t> &bytes = Region(v.Value, offset + length);
        if (in) answer.assign(bytes.begin() + offset, bytes.begin() + offset + length);
        else std::copy(data, data + length, bytes.begin() + offset);
        break;
    }
    case VORLIK_REQ_GET_STATUS:
        answer.resize(8);
        // Four little-endian 16-bit words, 8 bytes in all.
        for (int i = 0; i < 4; ++i) Put16(answer, 2 * i, uint16_t(health_[i]));
        break;
    case VORLIK_REQ_GET_FIRMWARE:
        answer.resize(6);
        // Three little-endian 16-bit firmware words, 6 bytes.
        for (int i = 0; i < 3; ++i) Put16(answer, 2 * i, config_.firmware[i]);
        break;
    default:
        break;  // commands the receiver takes without an answer
    }
    // The answer is cut first to the short_request limit and then to the caller's buffer. IN
    // requests without an answer, unknown codes among them, return 0 bytes. OUT requests leave
    // TransferBufferLength as the caller set it.
    if (in) {
        auto limit = short_.find(v.Request);
        if (limit != short_.end() && answer.size() > limit->second) answer.resize(limit->second);
        ULONG n = std::min<ULONG>(length, ULONG(answer.size()));
        if (n) memcpy(data, answer.data(), n);
        v.TransferBufferLength = n;
    }
    return STATUS_SUCCESS;
}

// ---- control words -------------------------------------------------------------------------------

void ReceiverImpl::ControlWords(const uint8_t *bytes, size_t length)
{
    // Bytes from earlier transfers are joined with the new ones, and only whole 4-byte words are
    // handled; the rest waits. For example, transfers of 6 and then 2 bytes give one word from the
    // first and the second word once the last 2 bytes arrive.
    partial_word_.insert(partial_word_.end(), bytes, bytes + length);
    size_t whole = partial_word_.size() / 4 * 4;
    for (size_t at = 0; at < whole; at += 4) {
        uint32_t word = simfpga::ReadU32(&partial_word_[at]);
        // The word after a write announcement is taken as the value, whatever bits it has, even if
        // they look like a command.
        if (write_register_ >= 0) {
            WriteRegister(uint32_t(write_register_), word);
            write_register_ = -1;
        } else if ((word & 0xFFF00000u) == 0xCD800000u) {
            write_register_ = word & 0xFFFF;
        } else if ((word & 0xFFF00000u) == 0xCD400000u) {
            uint32_t reg = word & 0xFFFF;
            uint32_t value = registers_[reg];
            // A read of register 4 reports 6 only after the FPGA is configured and 1 has been
            // written to register 4; otherwise it reports 0, whatever registers_ holds.
            if (reg == 4) value = (handshake_ && fpga_configured_) ? 0x6u : 0u;  // ready, extended configuration
            // A 12-byte reply in the same header layout EmitPacket uses (byte 0 is 8 payload bytes
            // / 8 = 1, then tag 0, stream 0, 0x5A), followed by the read command echoed and the
            // value, both in host byte order.
            uint8_t packet[12] = {1, 0, 0, 0x5A};
            uint32_t tag = 0xCD400000u | reg;
            memcpy(packet + 4, &tag, 4);
            memcpy(packet + 8, &value, 4);
            Pipe &low = pipes_[IndexOf(0x82)];
            // Pushed straight onto 0x82, so neither the packet faults nor the FIFO limit of
            // EmitPacket apply to register replies.
            low.data.push(packet, sizeof packet);
        }
        // other words are not commands of this receiver and are ignored
    }
    partial_word_.erase(partial_word_.begin(), partial_word_.begin() + whole);
}

void ReceiverImpl::WriteRegister(uint32_t reg, uint32_t value)
{
    registers_[reg] = value;
    register_writes_[reg]++;
    // Register 1 feeds the front-end word sequence, register 4 with value 1 completes the
    // handshake, and register 2 starts or stops snapshots.
    if (reg == 1) FrontEndWord(value);
    if (reg == 4 && value == 1) handshake_ = true;
    if (reg == 2) StartSnapshots(value);
    // Registers 0x100 to 0x12F are six blocks of eight, one per DDC: offset 0 is the control word
    // and offset 1 the tuning word. For example, 0x111 gives index 2, offset 1, so it sets the
    // tuning word of stream 2.
    if (reg >= 0x100 && reg < 0x100 + 8 * 6) {
        uint32_t index = (reg - 0x100) / 8;
        if ((reg - 0x100) % 8 == 0) StartDdc(index, value);
        if ((reg - 0x100) % 8 == 1) {
            ddc_[index].tuning_word = value;
            // The carrier is rebuilt only for an enabled stream; StartDdc builds it when the
            // stream is enabled.
            if (ddc_[index].enabled) BuildCarrier(ddc_[index]);
        }
    }
}

// Nine words per state: bytes 6..1 inverted with 0x100, byte 0 with 0x100, then 0x200, then 0.
void ReceiverImpl::FrontEndWord(uint32_t word)
{
    // Word 0 restarts the sequence and counts as a bad sequence when words were pending.
    if (word == 0) {
        if (!words_.empty()) front_end_.bad_sequences++;
        words_.clear();
        return;
    }
    if (word == 0x200) {
        // A good frame is exactly seven words, each with 0x01 in bits 8..15.
        bool framed = words_.size() == 7;
        for (uint32_t w : words_) framed = framed && (w & 0xFF00u) == 0x100u;
        if (framed) {
            // words_[0..5] become state[6..1] with their low byte inverted; for example 0x1F0
            // gives 0x0F. words_[6] becomes state[0] as it stands.
            for (int i = 0; i < 6; ++i) front_end_.state[6 - i] = uint8_t((words_[i] & 0xFF) ^ 0xFF);
            front_end_.state[0] = uint8_t(words_[6] & 0xFF);
            front_end_.writes++;
        } else {
            front_end_.bad_sequences++;
        }
        words_.clear();
        return;
    }
    // Any other nonzero word is queued, even one outside the pattern; the check at 0x200 catches
    // it.
    words_.push_back(word);
}

// ---- paced streams -------------------------------------------------------------------------------

namespace {
constexpr double kDdcRate = 200000000.0 / 24;  // 8333333.33 samples per second
constexpr uint32_t kCarrierPeriod = 25000;      // 3 ms: three periods of the 1 kHz tone
constexpr double kPi = 3.14159265358979323846;
constexpr size_t kEndpointLimit = 64u << 20;    // the receiver's FIFO per endpoint: 0.3 s of six streams, so a busy test machine does not lose data
}  // namespace

std::vector<uint32_t> ReceiverImpl::stream_counters()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> counters;
    for (const DdcStream &stream : ddc_) counters.push_back(stream.counter);
    return counters;
}

void ReceiverImpl::StartDdc(uint32_t index, uint32_t value)
{
    DdcStream &stream = ddc_[index];
    // Bit 0 enables the stream. Clearing it only stops the stream, leaving its counter and carrier
    // as they are.
    stream.enabled = (value & 1) != 0;
    if (!stream.enabled) return;
    stream.tag = uint8_t(value >> 24);
    // Bits 24..31 give the packet tag, and bit 15 chooses endpoint 0x81 (set) or 0x82 (clear).
    stream.endpoint = (value & 0x8000) ? 0x81 : 0x82;
    // Bits 16..23 give the payload in 8-byte units. A 4-byte counter comes first, then 4 bytes per
    // I/Q sample. For example, code 0x80 gives 1024 bytes and (1024 - 4) / 4 = 255 samples; code 0
    // gives 0 samples, and the stream then never produces.
    uint32_t payload = ((value >> 16) & 0xFF) * 8;
    stream.samples_per_packet = payload > 4 ? (payload - 4) / 4 : 0;
    stream.counter = 0;
    stream.produced = 0;
    stream.overflow = 0;
    stream.full_skipped = 0;  // a new session's reader never sees the gap of the last one
    // Samples fall due from now on. noise_at is not reset, so the noise continues across sessions.
    stream.start = std::chrono::steady_clock::now();
    BuildCarrier(stream);
    wake_.notify_all();
}

// The DDC's centre as the hardware sees it, from the tuning word the library wrote (the NCO
// mixes the alias 200 MHz - f); the carrier sits at its offset from that centre, frequency
// modulated by a 1 kHz tone with 22.5 kHz deviation, over a little noise. A wrong tuning word
// puts the carrier somewhere else, or outside the band.
void ReceiverImpl::BuildCarrier(DdcStream &stream)
{
    // The centre is 200 MHz minus the NCO frequency: a tuning word of 0x40000000 gives 200 - 50 =
    // 150 MHz. The default 162.625 MHz carrier then sits 12.625 MHz off, outside the band, so the
    // table stays zero and packets carry only noise.
    const double centre = 200000000.0 - double(stream.tuning_word) * 200000000.0 / 4294967296.0;
    double offset = double(signal_hz_) - centre;
    // Whole cycles per table period keep the table seamless (333.33 Hz steps).
    const double step = kDdcRate / kCarrierPeriod;
    // Rounding to whole 333.33 Hz steps makes the 25000-entry table wrap without a phase jump when
    // ProduceDdcPacket indexes it by counter % kCarrierPeriod.
    offset = std::round(offset / step) * step;
    // Only offsets under 3.2 MHz from the centre give a carrier; anything further gives an
    // all-zero table.
    const bool inside = std::fabs(offset) < 3200000.0;
    stream.carrier.assign(2 * size_t(kCarrierPeriod), 0);
    for (uint32_t n = 0; n < kCarrierPeriod; ++n) {
        const double t = n / kDdcRate;
        // Phase of offset + 22.5 kHz x sin(2 pi 1 kHz t): integral of the instantaneous frequency.
        const double phase = 2 * kPi * offset * t + (22500.0 / 1000.0) * (1 - std::cos(2 * kPi * 1000.0 * t));
        double i = 0, q = 0;
        if (inside) {
            // An amplitude of 6000 plus at most 127 of noise stays well inside int16_t.
            i = 6000.0 * std::cos(phase);
            q = 6000.0 * std::sin(phase);
        }
        stream.carrier[2 * n] = int16_t(i);
        stream.carrier[2 * n + 1] = int16_t(q);
    }
}

void ReceiverImpl::StartSnapshots(uint32_t value)
{
    // Bit 0 enables snapshots, and the tag comes from bits 24..31. A size code of 16 to 18 gives
    // 2^code samples (65536 to 262144), and any other code gives 131072. Bits 4..13 give the
    // interval in milliseconds, at least 1. For example, (17 << 16) | (100 << 4) | 1 gives 131072
    // samples every 100 ms.
    snapshots_ = (value & 1) != 0;
    if (!snapshots_) return;
    snapshot_tag_ = uint8_t(value >> 24);
    const uint32_t code = (value >> 16) & 0xFF;
    snapshot_samples_ = code >= 16 && code <= 18 ? 1u << code : 131072;
    snapshot_interval_ms_ = std::max<uint32_t>(1, (value >> 4) & 0x3FF);
    snapshot_start_ = std::chrono::steady_clock::now();
    snapshots_sent_ = 0;
    wake_.notify_all();
}

// One packet onto an endpoint, with the packet faults applied; an endpoint that nobody reads
// drops what no longer fits, as the receiver's FIFO does. True when the packet went on.
bool ReceiverImpl::EmitPacket(uint8_t endpoint, uint8_t stream, uint8_t tag, const uint8_t *payload, size_t length)
{
    // packets_ is counted before the drop checks, so with drop_every_ = 3 the 3rd, 6th and so on
    // are dropped, and corruption counts the same sequence.
    ++packets_;
    if (drop_every_ && packets_ % drop_every_ == 0) return false;
    if (drop_next_) {
        drop_next_ = false;
        return false;
    }
    Pipe &pipe = pipes_[IndexOf(endpoint)];
    // The limit includes the 4-byte header; a packet that does not fit is lost and not queued.
    if (pipe.data.size() + length + 4 > kEndpointLimit) return false;
    std::vector<uint8_t> packet(4 + length);
    // Header: payload length in 8-byte units, truncated; the tag; the stream number; and the 0x5A
    // marker.
    packet[0] = uint8_t(length / 8);
    packet[1] = tag;
    packet[2] = stream;
    packet[3] = 0x5A;
    memcpy(packet.data() + 4, payload, length);
    // Flips the byte at the middle of the whole packet, which is in the header for very short
    // packets.
    if (corrupt_every_ && packets_ % corrupt_every_ == 0) packet[packet.size() / 2] ^= 0xA5;
    pipe.data.push(packet.data(), packet.size());
    return true;
}

// Under lock_: the next packet of DDC stream `index`, whose samples up to `due` are due. False
// when the FIFO is full: what is due now is lost (not even made) and the counter jumps.
bool ReceiverImpl::ProduceDdcPacket(uint32_t index, uint64_t due, std::vector<uint8_t> &payload)
{
    DdcStream &stream = ddc_[index];
    Pipe &pipe = pipes_[IndexOf(stream.endpoint)];
    const uint32_t m = stream.samples_per_packet;
    payload.resize(4 + 4 * size_t(m));
    // A full FIFO skips whole packets' worth of the samples due. For example, with m = 255 and
    // 1000 samples due, 765 are skipped and the counter jumps by 765. The rest is less than a
    // packet, so has_due turns false and the caller's loop ends.
    if (pipe.data.size() + 4 + payload.size() > kEndpointLimit) {
        uint64_t skip = (due - stream.produced) / m * m;
        stream.produced += skip;
        stream.counter += uint32_t(skip);
        stream.full_skipped += skip;
        return false;
    }
    // While overflow packets remain, a packet's samples are counted but never built or sent, so
    // the reader sees a counter gap without the FIFO being full.
    if (stream.overflow > 0) {
        --stream.overflow;
    } else {
        memcpy(payload.data(), &stream.counter, 4);
        auto *samples = reinterpret_cast<int16_t *>(payload.data() + 4);
        // Noise from a table far longer than the carrier's: repeated with the carrier's 3 ms
        // period it would be a comb of lines 333 Hz apart, heard as tones in every channel.
        for (uint32_t k = 0; k < m; ++k) {
            // The carrier is indexed by the sample counter, so its phase stays continuous across
            // skipped or lost packets.
            const uint32_t at = uint32_t((stream.counter + k) % kCarrierPeriod);
            const uint32_t z = stream.noise_at;
            stream.noise_at = z + 1 == kNoiseLength ? 0 : z + 1;
            samples[2 * k] = int16_t(stream.carrier[2 * at] + noise_[2 * z]);
            samples[2 * k + 1] = int16_t(stream.carrier[2 * at + 1] + noise_[2 * z + 1]);
        }
        // Stream numbers 16 to 21 mark DDC packets. Only when a packet gets through do the skipped
        // samples count as lost, since only then is there a later packet that shows the gap. A
        // dropped packet's samples still count as produced.
        if (EmitPacket(stream.endpoint, uint8_t(16 + index), stream.tag, payload.data(), payload.size())) {
            stream.full_lost += stream.full_skipped;
            stream.full_skipped = 0;
        }
    }
    stream.produced += m;
    stream.counter += m;
    return true;
}

// Under lock_: everything due by now, then the waiting transfers take it.
void ReceiverImpl::Produce(std::vector<PIRP> &done)
{
    // Due samples are the seconds since start times the rate: after 3 ms that is 25000, which
    // gives 98 packets of 255 samples (24990 samples).
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint8_t> payload;
    uint64_t due[6] = {};
    for (uint32_t i = 0; i < ddc_.size(); ++i) {
        const DdcStream &stream = ddc_[i];
        if (stream.enabled && stream.samples_per_packet > 0)
            due[i] = uint64_t(std::chrono::duration<double>(now - stream.start).count() * kDdcRate);
    }
    auto has_due = [&](uint32_t i) {
        const DdcStream &stream = ddc_[i];
        // A packet is due only when its last sample is due, and never while streams are held.
        return !streams_held_ && stream.enabled && stream.samples_per_packet > 0 && stream.produced + stream.samples_per_packet <= due[i];
    };
    // In runs order each stream drains all its due packets before the next stream starts.
    if (order_ == StreamOrder::runs) {
        for (uint32_t i = 0; i < ddc_.size(); ++i)
            while (has_due(i) && ProduceDdcPacket(i, due[i], payload)) {
            }
    } else {
        // The packet whose last sample fell due first goes next; streams at equal rates take
        // turns.
        for (;;) {
            int next = -1;
            double next_at = 0;
            for (uint32_t i = 0; i < ddc_.size(); ++i) {
                if (!has_due(i)) continue;
                const DdcStream &stream = ddc_[i];
                // Due time of the next packet's last sample, relative to now; it is negative for
                // packets already late.
                const double at = std::chrono::duration<double>(stream.start - now).count() +
                                  double(stream.produced + stream.samples_per_packet) / kDdcRate;
                if (next < 0 || at < next_at) {
                    next = int(i);
                    next_at = at;
                }
            }
            if (next < 0) break;
            // The result can be ignored because a full FIFO advances `produced` until less than a
            // packet is due, which takes the stream out of has_due and lets the loop end.
            ProduceDdcPacket(uint32_t(next), due[next], payload);
        }
    }
    if (snapshots_) {
        const double elapsed_ms = std::chrono::duration<double, std::milli>(now - snapshot_start_).count();
        // Sends every snapshot whose interval has passed, catching up after a late pass, unless
        // the limit has been reached.
        while ((!snapshot_limit_ || snapshots_sent_ < snapshot_limit_) &&
               double(snapshots_sent_ + 1) * snapshot_interval_ms_ <= elapsed_ms) {
            // One snapshot: 16-bit noise and a tone, in packets of 2036 sample bytes.
            const uint32_t per_packet = (2040 - 4) / 2;
            uint32_t noise = 0x9E3779B9u + snapshots_sent_;
            // The carrier as the ADC sees it: its alias at 200 MHz - f.
            const double tone_step = (200e6 - double(signal_hz_)) / 200e6;
            for (uint32_t first = 0; first < snapshot_samples_; first += per_packet) {
                const uint32_t n = std::min(per_packet, snapshot_samples_ - first);
                // The payload is padded to a multiple of 8 so the header length in 8-byte units is
                // exact. With 131072 samples the last packet holds 768 samples: 1540 bytes, padded
                // to 1544.
                const uint32_t padded = (n * 2 + 4 + 7) / 8 * 8;
                payload.assign(padded, 0);
                // Payload byte 0 flags the first packet of a snapshot, and bytes 2..3 carry the
                // snapshot number, counting from 1.
                payload[0] = first == 0 ? 1 : 0;
                const uint16_t value = uint16_t(snapshots_sent_ + 1);
                memcpy(&payload[2], &value, 2);
                auto *samples = reinterpret_cast<int16_t *>(payload.data() + 4);
                for (uint32_t k = 0; k < n; ++k) {
                    noise = noise * 1664525u + 1013904223u;
                    // Noise of 0..511 on a tone of amplitude 3000 fits int16_t.
                    samples[k] = int16_t(int32_t(noise >> 16) % 512 +
                                         int32_t(3000.0 * std::sin(2 * kPi * tone_step * double(first + k))));
                }
                // Snapshots always go to 0x82 as stream 15, through the same drop, corrupt and
                // FIFO rules as DDC packets.
                EmitPacket(0x82, 15, snapshot_tag_, payload.data(), payload.size());
            }
            ++snapshots_sent_;
        }
    }
    // Everything produced in this pass is handed to the IN transfers already waiting.
    for (Pipe &pipe : pipes_)
        if (pipe.address & USB_ENDPOINT_DIRECTION_MASK) FillPending(pipe, done);
}

void ReceiverImpl::ProducerLoop()
{
    // lock_ is held except while completing transfers and sleeping. With nothing enabled the loop
    // waits on wake_, and otherwise it produces every 2 ms or so, so packets arrive in bursts.
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
        bool active = snapshots_;
        for (const DdcStream &stream : ddc_) active = active || stream.enabled;
        if (!active) {
            wake_.wait(guard);
            continue;
        }
        std::vector<PIRP> done;
        Produce(done);
        guard.unlock();
        // Completions run without lock_ so client completion routines can submit new transfers.
        CompleteAll(done);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        guard.lock();
    }
}

// ---- the public face ------------------------------------------------------------------------

Receiver::Receiver(const ReceiverConfig &config) : impl_(new ReceiverImpl(config)), node_(impl_->node_) {}
// Deleting the implementation stops the producer thread and removes the node.
Receiver::~Receiver() { delete impl_; }
std::vector<VendorRecord> Receiver::vendor_log() { return impl_->vendor_log(); }
std::vector<uint16_t> Receiver::requests_values(uint8_t request) { return impl_->requests_values(request); }
void Receiver::clear_log() { impl_->clear_log(); }
uint8_t Receiver::power_level() { return impl_->power_level(); }
bool Receiver::configured() { return impl_->configured(); }
bool Receiver::fpga_configured() { return impl_->fpga_configured(); }
uint32_t Receiver::fpga_loads_refused() { return impl_->fpga_loads_refused(); }
FrontEnd Receiver::front_end() { return impl_->front_end(); }
uint32_t Receiver::register_value(uint32_t reg) { return impl_->register_value(reg); }
uint32_t Receiver::register_writes(uint32_t reg) { return impl_->register_writes(reg); }
std::vector<uint8_t> Receiver::memory(uint16_t region, uint32_t offset, uint32_t length) { return impl_->memory(region, offset, length); }
void Receiver::set_memory(uint16_t region, uint32_t offset, const std::vector<uint8_t> &bytes) { impl_->set_memory(region, offset, bytes); }
uint32_t Receiver::pending_in(uint8_t endpoint) { return impl_->pending_in(endpoint); }
uint32_t Receiver::aborts(uint8_t endpoint) { return impl_->aborts(endpoint); }
uint32_t Receiver::resets(uint8_t endpoint) { return impl_->resets(endpoint); }
uint64_t Receiver::bytes_out(uint8_t endpoint) { return impl_->bytes_out(endpoint); }
void Receiver::queue_in(uint8_t endpoint, const void *data, size_t length) { impl_->queue_in(endpoint, data, length); }
void Receiver::set_health(int16_t w0, int16_t w1, int16_t w2, int16_t w3) { impl_->set_health(w0, w1, w2, w3); }
void Receiver::fail_request(uint8_t request, bool fail) { impl_->fail_request(request, fail); }
void Receiver::hold_request(uint8_t request, bool hold) { impl_->hold_request(request, hold); }
void Receiver::short_request(uint8_t request, uint32_t bytes) { impl_->short_request(request, bytes); }
void Receiver::stall_pipe(uint8_t endpoint) { impl_->stall_pipe(endpoint); }
void Receiver::hold_pipe(uint8_t endpoint, bool hold) { impl_->hold_pipe(endpoint, hold); }
// Every n-th packet counted by EmitPacket is dropped; 0 turns this off.
void Receiver::drop_packets(uint32_t every)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->drop_every_ = every;
}
void Receiver::drop_next_packet()
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->drop_next_ = true;
}
void Receiver::corrupt_packets(uint32_t every)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->corrupt_every_ = every;
}
void Receiver::split_transfers(uint32_t bytes)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->max_transfer_ = bytes;
}
void Receiver::set_stream_order(StreamOrder order)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->order_ = order;
}
// Applies only to streams enabled now; StartDdc sets overflow back to 0.
void Receiver::overflow_fifo(uint32_t packets)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    for (DdcStream &stream : impl_->ddc_)
        if (stream.enabled) stream.overflow = packets;
}
// Enabled streams get the new carrier at once; other streams build it when they are next enabled.
void Receiver::set_signal_frequency(uint64_t hz)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->signal_hz_ = hz;
    for (DdcStream &stream : impl_->ddc_)
        if (stream.enabled) impl_->BuildCarrier(stream);
}
std::vector<uint32_t> Receiver::stream_counters() { return impl_->stream_counters(); }
// Per stream, the samples lost to a full FIFO behind a packet that was delivered later.
std::vector<uint64_t> Receiver::samples_lost_to_full_fifo()
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    std::vector<uint64_t> lost;
    for (const DdcStream &stream : impl_->ddc_) lost.push_back(stream.full_lost);
    return lost;
}
// Each start moves forward by the time held. For example, a stream started at 0 ms, held at 10 ms
// and released at 50 ms gets start = 40 ms, so its due count resumes where it stopped. A stream
// started at 20 ms while held moves to 50 ms.
void Receiver::hold_streams(bool hold)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    if (hold == impl_->streams_held_) return;
    impl_->streams_held_ = hold;
    const auto now = std::chrono::steady_clock::now();
    if (hold) {
        impl_->held_at_ = now;
        return;
    }
    // The time held is taken out of every stream's clock (a stream started while held starts now).
    for (DdcStream &stream : impl_->ddc_)
        stream.start += now - std::max(impl_->held_at_, stream.start);
    // Wakes the producer so streams resume without waiting for another event.
    impl_->wake_.notify_all();
}
uint32_t Receiver::snapshots_sent()
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    return impl_->snapshots_sent_;
}
// Zero means no limit. Counting is against snapshots_sent_, which StartSnapshots resets.
void Receiver::limit_snapshots(uint32_t n)
{
    std::lock_guard<std::mutex> guard(impl_->lock_);
    impl_->snapshot_limit_ = n;
}

}  // namespace simusb
