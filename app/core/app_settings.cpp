/*
 * Keeps the application's settings in the current user's registry. Load runs from the constructor
 * and reads the product-wide values, LoadReceiver reads the values under one receiver's subkey,
 * and Save writes both back. Each primitive opens its key, does one read or write, and deletes the
 * key object before returning. Integers pass through ReadIntOr and then either ReadIntIn, which
 * clamps, or ReadIntValid, which falls back to the default. A structured value replaces its field
 * only when a matching "Ver" value and an exact binary size are both present.
 */
#include "core/app_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/server_password.h"
#include "device/vorlik_api.h"
#include "foundation/myRegistry.h"

namespace {

constexpr uint16_t kVersion10 = 0x0100;  // {1, 0}
constexpr uint16_t kVersion11 = 0x0101;  // {1, 1}
const TmyString kProduct;                // empty subkey: the product key

// Bounds v to [low, high], assuming low <= high: Clamp(40, 0, 31) gives 31 and Clamp(-3, 0, 31)
// gives 0.
int Clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

}  // namespace

// The lock is initialised before Load runs; the per-receiver fields keep their member defaults
// until LoadReceiver.
AppSettings::AppSettings() {
  InitializeCriticalSection(&lock_);
  Load();
}

AppSettings::~AppSettings() {
  FreeListMessage(&streamsConfig_);
  DeleteCriticalSection(&lock_);
}

// Returns a new TmyRegistry on HKEY_CURRENT_USER at the product key, or at the product key plus a
// backslash and the subkey when the subkey is not empty; the caller must delete it. On failure the
// object is deleted here and null is returned, so every caller tests for null first.
TmyRegistry* AppSettings::OpenKey(const TmyString& subkey) {
  auto* registry = new TmyRegistry(HKEY_CURRENT_USER, KEY_ALL_ACCESS);
  TmyString path(kProductKey);
  if (subkey.Length() > 0) path = path + "\\" + subkey;
  if (!registry->OpenKey(path, true, KEY_ALL_ACCESS)) {
    delete registry;
    return nullptr;
  }
  return registry;
}

// Stores -1 both when the key cannot be opened and when the value cannot be read; ReadIntOr takes
// -1 as absent.
void AppSettings::ReadInt(const char* name, int* out, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  *out = key ? key->ReadInt(name, -1) : -1;
  delete key;
}

void AppSettings::ReadString(const char* name, TmyString* out, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  *out = key ? key->ReadString(name, TmyString()) : TmyString();
  delete key;
}

uint32_t AppSettings::ReadBinary(const char* name, void* buffer, uint32_t size,
                                 const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  const uint32_t n = key ? key->ReadBinary(name, buffer, size, nullptr) : 0;
  delete key;
  return n;
}

bool AppSettings::WriteInt(const char* name, int value, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  // The && stops before any write when the key cannot be opened, so false covers both a failed
  // open and a failed write; the helpers below work the same way.
  const bool ok = key && key->WriteInt(name, value);
  delete key;
  return ok;
}

bool AppSettings::WriteString(const char* name, const TmyString& value, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  const bool ok = key && key->WriteString(name, value);
  delete key;
  return ok;
}

bool AppSettings::WriteBinary(const char* name, const void* data, uint32_t size,
                              const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  const bool ok = key && key->WriteBinary(name, data, size, REG_BINARY);
  delete key;
  return ok;
}

bool AppSettings::ValueExists(const char* name, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  const bool ok = key && key->ValueExists(name);
  delete key;
  return ok;
}

bool AppSettings::DeleteValue(const char* name, const TmyString& subkey) {
  TmyRegistry* key = OpenKey(subkey);
  const bool ok = key && key->DeleteValue(name);
  delete key;
  return ok;
}

bool AppSettings::CheckVersion(const char* name, uint16_t version, const TmyString& subkey) {
  // The version sits beside the value it describes, under the same name plus "Ver": "ServerConfig"
  // is checked through "ServerConfigVer".
  const TmyString versionName = TmyString(name) + "Ver";
  if (!ValueExists(versionName.CStr(), subkey)) return false;
  uint8_t stored[2];
  if (ReadBinary(versionName.CStr(), stored, 2, subkey) != 2) return false;
  const uint16_t word = MakeVersionWord(version);
  // Low byte first, the same order WriteVersion stores, so a pair written by one is matched by the
  // other.
  const uint8_t wanted[2] = {uint8_t(word), uint8_t(word >> 8)};
  return VersionBytesEqual(stored, wanted);
}

void AppSettings::WriteVersion(const char* name, uint16_t version, const TmyString& subkey) {
  const uint16_t word = MakeVersionWord(version);
  const uint8_t bytes[2] = {uint8_t(word), uint8_t(word >> 8)};
  WriteBinary((TmyString(name) + "Ver").CStr(), bytes, 2, subkey);
}

// A missing, non-DWORD or 0xFFFFFFFF value reads as its default.
int AppSettings::ReadIntOr(const char* name, int defaultValue, const TmyString& subkey) {
  int v;
  ReadInt(name, &v, subkey);
  return v == -1 ? defaultValue : v;
}

int AppSettings::ReadIntIn(const char* name, int defaultValue, int low, int high,
                           const TmyString& subkey) {
  // Out-of-range values move to the nearest bound: a stored TunedChnl of 150 becomes 99, and 0
  // becomes 1.
  return Clamp(ReadIntOr(name, defaultValue, subkey), low, high);
}

// A value outside the range its users accept is damaged: it takes its default rather than the
// nearest bound, since nothing of it can be trusted.
int AppSettings::ReadIntValid(const char* name, int defaultValue, int low, int high,
                              const TmyString& subkey) {
  const int v = ReadIntOr(name, defaultValue, subkey);
  // For SMeterUnit (range 0..2, default 0), a stored 5 reads as 0, not 2.
  return v < low || v > high ? defaultValue : v;
}

// A structured value is used only when it is binary and exactly its record's size; the record
// is left as it was otherwise (a failed read may have written part of its buffer).
bool AppSettings::ReadRecord(const char* name, void* record, uint32_t size, const TmyString& subkey) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  // A failed allocation skips both the key and the read, so n stays 0 and the call returns false.
  TmyRegistry* key = buffer ? OpenKey(subkey) : nullptr;
  // Stays REG_NONE unless the read reports a type, so an unopened key also fails the type test.
  DWORD type = REG_NONE;
  const uint32_t n = key ? key->ReadBinary(name, buffer.get(), size, &type) : 0;
  delete key;
  // For ServerConfig (64 bytes), a stored value of 63 bytes, or one of another type, is refused.
  if (n != size || type != REG_BINARY) return false;
  std::memcpy(record, buffer.get(), size);
  return true;
}

void AppSettings::SetDefaultServerConfig() {
  std::memset(&serverConfig_, 0, sizeof(serverConfig_));
  serverConfig_.port = kDefaultServerPort;
  // Only the digest of the default password is kept; the 20-byte field takes the whole digest.
  HashServerPassword(serverConfig_.passwordDigest, sizeof(serverConfig_.passwordDigest),
                     kDefaultServerPassword);
  serverConfig_.compressed = 1;
  // The table's first entry, which is payload type 0 in the table GetRtpAudioFormats builds.
  if (const RtpAudioFormatTable* formats = GetRtpAudioFormats(false))
    serverConfig_.format = formats->items[0];
}

// A stored compressed format the senders do not offer would reach them as it is: the whole
// record is then taken as damaged. (Uncompressed streams carry their own payload types.)
void AppSettings::LoadServerConfig() {
  ServerConfig stored;
  // The tests run in order: version, then exact binary size, then format. FindRtpAudioFormat
  // creates the format table if it does not exist yet. A compressed record with payload type 3
  // finds no entry and falls back to the defaults.
  if (CheckVersion("ServerConfig", kVersion10, kProduct) &&
      ReadRecord("ServerConfig", &stored, sizeof(stored), kProduct) &&
      (!stored.compressed || FindRtpAudioFormat(stored.format.payloadType))) {
    serverConfig_ = stored;
    // Forces the format name to end inside its 40 bytes, whatever the stored bytes hold.
    serverConfig_.format.name[sizeof(serverConfig_.format.name) - 1] = 0;
    return;
  }
  SetDefaultServerConfig();
}

void AppSettings::Load() {
  // placementPresent_ ends true only when the value exists and reads back as a whole
  // WINDOWPLACEMENT, so GetWinPlacement never hands out a partly read record.
  placementPresent_ = ValueExists("WinPlacement", kProduct);
  if (placementPresent_) {
    if (!ReadRecord("WinPlacement", &placement_, sizeof(placement_), kProduct))
      placementPresent_ = false;
    else if (placement_.showCmd == SW_SHOWMINIMIZED)
      placement_.showCmd = SW_SHOWNORMAL;
  }
  tabsPanelHeight_ = ReadIntValid("TabsPnlHeight", 238, 0, kMaxTabsPanelHeight, kProduct);
  LoadServerConfig();
  ReadString("AudioDumpPath", &audioDumpPath_, kProduct);
  // The streams values are kept only under the receiver subkey; any copies under the product key
  // itself are removed on every load.
  DeleteValue("StreamsConfig", kProduct);
  DeleteValue("StreamsConfigVer", kProduct);
  DeleteValue("StreamsConfigCnt", kProduct);
}

// Runs from LoadReceiver after receiverKey_ and streamingOn_ are set: the first picks the subkey,
// and the second shapes the default table.
void AppSettings::LoadStreamsConfig() {
  FreeListMessage(&streamsConfig_);
  const TmyString& r = receiverKey_;
  int storedCount = 0;
  // When the count is missing, ReadInt leaves -1 here, which fails the test against 99 like any
  // other wrong count.
  ReadInt("StreamsConfigCnt", &storedCount, r);
  if (CheckVersion("StreamsConfig", kVersion11, r) && storedCount == int(kChannelCount)) {
    // On allocation failure the table stays null and no defaults are built; Save then writes no
    // streams values.
    if (!AllocListMessage(&streamsConfig_, kChannelCount)) return;
    if (ReadRecord("StreamsConfig", streamsConfig_, kStreamsTableSize, r)) {
      // The count is the table's own, whatever the stored bytes say.
      streamsConfig_->count = kChannelCount;
      TerminateStreamAddresses(streamsConfig_);
      return;
    }
    // A table that cannot be read whole would leave every channel inactive and without an
    // address: the defaults serve better.
    FreeListMessage(&streamsConfig_);
  }
  streamsConfig_ = NewDefaultStreamsTable(streamingOn_ != 0);
}

void AppSettings::LoadReceiver(const VORLIK_DEVICE_INFO* info) {
  receiverKey_ = SerialText(info);
  const TmyString& r = receiverKey_;
  powerOn_ = ReadIntOr("PowerOn", 1, r);
  tunedChannel_ = ReadIntIn("TunedChnl", 1, 1, int(kChannelCount), r);
  sMeterUnit_ = ReadIntValid("SMeterUnit", 0, 0, kMaxSMeterUnit, r);
  sMeterMuVRms_ = ReadIntValid("SMeterMuVRms", 0, 0, 1, r);
  sMeterAvgOn_ = ReadIntValid("SMeterAvgOn", 0, 0, 1, r);
  // The cast is lossless because the clamp keeps the value within 0..21; Volume below is likewise
  // kept within 0..31.
  attenuator_ = static_cast<uint8_t>(ReadIntIn("Atten", 0, 0, kMaxAttenuator, r));
  preampOn_ = ReadIntOr("PreampOn", 0, r);
  volume_ = static_cast<uint8_t>(ReadIntIn("Volume", 20, 0, kMaxVolume, r));
  muteOn_ = ReadIntOr("MuteOn", 0, r);
  audioGain_ = ReadIntIn("AudioGain", 0, kMinAudioGain, kMaxAudioGain, r);
  audioSampleRate_ = ReadIntIn("AudioSampleRate", 1, 0, kMaxSampleRateIndex, r);
  ReadString("NetAdapter", &netAdapter_, r);
  if (!CheckVersion("NetAdapterAddr", kVersion10, r) ||
      !ReadRecord("NetAdapterAddr", &netAdapterAddr_, sizeof(netAdapterAddr_), r))
    std::memset(&netAdapterAddr_, 0, sizeof(netAdapterAddr_));
  copyAddressDest_ = ReadIntOr("NetAdapterAddrCopyDest", 0, r);
  streamingOn_ = ReadIntOr("StreamingOn", 0, r);
  LoadStreamsConfig();
  streamsConfigManual_ = ReadIntOr("StreamsConfigManual", 1, r);
  activityThreshold_ =
      ReadIntValid("ActivityTreshold", -50, kMinActivityThreshold, kMaxActivityThreshold, r);
  vscOn_ = ReadIntOr("VscOn", 0, r);
  ReadString("FilePath", &filePath_, r);
  // The filter index is 1-based over the two recording file types, so a stored 0 or 3 reads as 1.
  fileFilterIndex_ = ReadIntValid("FileFilterIx", 1, 1, kRecFileTypeCount, r);
  loopOn_ = ReadIntOr("LoopOn", 0, r);
  const int tenths = ReadIntIn("PrebufLen", 0, 0, int(kMaxPrebufSeconds * 10), r);
  prebufSeconds_ = TenthsToSeconds(tenths);
  recFileOpenModes_ = static_cast<uint32_t>(ReadIntOr("RecFileOpenModes", 6, r));
  // Any bit outside 0x23F makes the whole mode word fall back to 6: a stored 0x46 has bit 0x40
  // outside the mask and reads as 6.
  if (recFileOpenModes_ & ~kRecFileOpenModesMask) recFileOpenModes_ = 6;
  recFileMaxSize_ = ReadIntValid("RecFileMaxSize", 2048, kMinRecFileMaxSize, kMaxRecFileMaxSize, r);
  recFileInsertChannel_ = ReadIntOr("RecFileInsertChnlOn", 0, r);
  fileShowDateTime_ = ReadIntOr("FileShowDateTimeOn", 0, r);
  ReadString("ExportDir", &exportDir_, r);
  if (!CheckVersion("BitInfo", kVersion10, r) ||
      !ReadRecord("BitInfo", &bitInfo_, sizeof(bitInfo_), r))
    std::memset(&bitInfo_, 0, sizeof(bitInfo_));
  DeleteValue("BW", kProduct);
}

void AppSettings::SaveServerConfig(const ServerConfig* config) {
  // The record goes under the product key rather than a receiver subkey, and its version is
  // written after it.
  WriteBinary("ServerConfig", config, sizeof(*config), kProduct);
  WriteVersion("ServerConfig", kVersion10, kProduct);
}

void AppSettings::Save(const WINDOWPLACEMENT* placement) {
  // The whole write-back runs under lock_, so two Save calls cannot interleave their writes.
  EnterCriticalSection(&lock_);
  const TmyString& r = receiverKey_;
  if (placement) WriteBinary("WinPlacement", placement, sizeof(*placement), kProduct);
  WriteInt("TabsPnlHeight", tabsPanelHeight_, kProduct);
  WriteInt("PowerOn", powerOn_, r);
  WriteInt("TunedChnl", tunedChannel_, r);
  WriteInt("SMeterUnit", sMeterUnit_, r);
  WriteInt("SMeterMuVRms", sMeterMuVRms_, r);
  WriteInt("SMeterAvgOn", sMeterAvgOn_, r);
  WriteInt("Atten", attenuator_, r);
  WriteInt("PreampOn", preampOn_, r);
  WriteInt("Volume", volume_, r);
  WriteInt("MuteOn", muteOn_, r);
  WriteInt("AudioGain", audioGain_, r);
  WriteInt("AudioSampleRate", audioSampleRate_, r);
  SaveServerConfig(&serverConfig_);
  WriteString("NetAdapter", netAdapter_, r);
  WriteBinary("NetAdapterAddr", &netAdapterAddr_, sizeof(netAdapterAddr_), r);
  WriteVersion("NetAdapterAddr", kVersion10, r);
  WriteInt("NetAdapterAddrCopyDest", copyAddressDest_, r);
  WriteInt("StreamingOn", streamingOn_, r);
  if (streamsConfig_) {
    // The count is taken from the table itself; LoadStreamsConfig later accepts the table only
    // when this count is 99.
    WriteInt("StreamsConfigCnt", int(streamsConfig_->count), r);
    WriteBinary("StreamsConfig", streamsConfig_,
                ListMessageSize<StreamConfigRow>(streamsConfig_->count), r);
    WriteVersion("StreamsConfig", kVersion11, r);
  }
  WriteInt("StreamsConfigManual", streamsConfigManual_, r);
  WriteInt("ActivityTreshold", activityThreshold_, r);
  WriteInt("VscOn", vscOn_, r);
  WriteString("FilePath", filePath_, r);
  WriteInt("FileFilterIx", fileFilterIndex_, r);
  WriteInt("LoopOn", loopOn_, r);
  WriteInt("PrebufLen", SecondsToTenths(prebufSeconds_), r);
  WriteInt("RecFileOpenModes", int(recFileOpenModes_), r);
  WriteInt("RecFileMaxSize", recFileMaxSize_, r);
  WriteInt("RecFileInsertChnlOn", recFileInsertChannel_, r);
  WriteInt("FileShowDateTimeOn", fileShowDateTime_, r);
  WriteString("ExportDir", exportDir_, r);
  WriteBinary("BitInfo", &bitInfo_, sizeof(bitInfo_), r);
  WriteVersion("BitInfo", kVersion10, r);
  WriteString("AudioDumpPath", audioDumpPath_, kProduct);
  LeaveCriticalSection(&lock_);
}
