#include "ui/bit_win.h"

#include "core/app_helpers.h"
#include "core/app_settings.h"
#include "framework/myLabel.h"
#include "manager/file_handler.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

namespace {
constexpr int kTemperatureLimits[3] = {70, 77, 72};
const char* const kTemperatureNames[3] = {"RF", "Backplane", "Power"};
constexpr int32_t kNoReading = -16384;
}  // namespace

BitWin::BitWin(TmyComponent* parent, Manager* manager, AppSettings* settings, bool demo,
               int minTemperature)
    : TmyComponent("Built-in Test", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
                   0, 0, 0, 385, 100, parent->GetHwnd()),
      manager_(manager),
      settings_(settings),
      demo_(demo),
      minTemperature_(minTemperature) {
  ApplyWindowLook(this, nullptr);
  const int fw = GetFrameWidth();
  const TmyString title = "built-in test";
  Tmy_Label* instructions = CreateAppLabel(
      this,
      TmyString("Make sure that the antenna is disconected from the receiver\nand the antenna input "
                "terminated with 50 ohm RF terminator before\nstarting to run the ") +
          title + "s. If it is not possible to disconnect\nthe antenna, make sure that there are no "
                  "signals present in the test bands.\n\nThe receiver must be idle before the " +
          title + "s are run, there must be\nno active tasks (recording, RTP streaming).",
      fw, fw);
  results_ = CreateAppLabel(this, "-\n-\n-", fw, instructions->GetBottom() + 2 * fw);
  temperatures_ = CreateAppLabel(this, "-\n-\n-\n-", fw, results_->GetBottom() + 2 * fw);
  Tmy_Label* note = nullptr;
  int bottom = temperatures_->GetBottom() + 2 * fw;
  if (demo_) {
    note = CreateAppLabel(this, "Built-in test is not available in demo mode.", fw, bottom);
    bottom = note->GetBottom() + 2 * fw;
  }
  CreateAppButton(&runBtn_, this, "Run test", GetClientWidth() / 2 - 75, bottom, 70);
  CreateAppButton(&closeBtn_, this, "Close", GetClientWidth() / 2 + 5, bottom, 70);
  runBtn_->OnClick.Bind<BitWin, &BitWin::OnRun>(this);
  closeBtn_->OnClick.Bind<BitWin, &BitWin::OnCloseClick>(this);
  SetClientSize(GetClientWidth(), closeBtn_->GetBottom() + 2 * fw);
  CentreOnParent(this);
  ShowResults();
  ShowTemperatures();
  UpdateState();
}

BitWin::~BitWin() = default;

void BitWin::ShowResults() {
  const BitInfo* info = settings_->GetBitInfo();
  const TmyString text = TmyString("BIT: ") + BitResultText(info, 1) + "    " + FormatBitResult(info, true) +
                         "\nLevel and frequency: " + FormatBitResult(info, false) +
                         "\nAttenuator: " + BitResultText(info, 2) + "    Preamplifier: " +
                         BitResultText(info, 4);
  results_->SetCaption(text, 1);
}

void BitWin::ShowTemperatures() {
  const VORLIK_DEVICE_STATE& state = manager_->GetDeviceStateRecord();
  TmyString text = TmyString("Temperatures (at least ") + FormatTemperature(minTemperature_) +
                   " required to run tests).";
  for (int i = 0; i < 3; ++i)
    text = text + "\n" + kTemperatureNames[i] + " (Max. " + FormatTemperature(kTemperatureLimits[i]) +
           "): " + FormatTemperature(state.Temperature[i]);
  temperatures_->SetCaption(text, 1);
}

bool BitWin::TemperaturesOk() {
  const VORLIK_DEVICE_STATE& state = manager_->GetDeviceStateRecord();
  for (int32_t t : state.Temperature)
    if (t == kNoReading || t < minTemperature_) return false;
  return true;
}

void BitWin::UpdateState() {
  FileHandler* files = manager_->GetFileHandler();
  const bool idle = !(files && !files->IsStopped()) && !settings_->GetStreamingOn();
  runBtn_->Enable(!demo_ && idle && TemperaturesOk() && !manager_->IsBuiltInTestRunning());
}

void BitWin::OnRun(TmyControl*) {
  // Enter reaches here too: a disabled "Run test" runs nothing.
  if (!runBtn_->IsEnabled()) return;
  if (manager_->StartBuiltInTest()) {
    ShowResults();
    UpdateState();
  }
}

void BitWin::OnCloseClick(TmyControl*) { ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0); }

void BitWin::ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) {
  TmyComponent::ChildKey(child, key, flags);
  if (*key == VK_RETURN) OnRun(nullptr);
  if (*key == VK_ESCAPE) OnCloseClick(nullptr);
}

LRESULT BitWin::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMsgBitDeviceState) {
    ShowTemperatures();
    UpdateState();
    return 0;
  }
  if (message == kMsgBitDone) {
    ShowResults();
    UpdateState();
    return 0;
  }
  if (message == WM_CLOSE) RestoreParentFocus(this);
  return TmyComponent::WndProc(message, wParam, lParam);
}
