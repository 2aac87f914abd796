// Manager: receivers, their down-converters, the streams table and the receiver-wide controls.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/app_helpers.h"
#include "core/streams_config_file.h"
#include "manager/file_handler.h"
#include "manager/manager.h"
#include "manager/receiver_enumerator.h"

namespace {

class ConfigLock {
 public:
  explicit ConfigLock(Manager* m) : m_(m) { m_->LockConfig(); }
  ~ConfigLock() { m_->UnlockConfig(); }

 private:
  Manager* m_;
};

constexpr uint32_t kSampleRates[kSampleRateCount] = {48000, 64000, 96000, 128000, 192000};

}  // namespace

uint32_t Manager::SampleRateFromIndex(uint32_t index) {
  return index < kSampleRateCount ? kSampleRates[index] : kSampleRates[0];
}

BOOL Manager::EnumerateReceivers() {
  receivers_.SetCount(0);
  void* object = nullptr;
  if (!receiverCreateInstance_ || !receiverCreateInstance_(VORLIK_ID_DEVICE_ENUMERATOR, &object) ||
      !object)
    return FALSE;
  auto* enumerator = static_cast<IVORLIKDeviceEnumerator*>(object);
  enumerator->Enumerate();
  const uint32_t count = enumerator->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    auto* record = new VORLIK_DEVICE_INFO();
    enumerator->GetDeviceInfo(i, record);
    receivers_.Add(record);
  }
  enumerator->Release();
  return count != 0;
}

BOOL Manager::IsReceiverOpen() { return device_ && device_->IsOpen(); }

BOOL Manager::IsReceiverConnected() {
  BOOL connected = FALSE;
  return device_ && device_->IsDeviceConnected(&connected) && connected;
}

BOOL Manager::OpenReceiver(int32_t index) {
  if (!device_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  NewReceiverSession();
  if (IsReceiverOpen()) CloseReceiver();
  // Only -1 means the simulated receiver; any other index must name a listed receiver.
  const VORLIK_DEVICE_INFO* record = nullptr;
  if (index != -1) {
    record = index >= 0 ? static_cast<VORLIK_DEVICE_INFO*>(receivers_.ItemOrNull(static_cast<uint32_t>(index)))
                        : nullptr;
    if (!record) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  if (!device_->Open(record ? record->DevicePath : nullptr)) return FALSE;
  if (!device_->SetBandwidth(kReceiverBandwidth)) return FALSE;
  device_->SetCallback(this);
  if (!device_->GetDeviceInfo(&openReceiver_)) return FALSE;
  settings_->LoadReceiver(&openReceiver_);
  FreeListMessage(&channelFrequencies_);
  if (AllocListMessage(&channelFrequencies_, kChannelCount)) {
    channelFrequencies_->count = kChannelCount;
    for (uint32_t n = 1; n <= kChannelCount; ++n) {
      UINT32 hz = 0;
      if (!device_->GetChannelFrequency(n, &hz)) break;
      channelFrequencies_->items[n - 1] = hz;
    }
  }
  const uint32_t count = openReceiver_.ChannelCount;
  ddcCount_ = 0;
  ddcIndexes_.reset(new (std::nothrow) uint32_t[count ? count : 1]);
  channelMap_.reset(new (std::nothrow) std::atomic<int32_t>[count ? count : 1]);
  if (!ddcIndexes_ || !channelMap_) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  for (uint32_t i = 0; i < count; ++i) {
    UINT32 ddc = 0;
    if (!device_->CreateDDC(&ddc)) return FALSE;
    ddcIndexes_[i] = ddc;
    channelMap_[i] = -1;
    ddcCount_ = i + 1;
  }
  if (secondary_ && !secondary_->IsDeviceFound()) settings_->SetVscOn(0);
  return TRUE;
}

void Manager::CloseReceiver() {
  // Stopped before the lock is taken: a playback thread may need it on its way out.
  if (fileHandler_) fileHandler_->Stop(TRUE);
  ConfigLock lock(this);
  if (!device_) return;
  NewReceiverSession();
  SetPower(FALSE);
  device_->Close();
}

BOOL Manager::SetPower(BOOL on) {
  if (!device_) return FALSE;
  NewReceiverSession();
  if (!device_->SetPower(on)) return FALSE;
  settings_->SetPowerOn(on ? 1 : 0);
  if (!on) {
    KillTimerKind(kTimerDeviceState);
    // Without a receiver a recording gets no samples and a playback has no audio chain to
    // return to: both end here, the recording closed whole. An open writer would also refuse
    // the new recording format below.
    if (fileHandler_) fileHandler_->Stop(TRUE);
  }
  if (!SetupAudioChain()) return FALSE;
  OnPowerChanged(this, on);
  if (on) {
    CheckDeviceState();
    PostTimerRequest(kTimerDeviceState);
  }
  return TRUE;
}

BOOL Manager::SetAttenuator(uint32_t db) {
  if (!device_ || !device_->SetAttenuator(db)) return FALSE;
  UpdateSpectrumCompensation();
  OnAttenuatorChanged(this, static_cast<uint8_t>(db));
  return TRUE;
}

BOOL Manager::SetPreamplifier(BOOL on) {
  if (!device_ || !device_->SetPreamplifier(on)) return FALSE;
  UpdateSpectrumCompensation();
  OnPreamplifierChanged(this, on);
  return TRUE;
}

BOOL Manager::SetAudioGain(int32_t db) {
  for (uint32_t i = 0; i < ddcCount_; ++i)
    if (!device_->SetAudioGain(ddcIndexes_[i], static_cast<double>(db))) return FALSE;
  OnAudioGainChanged(this, db);
  return TRUE;
}

uint32_t Manager::GetSampleRateIndex() {
  UINT32 index = 0;
  if (!device_ || !device_->GetAudioSampleRate(&index, nullptr)) return 0;
  return index;
}

BOOL Manager::SetAudioSampleRate(uint32_t index, BOOL force) {
  if (index >= kSampleRateCount || !device_) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!force) {
    UINT32 current = 0;
    if (device_->GetAudioSampleRate(&current, nullptr) && current == index) return TRUE;
  }
  if (fileHandler_ && !fileHandler_->IsStopped()) {
    // While the writer opens a recording (and may be asking whether to overwrite) there is no
    // file to end yet: the rate stays.
    if (fileHandler_->IsOpening()) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    // A recording cannot take a new format while its file is open, and a playback holds the
    // outputs at its file's format: either ends first, as at power off, the recording closed
    // whole. Stopped before any lock is taken: a playback thread may need one on its way out.
    fileHandler_->Stop(TRUE);
  }
  StopAllDdcs();
  if (!device_->SetAudioSampleRate(index)) {
    const DWORD error = GetLastError();
    SetupAudioChain();  // the channels run on at the rate they had
    SetLastError(error);
    return FALSE;
  }
  // The new rate reaches the streams first: restarting the channels asks for their senders,
  // which must be built for it.
  UpdateStreamingRate();
  if (!SetupAudioChain()) return FALSE;
  OnAudioSampleRateChanged(this, index);
  return TRUE;
}

// A DDC or its audio that already runs (a row made active while a file played keeps its DDC
// through the playback) is as the row asks: the library answers busy, and that is no failure.
BOOL Manager::StartChannel(uint32_t ddc) {
  if (!device_->StartDDC(ddc, kDdcBlockLength) && GetLastError() != ERROR_BUSY) return FALSE;
  UINT32 hz = 0;
  if (!device_->GetAudioSampleRate(nullptr, &hz)) return FALSE;
  if (!device_->StartAudio(ddc, hz * 50 / 1000) && GetLastError() != ERROR_BUSY) return FALSE;
  return TRUE;
}

BOOL Manager::StopDdc(uint32_t ddc) { return device_->StopDDC(ddc); }

void Manager::StopAllDdcs() {
  ConfigLock lock(this);
  if (!ddcIndexes_ || !device_) return;
  for (uint32_t i = 0; i < ddcCount_; ++i) device_->StopDDC(ddcIndexes_[i]);
  device_->StopChannelActivity();
}

BOOL Manager::StartChannels() {
  if (!ApplyAllChannelRows()) return FALSE;
  return device_->StartChannelActivity(50);
}

BOOL Manager::ApplyChannelRow(const StreamConfigRow* row, uint32_t channelIndex, uint32_t changeBits) {
  // Every row has a sender, received or not: a new address rebuilds it.
  if (changeBits & kRowAddressChanged) RebuildStream(channelIndex);
  int32_t found = -1, free = -1;
  for (uint32_t i = 0; i < ddcCount_ && found < 0; ++i) {
    const int32_t mapped = channelMap_[i];
    if (mapped == static_cast<int32_t>(channelIndex))
      found = static_cast<int32_t>(i);
    else if (mapped == -1 && free < 0)
      free = static_cast<int32_t>(i);
  }
  const int32_t slot = found >= 0 ? found : free;
  if (slot < 0) {
    // An active row that gets no down-converter is not received: it is not applied.
    if (row->active) {
      SetLastError(ERROR_OUTOFMEMORY);
      return FALSE;
    }
    return TRUE;
  }
  const uint32_t ddc = ddcIndexes_[slot];
  if (!device_->SetChannel(ddc, ChannelNumber(channelIndex))) return FALSE;
  if (changeBits & kRowActiveChanged) {
    if (row->active) {
      if (!StartChannel(ddc)) return FALSE;
      channelMap_[slot] = static_cast<int32_t>(channelIndex);
    } else {
      if (!StopDdc(ddc)) return FALSE;
      channelMap_[slot] = -1;
    }
  }
  return TRUE;
}

BOOL Manager::ApplyAllChannelRows() {
  ConfigLock lock(this);
  StreamsConfigTable* table = settings_->GetStreamsConfig();
  if (!table) return TRUE;
  // Inactive rows first: the DDCs they release are free for the active rows, whatever the order.
  for (bool active : {false, true})
    for (uint32_t i = 0; i < table->count; ++i)
      if ((table->items[i].active != 0) == active &&
          !ApplyChannelRow(&table->items[i], i, kRowActiveChanged | kRowStreamChanged | kRowAddressChanged))
        return FALSE;
  return TRUE;
}

uint16_t Manager::ApplyStreamsConfig(BOOL* changed, StreamsConfigTable* rows) {
  ConfigLock lock(this);
  *changed = FALSE;
  StreamsConfigTable* stored = settings_->GetStreamsConfig();
  if (!stored || !rows || rows->count != stored->count) return kApplyCountDiffers;
  std::vector<uint32_t> bits(rows->count, 0);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < rows->count; ++i) {
    StreamConfigRow& row = rows->items[i];
    if (row.active) {
      if (kept < activeChannelLimit_) {
        ++kept;
      } else {
        row.active = 0;
        bits[i] |= kRowActiveChanged;
      }
    }
    const StreamConfigRow& old = stored->items[i];
    if ((row.active != 0) != (old.active != 0)) bits[i] |= kRowActiveChanged;
    if ((row.streamEnabled != 0) != (old.streamEnabled != 0)) bits[i] |= kRowStreamChanged;
    if (std::strncmp(row.address, old.address, kStreamAddressSize) != 0) bits[i] |= kRowAddressChanged;
  }
  // Rows going inactive first: the DDCs they release are taken by the rows going active, so a
  // table within the limit applies whichever rows it moves.
  for (bool active : {false, true}) {
    for (uint32_t i = 0; i < rows->count; ++i) {
      const StreamConfigRow& row = rows->items[i];
      if (!bits[i] || (row.active != 0) != active) continue;
      StreamConfigRow& old = stored->items[i];
      const uint8_t wasActive = old.active;
      old = row;
      old.address[kStreamAddressSize - 1] = 0;
      if (!ApplyChannelRow(&old, i, bits[i])) {
        // The row's DDC is as it was: the stored flag says so, and the next apply tries again.
        old.active = wasActive;
        return kApplyRowFailed;
      }
      *changed = TRUE;
    }
  }
  OnStreamsConfigApplied(this);
  return kApplyDone;
}

int32_t Manager::FindDdcOfChannel(uint32_t channelIndex) {
  int32_t result = -1;
  for (uint32_t i = 0; i < ddcCount_; ++i)
    if (channelMap_[i] == static_cast<int32_t>(channelIndex)) result = static_cast<int32_t>(ddcIndexes_[i]);
  return result;
}

int32_t Manager::GetTunedDdc() {
  return FindDdcOfChannel(static_cast<uint32_t>(settings_->GetTunedChnl() - 1));
}

BOOL Manager::IsDdcMapped(uint32_t ddc) { return GetChannelOfDdc(ddc) >= 0; }

int32_t Manager::GetChannelOfDdc(uint32_t ddc) {
  // The library gives the DDCs of a fresh receiver the indexes 0, 1, 2 ... in creation order.
  return ddc < ddcCount_ ? channelMap_[ddc].load() : -1;
}

BOOL Manager::AnyChannelActive() {
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  if (!table) return FALSE;
  for (uint32_t i = 0; i < table->count; ++i)
    if (table->items[i].active) return TRUE;
  return FALSE;
}

BOOL Manager::ExportStreamsConfig(const char* fileName, const StreamsConfigTable* table) {
  ConfigLock lock(this);
  return table && WriteStreamsConfigFile(fileName, table);
}

BOOL Manager::ImportStreamsConfig(const char* fileName) {
  ConfigLock lock(this);
  const StreamsConfigTable* stored = settings_->GetStreamsConfig();
  if (!stored) return FALSE;
  StreamsConfigTable* table = ReadStreamsConfigFile(fileName, stored->count);
  if (!table) return FALSE;
  BOOL changed = FALSE;
  const uint16_t code = ApplyStreamsConfig(&changed, table);
  FreeListMessage(&table);
  return code == kApplyDone;
}
