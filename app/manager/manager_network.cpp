// Manager: RTP streaming of every enabled channel through SocketCom, and the handlers of the
// command server's configuration commands.
#include <cstring>

#include "core/app_helpers.h"
#include "manager/manager.h"
#include "net/socket_com.h"

BOOL Manager::StartStreaming() {
  if (!socketCom_) {
    socketCom_ = new SocketCom(settings_, dspCreateInstance_);
    socketCom_->OnLoggedIn.Bind<Manager, &Manager::HandleLoggedIn>(this);
    socketCom_->OnServerConfig.Bind<Manager, &Manager::HandleServerConfigCommand>(this);
    socketCom_->OnStreamsConfig.Bind<Manager, &Manager::HandleStreamsConfigCommand>(this);
    socketCom_->OnAdaptersListed.Bind<Manager, &Manager::HandleAdaptersListed>(this);
  }
  HANDLE thread = nullptr;
  if (!socketCom_->StartStreams(&thread)) {
    LogMessage("Streaming not started, err=%lu", GetLastError());
    return FALSE;
  }
  RecordThread(thread);
  return TRUE;
}

// On a receiver thread: the block of every channel whose stream is enabled, while streaming is
// on. Read without the configuration lock, like the rest of the live audio path.
void Manager::StreamAudio(uint32_t ddc, const float* samples, uint32_t count) {
  if (!socketCom_ || !settings_->GetStreamingOn()) return;
  const int32_t channel = GetChannelOfDdc(ddc);
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  if (channel < 0 || !table || uint32_t(channel) >= table->count) return;
  if (table->items[channel].streamEnabled) socketCom_->SendToStream(uint32_t(channel), samples, count);
}

void Manager::UpdateStreamingRate() {
  UINT32 hz = 0;
  if (!socketCom_ || !device_ || !device_->GetAudioSampleRate(nullptr, &hz)) return;
  socketCom_->SetDeviceRate(hz);
  socketCom_->InvalidateAllStreams();
}

void Manager::RebuildStream(uint32_t channelIndex) {
  if (!socketCom_) return;
  socketCom_->InvalidateStream(channelIndex);
  socketCom_->RecreateStreams();
}

void Manager::HandleLoggedIn(SocketCom*, ClientSocket*) {}

void Manager::HandleServerConfigCommand(SocketCom*, ClientSocket*, const ServerConfig* record) {
  ServerConfig copy = *record;
  BOOL changed = FALSE;
  ApplyServerConfig(&changed, &copy);
}

void Manager::HandleStreamsConfigCommand(SocketCom* sender, ClientSocket* client,
                                         const StreamsConfigTable* table) {
  StreamsConfigTable* copy = nullptr;
  const uint32_t size = AllocListMessage(&copy, table->count);
  uint16_t code = kApplyCountDiffers;
  if (copy) {
    std::memcpy(copy, table, size);
    BOOL changed = FALSE;
    code = ApplyStreamsConfig(&changed, copy);
    FreeListMessage(&copy);
  }
  sender->Reply(client, 258, code);
}

void Manager::HandleAdaptersListed(SocketCom*) { OnAdaptersListed(this); }
