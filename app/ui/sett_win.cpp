/*
 * Builds and runs the Settings dialog in three groups: audio, the secondary output (VSC) toggles,
 * and the RTP audio format. Gain, sample rate and VSC go to the Manager and AppSettings on every
 * change; the format is applied only by Set. LoadValues fills every control from AppSettings and
 * the Manager, both when the dialog is built and again on kMsgSettingsReload. UpdateSetButton
 * reads the on-screen choice through ChosenFormat and enables Set only when it differs from the
 * stored ServerConfig. chosenToggle_ remembers the last clicked format toggle, so the uncompressed
 * warning appears only when switching to that toggle.
 */
#include "ui/sett_win.h"

#include <cstdio>
#include <cstring>

#include "core/app_settings.h"
#include "core/rtp_formats.h"
#include "framework/myLabel.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myNumEdit.h"
#include "widgets/myPanel.h"
#include "widgets/mySelection.h"

namespace {

// The two entries of the uncompressed list: entry 0 maps to kPayloadPcm44, any later entry to
// kPayloadPcmRate.
constexpr uint8_t kPayloadPcm44 = 11;
constexpr uint8_t kPayloadPcmRate = 96;
// Separate radio groups, so the format pair and the On/Off pair are each exclusive only among
// themselves.
constexpr int kGroupFormat = 60, kGroupVsc = 61;

// The format's name is not part of what is applied: only the flag and the payload type.
void ClearRtpFormatName(ServerConfig* record) { std::memset(record->format.name, 0, sizeof record->format.name); }

}  // namespace

SettWin::SettWin(TmyComponent* parent, Manager* manager, AppSettings* settings)
    : AbstractModalWin(parent, "Settings", kCancelButton, kDialogStyle, 0, 280, 100),
      manager_(manager),
      settings_(settings) {
  Init();
  // This dereferences compressedBtn_, so it relies on Init having already created the controls.
  // The starting toggle is the one LoadValues pressed.
  chosenToggle_ = compressedBtn_->IsDown() ? compressedBtn_ : uncompressedBtn_;
  UpdateSetButton();
}

SettWin::~SettWin() = default;

void SettWin::CreateContents() {
  CreateButtons();
  // The dialog's only button (kCancelButton) is shown as "Close".
  GetCancelButton()->SetCaption("Close");
  CreateControls();
}

// Nothing to accept: the changes take effect as they are made.
void SettWin::OnOk(TmyControl*) {}

void SettWin::CreateControls() {
  Tmy_Panel* contents = GetContentsPanel();
  const int fw = GetFrameWidth();
  const int width = contents->GetWidth();
  int hdr = 0;
  Tmy_Panel* audio = nullptr;
  CreateGroupPanel(&audio, &hdr, contents, "Audio", 0, 0, width);
  Tmy_Label* gain = CreateAppLabel(audio, "Gain", fw, hdr + fw + 3);
  CreateAppIntEdit(&gainEdit_, audio, 70, gain->GetTop() - 3, 80, 0, -20, 50);
  gainEdit_->SetUnit("dB");
  gainEdit_->OnValueChange.Bind<SettWin, &SettWin::OnGainChange>(this);
  Tmy_Label* rate = CreateAppLabel(audio, "Sample rate", fw, gainEdit_->GetBottom() + 8);
  CreateAppComboBox(&rateBox_, audio, 70, rate->GetTop() - 3, 80);
  rateBox_->OnChange.Bind<SettWin, &SettWin::OnSampleRateChange>(this);
  // Each group panel's height is fitted to its last control plus a frame width; the VSC and RTP
  // groups below repeat this.
  audio->SetSize(width, rateBox_->GetBottom() + fw);

  Tmy_Panel* vsc = nullptr;
  CreateGroupPanel(&vsc, &hdr, contents, "VSC", audio->GetLeft(), audio->GetBottom() + fw, width);
  Tmy_Label* device = CreateAppLabel(vsc, "Device", fw, hdr + fw);
  vscName_ = CreateAppLabel(vsc, "-", device->GetRight() + GapWidth(this), device->GetTop());
  vscPanel_ = new Tmy_Panel(vsc, 0, device->GetBottom() + 5, 0, 0);
  CreateAppToggleButton(&onBtn_, vscPanel_, "On", 0, 0, 55, kGroupVsc);
  CreateAppToggleButton(&offBtn_, vscPanel_, "Off", onBtn_->GetRight(), 0, 55, kGroupVsc);
  // With all-up disallowed, one of On/Off always stays down; the format toggles at 399 and 407 do
  // the same.
  onBtn_->SetAllowAllUp(0);
  offBtn_->SetAllowAllUp(0);
  onBtn_->OnClick.Bind<SettWin, &SettWin::OnVscClick>(this);
  offBtn_->OnClick.Bind<SettWin, &SettWin::OnVscClick>(this);
  vscPanel_->SetSize(offBtn_->GetRight(), offBtn_->GetHeight());
  // The On/Off pair is right-aligned inside the VSC group.
  vscPanel_->SetPosition(width - vscPanel_->GetWidth() - fw, vscPanel_->GetTop());
  vsc->SetSize(width, vscPanel_->GetBottom() + fw);

  Tmy_Panel* rtp = nullptr;
  CreateGroupPanel(&rtp, &hdr, contents, "RTP audio-format", vsc->GetLeft(), vsc->GetBottom() + fw, width);
  const int th = GetTextHeight();
  CreateAppToggleButton(&compressedBtn_, rtp, "", fw, hdr + fw + 3, th, kGroupFormat);
  compressedBtn_->SetSize(th, th);
  compressedBtn_->SetAllowAllUp(0);
  compressedBtn_->OnClick.Bind<SettWin, &SettWin::OnCompressedClick>(this);
  Tmy_Label* compressed = CreateAppLabel(rtp, "Compressed", compressedBtn_->GetRight() + 2, compressedBtn_->GetTop());
  CreateAppComboBox(&compressedBox_, rtp, compressed->GetRight() + 2, compressedBtn_->GetTop() - 3, 80);
  compressedBtn_->SetLinkedControl(compressedBox_);
  compressedBox_->OnChange.Bind<SettWin, &SettWin::OnFormatChange>(this);
  CreateAppToggleButton(&uncompressedBtn_, rtp, "", fw, compressedBox_->GetBottom() + 3, th, kGroupFormat);
  uncompressedBtn_->SetSize(th, th);
  uncompressedBtn_->SetAllowAllUp(0);
  uncompressedBtn_->OnClick.Bind<SettWin, &SettWin::OnUncompressedClick>(this);
  Tmy_Label* uncompressed = CreateAppLabel(rtp, "Uncompressed", uncompressedBtn_->GetRight() + 2, uncompressedBtn_->GetTop());
  CreateAppComboBox(&uncompressedBox_, rtp, uncompressed->GetRight() + 2, uncompressedBtn_->GetTop() - 3, 80);
  uncompressedBtn_->SetLinkedControl(uncompressedBox_);
  uncompressedBox_->OnChange.Bind<SettWin, &SettWin::OnFormatChange>(this);
  const int boxLeft = uncompressedBox_->GetLeft();
  const int drop = uncompressedBox_->GetDropButton() ? uncompressedBox_->GetDropButton()->GetWidth() : 0;
  // Both combo boxes share the uncompressed box's left edge. Their width leaves room for the drop
  // button, which stands right of the box, plus a frame width. For a 280-pixel panel with the box
  // at 120, a 16-pixel drop button and a frame width of 5, the width is 139.
  const int boxWidth = width - boxLeft - drop - fw;
  compressedBox_->SetBounds(boxLeft, compressedBox_->GetTop(), boxWidth, compressedBox_->GetHeight());
  uncompressedBox_->SetBounds(boxLeft, uncompressedBox_->GetTop(), boxWidth, uncompressedBox_->GetHeight());
  CreateAppButton(&setBtn_, rtp, "Set", width - 55 - fw, uncompressedBox_->GetBottom() + 5, 55);
  setBtn_->OnClick.Bind<SettWin, &SettWin::OnSet>(this);
  rtp->SetSize(width, setBtn_->GetBottom() + fw);

  // The window height is the RTP group's bottom plus the button bar, the non-client height and
  // four frame widths.
  SetSize(GetWidth(), rtp->GetBottom() + GetButtonBar()->GetHeight() + GetNonClientHeight() + 4 * fw);
  LoadValues();
}

void SettWin::LoadValues() {
  // loading_ keeps OnFormatChange from calling UpdateSetButton while the lists are refilled; the
  // single call at the end covers them.
  loading_ = true;
  // The gain handler is detached so that showing the stored value does not send it back to the
  // Manager and the settings.
  auto saved = gainEdit_->OnValueChange;
  gainEdit_->OnValueChange.Clear();
  gainEdit_->SetValue(settings_->GetAudioGain());
  gainEdit_->OnValueChange = saved;
  rateBox_->Clear();
  char text[64];
  for (uint32_t i = 0; i < Manager::GetSampleRateCount(); ++i) {
    // A rate of 48000 gives "48 kHz".
    std::snprintf(text, sizeof text, "%u kHz", Manager::SampleRateFromIndex(i) / 1000);
    rateBox_->AddItem(text);
  }
  rateBox_->SetItemIndex(int(manager_->GetSampleRateIndex()));
  const ServerConfig* stored = settings_->GetServerConfig();
  (stored->compressed ? compressedBtn_ : uncompressedBtn_)->SetDown(1, 0);
  compressedBox_->Clear();
  const RtpAudioFormatTable* formats = GetRtpAudioFormats(false);
  int selected = 0;
  for (uint32_t i = 0; formats && i < formats->count; ++i) {
    compressedBox_->AddItem(formats->items[i].name);
    // If no payload type matches, or the stored format is uncompressed, the first compressed entry
    // is preselected.
    if (stored->compressed && formats->items[i].payloadType == stored->format.payloadType) selected = int(i);
  }
  // An empty list (no format table) gets no selection, and ChosenFormat then returns false for it.
  if (compressedBox_->GetItemCount()) compressedBox_->SetItemIndex(selected);
  FillUncompressedList();
  // The 44.1 kHz entry needs no call here: FillUncompressedList keeps the previous selection or
  // falls back to entry 0.
  if (!stored->compressed && stored->format.payloadType == kPayloadPcmRate) uncompressedBox_->SetItemIndex(1);
  const bool vsc = manager_->IsSecondaryOutputAvailable();
  vscName_->SetCaption(vsc ? TmyString(" ") + manager_->GetSecondaryOutput()->GetDeviceName()
                           : TmyString(" not found."), 1);
  (settings_->GetVscOn() ? onBtn_ : offBtn_)->SetDown(1, 0);
  loading_ = false;
  UpdateSetButton();
}

void SettWin::FillUncompressedList() {
  // Clear drops the selection, so it is saved first. The unsigned compare also turns -1 into "out
  // of range", which falls back to 0.
  const int selected = uncompressedBox_->GetItemIndex();
  uncompressedBox_->Clear();
  uncompressedBox_->AddItem("PCM, 44.1 kHz");
  char text[64];
  std::snprintf(text, sizeof text, "PCM, %u kHz",
                Manager::SampleRateFromIndex(manager_->GetSampleRateIndex()) / 1000);
  uncompressedBox_->AddItem(text);
  uncompressedBox_->SetItemIndex(unsigned(selected) < unsigned(uncompressedBox_->GetItemCount()) ? selected : 0);
}

bool SettWin::ChosenFormat(bool* compressed, uint8_t* payloadType) {
  *compressed = compressedBtn_->IsDown() != 0;
  if (!*compressed) {
    *payloadType = uncompressedBox_->GetItemIndex() > 0 ? kPayloadPcmRate : kPayloadPcm44;
    return true;
  }
  // No entry selected in the compressed list names no format: nothing to read, nothing to set.
  const RtpAudioFormatTable* formats = GetRtpAudioFormats(false);
  const int index = compressedBox_->GetItemIndex();
  if (!formats || index < 0 || uint32_t(index) >= formats->count) return false;
  *payloadType = formats->items[index].payloadType;
  return true;
}

void SettWin::UpdateSetButton() {
  const ServerConfig* stored = settings_->GetServerConfig();
  bool compressed = false;
  uint8_t payload = 0;
  bool changed = false;
  if (ChosenFormat(&compressed, &payload)) {
    // For a stored uncompressed kPayloadPcm44, picking the second entry gives kPayloadPcmRate, a
    // different value, so Set becomes enabled.
    changed = (stored->compressed != 0) != compressed || stored->format.payloadType != payload;
    if (!compressed) {
      char trace[64];
      std::snprintf(trace, sizeof trace, "Combo: %u, Payload: %u\n", unsigned(uncompressedBox_->GetItemIndex()),
                    unsigned(stored->format.payloadType));
      OutputDebugStringA(trace);
    }
  }
  setBtn_->Enable(changed);
  // The VSC availability is checked again on every call, not only when the dialog is built.
  vscPanel_->Enable(manager_->IsSecondaryOutputAvailable());
}

void SettWin::OnGainChange(TmyControl*) {
  const int32_t gain = int32_t(gainEdit_->GetValue());
  // The value is saved only when the Manager accepts it, so a rejected gain is not stored.
  if (manager_->SetAudioGain(gain)) settings_->SetAudioGain(gain);
}

void SettWin::OnSampleRateChange(TmyControl*) {
  const int index = rateBox_->GetItemIndex();
  if (index < 0) return;
  // The setting is stored, and the uncompressed list rebuilt with the new rate, only when the
  // Manager accepts the rate.
  if (manager_->SetAudioSampleRate(uint32_t(index), FALSE)) {
    settings_->SetAudioSampleRate(index);
    FillUncompressedList();
  }
}

void SettWin::OnVscClick(TmyControl*) {
  // The new on/off state is written first; the Manager then selects the secondary output.
  settings_->SetVscOn(onBtn_->IsDown());
  manager_->SelectSecondaryOutput();
}

void SettWin::OnCompressedClick(TmyControl* sender) {
  chosenToggle_ = static_cast<Tmy_Btn2*>(sender);
  UpdateSetButton();
}

void SettWin::OnUncompressedClick(TmyControl* sender) {
  UpdateSetButton();
  // The warning appears only when switching from the compressed toggle, not on repeated clicks of
  // the uncompressed one, because chosenToggle_ is updated after the check.
  if (sender != chosenToggle_)
    ShowAppMessage(GetHwnd(), "VORLIK Sonobuoy",
                   "This RTP audio-format requires higher network processing.\nIf dropouts in "
                   "audio-streaming occur, please reduce a number of the channel streams.",
                   MB_ICONASTERISK);
  chosenToggle_ = static_cast<Tmy_Btn2*>(sender);
}

void SettWin::OnFormatChange(TmyControl*) {
  // Selection changes raised during LoadValues are ignored.
  if (!loading_) UpdateSetButton();
}

void SettWin::OnSet(TmyControl*) {
  // The stored config is copied, and only the compressed flag, the payload type and the cleared
  // name are replaced before it is applied.
  ServerConfig record = *settings_->GetServerConfig();
  bool compressed = false;
  uint8_t payload = 0;
  if (!ChosenFormat(&compressed, &payload)) return;
  record.compressed = compressed ? 1 : 0;
  record.format.payloadType = payload;
  ClearRtpFormatName(&record);
  BOOL changed = FALSE;
  manager_->ApplyServerConfig(&changed, &record);
  // Re-comparing with the stored config afterwards disables Set once the stored format matches the
  // screen.
  UpdateSetButton();
}

LRESULT SettWin::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The reload message refills every control from the current settings without rebuilding the
  // dialog.
  if (message == kMsgSettingsReload) {
    LoadValues();
    return 0;
  }
  return AbstractModalWin::WndProc(message, wParam, lParam);
}
