// AppSettings: the application's one settings object, one field per registry value under
// HKCU "Software\Ostrevan\VORLIK Sonobuoy"; the per-receiver values live in a subkey named after
// the first 8 characters of the receiver's serial number. Every value read is brought into the
// range its users accept, so a damaged or hand-edited registry cannot stop or break the program.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/app_helpers.h"
#include "core/rtp_formats.h"
#include "core/streams_config.h"
#include "foundation/myString.h"

class TmyRegistry;
struct VORLIK_DEVICE_INFO;

#pragma pack(push, 1)
// Packed so its 64 bytes (2 + 20 + 1 + 41) match exactly the size ReadRecord checks for; changing
// any field changes that size, and every stored record would then be refused at load.
struct ServerConfig {
  uint16_t port;
  // Holds HashServerPassword's digest in the default config.
  uint8_t passwordDigest[20];
  uint8_t compressed;  // 1 = G.711, 0 = 16-bit linear PCM
  // When compressed is set, this payload type must be in the format table, or the whole record is
  // replaced by defaults at load.
  RtpAudioFormat format;
};
#pragma pack(pop)
static_assert(sizeof(ServerConfig) == 64, "ServerConfig is 64 bytes");

// Root of every value under HKEY_CURRENT_USER; each receiver's values sit in a subkey beneath it.
constexpr char kProductKey[] = "Software\\Ostrevan\\VORLIK Sonobuoy";
constexpr char kDefaultServerPassword[] = "p38rkn";
constexpr uint16_t kDefaultServerPort = 5000;

// Ranges of the values the application acts on.
constexpr int kMinAudioGain = -20, kMaxAudioGain = 50;  // dB
// Volume (0..31) and attenuator (0..21) both fit the uint8_t fields that hold them.
constexpr int kMaxVolume = 31;
constexpr int kMaxAttenuator = 21;  // dB
// The sample rate index is clamped to 0..4, with 1 as its default.
constexpr int kMaxSampleRateIndex = 4;
// The stored prebuffer integer is clamped to 0..100, ten times this value.
constexpr float kMaxPrebufSeconds = 10.0f;
// Values outside these ranges take their defaults, -50 dBm and 2048 MB, rather than a bound.
constexpr int kMinActivityThreshold = -150, kMaxActivityThreshold = 0;  // dBm
constexpr int kMinRecFileMaxSize = 10, kMaxRecFileMaxSize = 90000;      // MB
constexpr int kMaxTabsPanelHeight = 32767;  // the largest window size the system lays out
constexpr int kMaxSMeterUnit = 2;           // dBm, S units, microvolts
// The recording panel's file types (WAV, OZB): the stored filter index is 1-based.
constexpr int kRecFileTypeCount = 2;
// The writer's open-mode bits the recording panel composes: both formats, the if-exists
// choices, splitting and the date in the name. Any other bit is not ours.
constexpr uint32_t kRecFileOpenModesMask = 0x23F;

// Load runs in the constructor, and LoadReceiver must run before the per-receiver getters hold
// stored values; Save writes everything back. Ranges apply only when loading: the setters store
// whatever they are given, and Save writes it as it is.
class AppSettings {
 public:
  AppSettings();
  ~AppSettings();
  // Not copyable: it owns a CRITICAL_SECTION and a malloc'd streams table, which a copy would
  // delete and free twice.
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  void Load();
  // Reads every per-receiver value under the key taken from info, then the streams table.
  void LoadReceiver(const VORLIK_DEVICE_INFO* info);
  // A null placement keeps the stored one; the call holds lock_ throughout.
  void Save(const WINDOWPLACEMENT* placement);
  // Writes the given record and its version under the product key, separately from Save.
  void SaveServerConfig(const ServerConfig* config);

  // Null unless a whole placement was read at load.
  const WINDOWPLACEMENT* GetWinPlacement() const { return placementPresent_ ? &placement_ : nullptr; }
  int GetTabsPnlHeight() const { return tabsPanelHeight_; }
  void SetTabsPnlHeight(int v) { tabsPanelHeight_ = v; }
  // The subkey of the receiver that LoadReceiver last loaded.
  TmyString GetReceiverKey() const { return receiverKey_; }

  int GetPowerOn() const { return powerOn_; }
  void SetPowerOn(int v) { powerOn_ = v; }
  int GetTunedChnl() const { return tunedChannel_; }
  void SetTunedChnl(int v) { tunedChannel_ = v; }
  int GetSMeterUnit() const { return sMeterUnit_; }
  void SetSMeterUnit(int v) { sMeterUnit_ = v; }
  int GetSMeterMuVRms() const { return sMeterMuVRms_; }
  void SetSMeterMuVRms(int v) { sMeterMuVRms_ = v; }
  int GetSMeterAvgOn() const { return sMeterAvgOn_; }
  void SetSMeterAvgOn(int v) { sMeterAvgOn_ = v; }
  uint8_t GetAtten() const { return attenuator_; }
  void SetAtten(uint8_t v) { attenuator_ = v; }
  int GetPreampOn() const { return preampOn_; }
  void SetPreampOn(int v) { preampOn_ = v; }
  uint8_t GetVolume() const { return volume_; }
  void SetVolume(uint8_t v) { volume_ = v; }
  int GetMuteOn() const { return muteOn_; }
  void SetMuteOn(int v) { muteOn_ = v; }
  TmyString GetNetAdapter() const { return netAdapter_; }
  void SetNetAdapter(const TmyString& v) { netAdapter_ = v; }
  // Returns the field itself; changes made through it are what Save stores, as with
  // GetServerConfig and GetBitInfo.
  Pack_NetAddr* GetNetAdapterAddr() { return &netAdapterAddr_; }
  void SetNetAdapterAddr(const Pack_NetAddr& v) { netAdapterAddr_ = v; }
  int GetNetAdapterAddrCopyDest() const { return copyAddressDest_; }
  void SetNetAdapterAddrCopyDest(int v) { copyAddressDest_ = v; }
  ServerConfig* GetServerConfig() { return &serverConfig_; }
  int GetStreamingOn() const { return streamingOn_; }
  void SetStreamingOn(int v) { streamingOn_ = v; }
  // May be null when no table could be allocated; the table stays owned by this object.
  StreamsConfigTable* GetStreamsConfig() { return streamsConfig_; }
  int GetStreamsConfigManual() const { return streamsConfigManual_; }
  void SetStreamsConfigManual(int v) { streamsConfigManual_ = v; }
  int GetActivityTreshold() const { return activityThreshold_; }
  void SetActivityTreshold(int v) { activityThreshold_ = v; }
  int GetAudioGain() const { return audioGain_; }
  void SetAudioGain(int v) { audioGain_ = v; }
  int GetVscOn() const { return vscOn_; }
  void SetVscOn(int v) { vscOn_ = v; }
  TmyString GetFilePath() const { return filePath_; }
  void SetFilePath(const TmyString& v) { filePath_ = v; }
  int GetFileFilterIx() const { return fileFilterIndex_; }
  void SetFileFilterIx(int v) { fileFilterIndex_ = v; }
  int GetLoopOn() const { return loopOn_; }
  void SetLoopOn(int v) { loopOn_ = v; }
  float GetPrebufLen() const { return prebufSeconds_; }
  void SetPrebufLen(float v) { prebufSeconds_ = v; }
  // The mask is applied only at load; this setter stores any bits.
  uint32_t GetRecFileOpenModes() const { return recFileOpenModes_; }
  void SetRecFileOpenModes(uint32_t v) { recFileOpenModes_ = v; }
  int GetRecFileMaxSize() const { return recFileMaxSize_; }
  void SetRecFileMaxSize(int v) { recFileMaxSize_ = v; }
  int GetRecFileInsertChnlOn() const { return recFileInsertChannel_; }
  void SetRecFileInsertChnlOn(int v) { recFileInsertChannel_ = v; }
  int GetFileShowDateTimeOn() const { return fileShowDateTime_; }
  void SetFileShowDateTimeOn(int v) { fileShowDateTime_ = v; }
  TmyString GetExportDir() const { return exportDir_; }
  void SetExportDir(const TmyString& v) { exportDir_ = v; }
  BitInfo* GetBitInfo() { return &bitInfo_; }
  int GetAudioSampleRate() const { return audioSampleRate_; }
  void SetAudioSampleRate(int v) { audioSampleRate_ = v; }
  // The raw audio dump of the listening path: off unless a path is stored.
  TmyString GetAudioDumpPath() const { return audioDumpPath_; }
  void SetAudioDumpPath(const TmyString& v) { audioDumpPath_ = v; }

  // Registry primitives; an empty subkey means the product key.
  TmyRegistry* OpenKey(const TmyString& subkey);
  void ReadInt(const char* name, int* out, const TmyString& subkey);
  void ReadString(const char* name, TmyString* out, const TmyString& subkey);
  uint32_t ReadBinary(const char* name, void* buffer, uint32_t size, const TmyString& subkey);
  bool WriteInt(const char* name, int value, const TmyString& subkey);
  bool WriteString(const char* name, const TmyString& value, const TmyString& subkey);
  bool WriteBinary(const char* name, const void* data, uint32_t size, const TmyString& subkey);
  bool ValueExists(const char* name, const TmyString& subkey);
  bool DeleteValue(const char* name, const TmyString& subkey);
  // True only when name plus "Ver" holds exactly 2 bytes that match version.
  bool CheckVersion(const char* name, uint16_t version, const TmyString& subkey);

 private:
  int ReadIntOr(const char* name, int defaultValue, const TmyString& subkey);
  int ReadIntIn(const char* name, int defaultValue, int low, int high, const TmyString& subkey);
  // Unlike ReadIntIn, an out-of-range value gives the default, not the nearest bound.
  int ReadIntValid(const char* name, int defaultValue, int low, int high, const TmyString& subkey);
  // Copies into record only a REG_BINARY value of exactly size bytes.
  bool ReadRecord(const char* name, void* record, uint32_t size, const TmyString& subkey);
  void WriteVersion(const char* name, uint16_t version, const TmyString& subkey);
  void LoadServerConfig();
  void SetDefaultServerConfig();
  void LoadStreamsConfig();

  // Taken by Save for the whole write-back.
  CRITICAL_SECTION lock_;
  bool placementPresent_ = false;
  WINDOWPLACEMENT placement_{};
  int tabsPanelHeight_ = 238;
  TmyString receiverKey_;
  int powerOn_ = 1;
  int tunedChannel_ = 1;
  int sMeterUnit_ = 0;
  int sMeterMuVRms_ = 0;
  int sMeterAvgOn_ = 0;
  uint8_t attenuator_ = 0;
  int preampOn_ = 0;
  uint8_t volume_ = 20;
  int muteOn_ = 0;
  TmyString netAdapter_;
  Pack_NetAddr netAdapterAddr_{};
  int copyAddressDest_ = 0;
  ServerConfig serverConfig_{};
  int streamingOn_ = 0;
  // Allocated by AllocListMessage or NewDefaultStreamsTable, and freed with FreeListMessage in the
  // destructor and before each reload.
  StreamsConfigTable* streamsConfig_ = nullptr;
  int streamsConfigManual_ = 1;
  int activityThreshold_ = -50;
  int audioGain_ = 0;
  int vscOn_ = 0;
  TmyString filePath_;
  int fileFilterIndex_ = 1;
  int loopOn_ = 0;
  float prebufSeconds_ = 0;
  uint32_t recFileOpenModes_ = 6;
  int recFileMaxSize_ = 2048;
  int recFileInsertChannel_ = 0;
  int fileShowDateTime_ = 0;
  TmyString exportDir_;
  BitInfo bitInfo_{};
  int audioSampleRate_ = 1;
  TmyString audioDumpPath_;
};
