// Manager: the receiver library's callbacks, the listening path and the spectra.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/app_helpers.h"
#include "manager/file_handler.h"
#include "manager/manager.h"
#include "net/socket_com.h"

void Manager::DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) {}

void Manager::AudioStreamCallback(IVORLIKDevice*, UINT32 ddc, UINT32 type, const float* samples,
                                  UINT32 count) {
  // Only the block after the audio filter is used; volume and mute are the outputs' own.
  if (type != 1) return;
  if (ddc >= ddcCount_) return;  // not one of ours
  StreamAudio(ddc, samples, count);
  if (static_cast<int32_t>(ddc) != GetTunedDdc()) return;
  AudioPath(samples, count, 1, AudioSource::kReceiver);
  // Always: between recordings the writer keeps the pre-record ring.
  if (fileHandler_) fileHandler_->WriteBlock(samples, count);
}

// count frames of the block's channels (one live, the segment's during playback). The outputs
// and the spectrum read as many samples per frame as they were opened with, and take the blocks
// of the source they were opened for: receiver audio stays out of a playback (a channel started
// while a file plays still delivers), and a block of another channel count is left out rather
// than read past its end. The check and the use share the path lock, which a format change
// holds whole; a block that meets a format change is left out, as the outputs are reopening.
void Manager::AudioPath(const float* samples, uint32_t count, uint16_t channels, AudioSource source) {
  if (!TryAcquireSRWLockShared(&pathLock_)) return;
  bool full = false;
  if (channels != 0 && channels == pathChannels_ && source == pathSource_) {
    if (dumpFile_ != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(dumpFile_, samples, DWORD(count * channels * sizeof(float)), &written, nullptr);
    }
    if (primaryAvailable_) primary_->Enqueue(samples, count);
    if (AbstractSecWaveOutHelper* helper = secondaryHelper_.load()) helper->Forward(samples, count);
    LockData();
    if (audioSpectrum_) {
      audioSpectrum_->Push(samples, count);
      full = audioSpectrum_->IsWindowFull();
    }
    UnlockData();
  }
  ReleaseSRWLockShared(&pathLock_);
  if (full) OnAudioSpectrum(this);
}

void Manager::ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY* activity,
                                      UINT16) {
  OnChannelActivity(this, activity);
  if (!activity || !adcSpectrum_) return;
  LockData();
  const bool processed = adcSpectrum_->Process(activity->Snapshot, activity->SnapshotLength);
  if (processed && testMeasuring_)
    MeasureTestTone(adcSpectrum_->GetMeanValues(), adcSpectrum_->GetBinCount());
  UnlockData();
  if (processed) OnAdcSpectrum(this);
}

BOOL Manager::SetupAudioChain() {
  LockConfig();
  BOOL ok = FALSE;
  UINT32 rate = 0;
  if (device_ && device_->GetAudioSampleRate(nullptr, &rate) &&
      OpenAudioOutputs(rate, 1, sizeof(float), AudioSource::kReceiver) && SetRecordingFormatFromRate()) {
    BOOL powered = FALSE;
    ok = device_->GetPower(&powered) && powered ? StartChannels() : TRUE;
  }
  UnlockConfig();
  return ok;
}

BOOL Manager::OpenAudioOutputs(uint32_t rate, uint16_t channels, uint16_t bytesPerSample,
                               AudioSource source) {
  // No block passes while the outputs change, and none that was checked before is still in them.
  AcquireSRWLockExclusive(&pathLock_);
  pathChannels_ = 0;
  pathSource_ = AudioSource::kNone;
  LockData();
  const bool configured = audioSpectrum_ &&
                          audioSpectrum_->Configure(rate, channels, bytesPerSample, kAudioFftSize);
  UnlockData();
  if (configured) {
    // A machine without a sound device still receives, records and streams: an output that
    // does not open is logged and left out of the listening path.
    primaryAvailable_ = primary_ && primary_->Open(rate, channels);
    if (!primaryAvailable_) LogMessage("Sound card output unavailable at %u Hz.", rate);
    secondaryAvailable_ = secondary_ && secondary_->Open(rate, channels);
    if (!secondaryAvailable_) LogMessage("Virtual sound card output unavailable at %u Hz.", rate);
    SelectSecondaryOutput();
    UpdateOutputVolume();
    pathChannels_ = channels;
    pathSource_ = source;
  }
  ReleaseSRWLockExclusive(&pathLock_);
  return configured ? TRUE : FALSE;
}

void Manager::SelectSecondaryOutput() {
  const bool real = settings_->GetVscOn() && secondaryAvailable_;
  secondaryHelper_ = real ? static_cast<AbstractSecWaveOutHelper*>(realHelper_)
                          : static_cast<AbstractSecWaveOutHelper*>(nullHelper_);
}

void Manager::UpdateOutputVolume() {
  if (primary_) primary_->SetVolume(settings_->GetMuteOn() ? 0 : settings_->GetVolume());
}

BOOL Manager::IsRtpFormatKnown(const uint8_t* payloadType) {
  return payloadType && FindRtpAudioFormat(*payloadType) != nullptr;
}

uint16_t Manager::ApplyServerConfig(BOOL* changed, ServerConfig* record) {
  LockConfig();
  *changed = FALSE;
  uint16_t code = kApplyDone;
  // Only the payload type identifies a format.
  std::memset(record->format.name, 0, sizeof(record->format.name));
  ServerConfig* stored = settings_->GetServerConfig();
  if (record->compressed != stored->compressed ||
      record->format.payloadType != stored->format.payloadType) {
    if (record->compressed && !IsRtpFormatKnown(&record->format.payloadType)) {
      code = kApplyFormatUnknown;
      record->compressed = stored->compressed;
      record->format = stored->format;
    } else {
      *stored = *record;
      *changed = TRUE;
      if (socketCom_) socketCom_->InvalidateAllStreams();
    }
  } else if (record->port != stored->port ||
             std::memcmp(record->passwordDigest, stored->passwordDigest,
                         sizeof(stored->passwordDigest)) != 0) {
    // A new password or port alone is kept too; the streams stay as they are.
    stored->port = record->port;
    std::memcpy(stored->passwordDigest, record->passwordDigest, sizeof(stored->passwordDigest));
    *changed = TRUE;
  }
  UnlockConfig();
  return code;
}

void Manager::SetTunedChannel(uint32_t channel) {
  if (channel < 1 || channel > kChannelCount) return;
  settings_->SetTunedChnl(static_cast<int>(channel));
  OnTunedChannelChanged(this, channel);
}

void Manager::SetStreamingOn(BOOL on) {
  settings_->SetStreamingOn(on ? 1 : 0);
  OnStreamingChanged(this, on);
}

uint32_t Manager::GetSpectrumSize(uint32_t kind) {
  if (kind == 0) return adcSpectrum_ ? adcSpectrum_->BinIndex(adcSpectrum_->GetFftSize()) : 0;
  if (kind == 1) return audioSpectrum_ ? audioSpectrum_->GetFftSize() / 2 : 0;
  return 0;
}

void Manager::UpdateSpectrumCompensation() {
  if (!adcSpectrum_ || !channelFrequencies_ || !device_) return;
  std::vector<CompensationEntry> table(kChannelCount, CompensationEntry{0, 0.0f});
  for (uint32_t i = 0; i < channelFrequencies_->count && i < kChannelCount; ++i) {
    float db = 0;
    if (!device_->GetSpectrumCompensation(ChannelNumber(i), &db)) break;
    table[i] = {channelFrequencies_->items[i], db};
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const CompensationEntry& a, const CompensationEntry& b) { return a.frequency < b.frequency; });
  const uint32_t bins = adcSpectrum_->GetBinCount();
  std::vector<float> offsets(bins);
  for (uint32_t j = 0; j < bins; ++j) {
    const double f = RoundDecimals(double(j) * 100000000.0 / bins + 100000000.0, 0);
    offsets[j] = InterpolateCompensation(table.data(), kChannelCount, static_cast<uint32_t>(f));
  }
  LockData();
  std::copy(offsets.begin(), offsets.end(), adcSpectrum_->GetOffsets());
  UnlockData();
}
