// The RTP streaming page: the stream rows and the mode, Apply and Enable buttons.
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

// ---- RTP streaming page -----------------------------------------------------------------------

void Win::CreateStreamingPage() {
  Tmy_Tab* page = Tabs->AddPage("Configuration", -1);
  Tabs->ArrangeHeader();
  auto* pagePanel = new Tmy_Panel(page, 0, 0, 10, 10);
  pagePanel->SetAlign(kDockFill);
  pagePanel->SetFrameWidth(2);
  pagePanel->SetFrameKind(11);
  auto* buttons = new Tmy_Panel(pagePanel, 0, 0, 120, 10);
  buttons->SetAlign(kDockRight);
  const int h = ButtonHeight(this) + GapWidth(this);
  CreateAppToggleButton(&ManualBtn, buttons, "Manual", 8, 4, 100, kGroupMode);
  CreateAppToggleButton(&AutoBtn, buttons, "Auto", 8, 4 + h, 100, kGroupMode);
  ManualBtn->SetAllowAllUp(0);
  AutoBtn->SetAllowAllUp(0);
  ManualBtn->SetDown(1, 0);
  ManualBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  AutoBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  CreateAppButton(&ApplyBtn, buttons, "Apply", 8, 4 + 2 * h, 100);
  ApplyBtn->OnClick.Bind<Win, &Win::OnApplyClick>(this);
  CreateAppToggleButton(&EnableBtn, buttons, "Enable", 8, 4 + 3 * h, 100, kGroupEnable);
  EnableBtn->OnClick.Bind<Win, &Win::OnEnableClick>(this);

  rowsBar_ = new Tmy_ScrollBar(pagePanel, true, 0, 0, 15, 10, kDockRight);
  rowsBar_->OnChange.Bind<Win, &Win::OnStreamScroll>(this);
  rowsClip_ = new Tmy_Panel(pagePanel, 0, 0, 10, 10);
  rowsClip_->SetAlign(kDockFill);
  rowsClip_->SetFrameWidth(0);
  rowsPanel_ = new Tmy_Panel(rowsClip_, 0, 0, 500, 10);
  rowsPanel_->SetFrameWidth(0);
}

void Win::LayoutStreamRows() {
  if (!StreamRows.empty() || !manager_) return;
  const ChannelFrequencyList* list = manager_->GetChannelFrequencies();
  const uint32_t count = list ? list->count : 0;
  const int rowHeight = ButtonHeight(this) + kRowHeightExtra;
  const int gap = GapWidth(this);
  for (uint32_t i = 0; i < count; ++i) {
    StreamRowView row;
    row.channel = i + 1;
    row.panel = new Tmy_Panel(rowsPanel_, 0, int(i) * rowHeight, 500, rowHeight);
    row.panel->SetFrameWidth(0);
    char text[64];
    std::snprintf(text, sizeof text, "%2u  %s", row.channel, FormatHz(list->items[i], 3, 0).CStr());
    row.label = new Tmy_Label(text, row.panel, 4, 2, 130, rowHeight - 4);
    row.label->SetAlignment(0x41);
    CreateAppToggleButton(&row.active, row.panel, "Active", 140, 2, 60, kGroupRowActive);
    row.active->SetTag(i);
    row.active->OnClick.Bind<Win, &Win::OnRowActiveClick>(this);
    CreateAppToggleButton(&row.stream, row.panel, "Stream", 200 + gap, 2, 60, kGroupRowStream);
    row.stream->SetTag(i);
    row.stream->OnClick.Bind<Win, &Win::OnRowActiveClick>(this);
    row.address = new Tmy_Edit(row.panel, 270 + 2 * gap, 2, 220, rowHeight - 4, 0x41);
    ApplyScheme(row.address, kEditScheme);
    row.address->SetMaxLength(kStreamAddressSize - 1);
    row.address->OnChange.Bind<Win, &Win::OnRowEdited>(this);
    StreamRows.push_back(row);
  }
  rowsPanel_->SetSize(500, int(count) * rowHeight);
  OnWindowResize(nullptr);
  const int64_t visible = rowsClip_->GetHeight() / rowHeight;
  rowsBar_->SetRange(0, count ? count - 1 : 0, visible, 0, 0, count > visible ? count - visible : 0);
}

void Win::OnStreamScroll(TmyControl*) {
  const int rowHeight = ButtonHeight(this) + kRowHeightExtra;
  rowsPanel_->SetPosition(0, -int(rowsBar_->GetPosition()) * rowHeight);
}

void Win::ReloadStreamRows() {
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (StreamRowView& row : StreamRows) {
    const uint32_t i = row.channel - 1;
    if (!table || i >= table->count) continue;
    row.active->SetDown(table->items[i].active, 0);
    row.stream->SetDown(table->items[i].streamEnabled, 0);
    auto saved = row.address->OnChange;
    row.address->OnChange.Clear();
    row.address->SetText(table->items[i].address);
    row.address->OnChange = saved;
  }
  RebuildTunableChannels();
}

void Win::RebuildTunableChannels() {
  TunableChannels.clear();
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (uint32_t i = 0; table && i < table->count; ++i)
    if (table->items[i].active) TunableChannels.push_back(i + 1);
  FillChannelList();
}

StreamsConfigTable* Win::TableFromRows() {
  const StreamsConfigTable* stored = settings_->GetStreamsConfig();
  StreamsConfigTable* table = nullptr;
  if (!stored || !AllocListMessage(&table, stored->count)) return nullptr;
  table->count = stored->count;
  for (uint32_t i = 0; i < stored->count; ++i) table->items[i] = stored->items[i];
  for (const StreamRowView& row : StreamRows) {
    const uint32_t i = row.channel - 1;
    if (i >= table->count) continue;
    table->items[i].active = uint8_t(row.active->IsDown() ? 1 : 0);
    table->items[i].streamEnabled = uint8_t(row.stream->IsDown() ? 1 : 0);
    std::snprintf(table->items[i].address, sizeof table->items[i].address, "%s",
                  row.address->GetText().CStr());
  }
  return table;
}

void Win::OnRowActiveClick(TmyControl*) {
  RowsEdited = true;
  UpdateControlStates();
}

void Win::OnRowEdited(TmyControl*) {
  RowsEdited = true;
  UpdateControlStates();
}

// The wheel scrolls the stream rows while the Configuration page is up and the pointer is over
// them; elsewhere the window does nothing with it.
void Win::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  if (!Tabs || Tabs->GetSelected() != 1 || !rowsClip_) return;
  POINT cursor;
  GetCursorPos(&cursor);
  POINT origin = {0, 0};
  rowsClip_->ClientToScreen(&origin, 0);
  if (cursor.x < origin.x || cursor.y < origin.y || cursor.x > origin.x + rowsClip_->GetWidth() ||
      cursor.y > origin.y + rowsClip_->GetHeight())
    return;
  const int steps = int(int16_t(keysAndSteps >> 16));
  rowsBar_->SetPosition(rowsBar_->GetPosition() - 3 * steps);
}

void Win::OnApplyClick(TmyControl*) {
  if (!manager_) return;
  StreamsConfigTable* table = TableFromRows();
  if (!table) return;
  BOOL changed = FALSE;
  const uint16_t result = manager_->ApplyStreamsConfig(&changed, table);
  FreeListMessage(&table);
  if (result == kApplyRowFailed)
    ShowError("The configuration could not be applied.", "");
  else if (result == kApplyCountDiffers)
    ShowError("More channels are active than the receiver can tune.", "");
  RowsEdited = false;
  ReloadStreamRows();
  UpdateControlStates();
}

// Manual: the operator switches the rows; automatic: the activity threshold does.
void Win::OnModeClick(TmyControl*) {
  if (manager_) manager_->SetStreamsConfigManual(ManualBtn->IsDown());
  UpdateControlStates();
}

void Win::OnEnableClick(TmyControl*) {
  if (manager_) manager_->SetStreamingOn(EnableBtn->IsDown());
  UpdateControlStates();
}
