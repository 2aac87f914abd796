// The main window's panels and the receiver panel with its handlers; the other panels have files
// of their own.
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"
#include "scopes/myLed.h"
#include "scopes/myScope.h"
#include "scopes/mySMeter.h"
#include "ui/app_look.h"
#include "ui/marker_win.h"
#include "ui/rec_modes.h"
#include "framework/myMenu.h"
#include "ui/win.h"
#include "foundation/myFileSystem.h"
#include "foundation/myFormat.h"
#include "foundation/mySysInfo.h"
#include "manager/file_handler.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"
#include "widgets/myEdit.h"
#include "widgets/mySelection.h"
#include "widgets/myNumEdit.h"
#include "widgets/myLabels.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySplitter.h"
#include "widgets/myTabs.h"
#include "ui/win_panels_common.h"

using namespace panels;

void Win::BuildPanels() {
  // First, so that the recording group lies over the panels created after it.
  CreateRecordingPanel();
  CreateTabsPanel();
  PlaceRecordingGroup();
  // The splitter's limits are the shared layout constants: kTabsMinHeight (238) for the size it
  // keeps and kMinActivityHeight (100) for what it must leave.
  splitter_ = new Tmy_Splitter(this, kDockTopInside, 5);
  ApplyScheme(splitter_, kSplitterScheme);
  splitter_->SetMinSize(kTabsMinHeight);
  splitter_->SetMinRemain(kMinActivityHeight);
  // The activity panel is created before the receiver panel, and both come after the splitter, so
  // each is laid out against the ones created before it.
  CreateActivityPanel();
  CreateReceiverPanel();
  // A 2-pixel strip with the splitter's look, docked at the bottom after the receiver panel.
  separator_ = new Tmy_Panel(this, 0, 0, 0, 2);
  ApplyScheme(separator_, kSplitterScheme);
  separator_->SetAlign(kDockBottomInside);
}

// ---- receiver panel ---------------------------------------------------------------------------

void Win::CreateReceiverPanel() {
  // The height of 30 holds only until the row's contents are known; the last line of this method
  // sets the real height.
  receiverPanel_ = new Tmy_Panel(this, 0, 0, GetClientWidth(), 30);
  receiverPanel_->SetAlign(kDockBottomInside);
  const int frame = GetFrameWidth();
  // The row holds the logo and the Power button, and it is sized only after both exist.
  auto* row = new Tmy_Panel(receiverPanel_, 0, frame, 10, 10);
  HBITMAP bitmap = LoadBitmapA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(kLogoResource));
  logo_ = new TmyLogo(row, 0, 2, bitmap, 0xFFD9D9);
  ApplyScheme(logo_, kWindowScheme);
  // Deleted right after the logo is built; a failed load returns nullptr, and nothing is deleted
  // then.
  if (bitmap) DeleteObject(bitmap);
  CreateAppToggleButton(&PowerBtn, row, "Power", logo_->GetRight() + 12, 0, 55, kGroupPower);
  PowerBtn->OnClick.Bind<Win, &Win::OnPowerClick>(this);
  // The row is as tall as the taller of the Power button and the logo's bottom edge; a 24-pixel
  // button beside a logo ending at 20 gives 24.
  const int rowHeight = PowerBtn->GetHeight() > logo_->GetBottom() ? PowerBtn->GetHeight() : logo_->GetBottom();
  row->SetSize(PowerBtn->GetRight(), rowHeight);
  // Width + frame - rowWidth - 2*frame puts the row's right edge one frame inside the panel; a
  // panel 800 wide with frame 2 and row 300 gives x = 498.
  row->SetPosition(receiverPanel_->GetWidth() + frame - row->GetWidth() - 2 * frame, frame);
  row->SetAnchors(0x12);

  // The attenuator panel sits at the left edge, its top level with the Power button inside the
  // row.
  attenPanel_ = new Tmy_Panel(receiverPanel_, frame, row->GetTop() + PowerBtn->GetTop(), 10, 10);
  CreateAppToggleButton(&AttenBtn, attenPanel_, "Atten", 0, 0, 55, kGroupAtten);
  AttenBtn->OnClick.Bind<Win, &Win::OnAttenClick>(this);
  CreateAppComboBox(&AttenList, attenPanel_, AttenBtn->GetRight(), 2, 50);
  // There are seven items, 3 to 21 dB in steps of 3, so item i means (i + 1) * 3 dB; OnAttenClick
  // and ShowAttenuator both rely on this mapping.
  for (int db = 3; db <= 21; db += 3) AttenList->AddItem(TmyString(IntToString(db, 0, 0)) + " dB");
  AttenList->SetItemIndex(0);
  AttenList->OnChange.Bind<Win, &Win::OnAttenClick>(this);
  AttenBtn->SetLinkedControl(AttenList);
  // The list's right edge includes its drop button when there is one, so Preamp starts past the
  // whole combo.
  const int listRight = AttenList->GetRight() + (AttenList->GetDropButton() ? AttenList->GetDropButton()->GetWidth() : 0);
  CreateAppToggleButton(&PreampBtn, attenPanel_, "Preamp", listRight + GapWidth(this), 0, 55, kGroupPreamp);
  PreampBtn->OnClick.Bind<Win, &Win::OnPreampClick>(this);
  attenPanel_->SetSize(PreampBtn->GetRight(), PreampBtn->GetHeight());
  // The final height is the row plus one frame above and one below.
  receiverPanel_->SetSize(receiverPanel_->GetWidth(), rowHeight + 2 * frame);
}

void Win::OnPowerClick(TmyControl*) {
  if (manager_) {
    const BOOL done = manager_->SetPower(PowerBtn->IsDown());
    // Read at once after SetPower, before any later call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    // The button shows the receiver's power as the Manager has it, whatever the click asked.
    PowerBtn->SetDown(settings_->GetPowerOn() != 0, 0);
    if (!done) ShowError("Switching the receiver power failed.", "Error = " + FormatErrorCode(error) + ".");
  }
  // Runs even without a Manager, so the controls always reflect the current state.
  UpdateControlStates();
}

void Win::OnAttenClick(TmyControl*) {
  const int index = AttenList->GetItemIndex();
  // Button up sends 0 dB; button down sends (index + 1) * 3, so index 2 gives 9 dB. A list with no
  // selection (-1) counts as index 0, which gives 3 dB.
  const uint32_t db = AttenBtn->IsDown() ? uint32_t(index < 0 ? 0 : index) * 3 + 3 : 0;
  // The setting is stored only when the Manager accepts the value; a refused value leaves the
  // stored attenuation unchanged.
  if (manager_ && manager_->SetAttenuator(db)) settings_->SetAtten(uint8_t(db));
  // The spectrum range is updated even when the change was refused.
  UpdateSpectrumRange();
  UpdateControlStates();
}

// A stored or confirmed attenuation: the button down when not 0, the list on its step.
void Win::ShowAttenuator(uint32_t db) {
  AttenBtn->SetDown(db != 0, 0);
  // 0 and out-of-range values set only the button and leave the list where it was; 9 dB selects
  // index 9 / 3 - 1 = 2.
  if (db < 3 || db > 21) return;
  // The handler is detached while the index is set, so the programmatic change does not run
  // OnAttenClick and send the value to the Manager again.
  auto saved = AttenList->OnChange;
  AttenList->OnChange.Clear();
  AttenList->SetItemIndex(int(db / 3) - 1);
  AttenList->OnChange = saved;
}

void Win::OnPreampClick(TmyControl*) {
  // The setting follows only a preamp state the Manager accepted; on refusal the button stays as
  // it was clicked.
  if (manager_ && manager_->SetPreamplifier(PreampBtn->IsDown()))
    settings_->SetPreampOn(PreampBtn->IsDown());
}
