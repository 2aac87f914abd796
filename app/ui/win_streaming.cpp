// The RTP streaming page: the stream rows laid out in columns, the network adapter and multicast
// address with "Copy address", the Manual / Apply / Auto mode with the activity threshold, and
// the global Enable switch.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/app_helpers.h"
#include "framework/myLabel.h"
#include "framework/myLayout.h"
#include "net/socket_com.h"
#include "scopes/myLed.h"
#include "scopes/libscopes.h"
#include "scopes/myScope.h"
#include "scopes/myScopeZoomed.h"
#include "ui/app_look.h"
#include "ui/stream_rows.h"
#include "ui/win.h"
#include "ui/win_panels_common.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myNumEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"
#include "widgets/myTabs.h"

using namespace panels;

namespace {

constexpr int kFrameGap = 5;  // the main window's frame width
constexpr int kRuleWidth = 2;
constexpr int kModeButtonWidth = 55;
constexpr int kThresholdMin = -150;
constexpr int kThresholdMax = 0;
constexpr char kColumnCaption[] = "Channel / Frequency / RTP / Address";
enum : int { kGroupModeButtons = 40, kGroupEnableButton = 41 };
enum : int { kCopyToAll = 0, kCopyToActive = 1 };

// A 2-pixel rule between the page's parts and columns.
Tmy_Panel* NewRule(TmyControl* parent, int x, int y, int width, int height, int align) {
  auto* rule = new Tmy_Panel(parent, x, y, width, height);
  ApplyScheme(rule, kSplitterScheme);
  if (align) rule->SetAlign(align);
  return rule;
}

}  // namespace

// ---- building ---------------------------------------------------------------------------------

void Win::CreateStreamingPage() {
  Tmy_Tab* page = AddTabPage(Tabs, "Configuration");
  streamingPage_ = page;
  page->OnResize.Bind<Win, &Win::OnStreamingPageResize>(this);
  auto* pagePanel = new Tmy_Panel(page, 0, 0, 10, 10);
  pagePanel->SetAlign(kDockFill);
  pagePanel->SetFrameWidth(2);
  pagePanel->SetFrameKind(11);
  const int gap = GapWidth(this);

  // Network adapter, its multicast addresses and the copy of one address into the rows.
  adapterPanel_ = new Tmy_Panel(pagePanel, 0, 0, 10, 10);
  adapterPanel_->SetAlign(kDockTopInside);
  adapterPanel_->SetFrameWidth(0);
  CreateLabeledComboBox(&AdapterList, "Network adapter", adapterPanel_, 0, 3, 250);
  AdapterList->SetTextAlignment(0x41);
  CreateLabeledComboBox(&MulticastList, "Multicast address", adapterPanel_,
                        ComboBoxRight(AdapterList) + kFrameGap, 3, 110);
  CreateAppButton(&CopyAddressBtn, adapterPanel_, "Copy address", ComboBoxRight(MulticastList) + gap,
                  0, 80);
  CreateAppComboBox(&CopyDestList, adapterPanel_, CopyAddressBtn->GetRight() + gap, 0, 110);
  CopyDestList->SetTextAlignment(0x41);
  CopyDestList->AddItem("to all channels");     // kCopyToAll
  CopyDestList->AddItem("to active channels");  // kCopyToActive
  CopyDestList->SetItemIndex(kCopyToAll);
  adapterPanel_->SetSize(10, AdapterList->GetHeight());
  AdapterList->OnChange.Bind<Win, &Win::OnAdapterSelect>(this);
  MulticastList->OnChange.Bind<Win, &Win::OnMulticastSelect>(this);
  CopyDestList->OnChange.Bind<Win, &Win::OnCopyDestSelect>(this);
  CopyAddressBtn->OnClick.Bind<Win, &Win::OnCopyAddressClick>(this);

  auto* spacer = new Tmy_Panel(pagePanel, 0, 0, 10, kFrameGap / 2);
  spacer->SetAlign(kDockTopInside);
  spacer->SetFrameWidth(0);
  NewRule(pagePanel, 0, 0, 10, kRuleWidth, kDockTopInside);

  streamHeaderPanel_ = new Tmy_Panel(pagePanel, 0, 0, 10, 1);
  streamHeaderPanel_->SetAlign(kDockTopInside);
  streamHeaderPanel_->SetFrameWidth(0);
  StreamList.reset(new ScrollListPanel(pagePanel));

  // Mode, threshold and the streaming switch along the bottom.
  auto* strip = new Tmy_Panel(pagePanel, 0, 0, 10, ButtonHeight(this));
  strip->SetAlign(kDockBottomInside);
  strip->SetFrameWidth(0);
  CreateAppToggleButton(&ManualBtn, strip, "Manual", 0, 0, kModeButtonWidth, kGroupModeButtons);
  ManualBtn->SetAllowAllUp(0);
  ManualBtn->SetDown(1, 0);
  CreateAppButton(&ApplyBtn, strip, "Apply", ManualBtn->GetRight(), 0, kModeButtonWidth);
  CreateAppToggleButton(&AutoBtn, strip, "Auto", ApplyBtn->GetRight() + GetTextHeight(), 0,
                        kModeButtonWidth, kGroupModeButtons);
  AutoBtn->SetAllowAllUp(0);
  ManualBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  AutoBtn->OnClick.Bind<Win, &Win::OnModeClick>(this);
  ApplyBtn->OnClick.Bind<Win, &Win::OnApplyClick>(this);
  thresholdPanel_ = new Tmy_Panel(strip, AutoBtn->GetRight() + gap, 0, 10, ButtonHeight(this));
  thresholdPanel_->SetFrameWidth(0);
  Tmy_Label* threshold = CreateAppLabel(thresholdPanel_, "Treshold", 0, 3);
  CreateAppIntEdit(&ThresholdEdit, thresholdPanel_, threshold->GetRight() + gap, 0, 65, kThresholdMin,
                   kThresholdMin, kThresholdMax);
  ThresholdEdit->SetUnit("dBm");
  ThresholdEdit->OnValueChange.Bind<Win, &Win::OnThresholdChange>(this);
  TmyControl* spin = ThresholdEdit->GetSpin();
  thresholdPanel_->SetSize(spin ? spin->GetRight() : ThresholdEdit->GetRight(), ButtonHeight(this));
  AutoBtn->SetLinkedControl(thresholdPanel_);

  auto* enablePanel = new Tmy_Panel(strip, 0, 0, 10, ButtonHeight(this));
  enablePanel->SetFrameWidth(0);
  Tmy_Label* caption = CreateAppLabel(enablePanel, "RTP streaming", 0, 3);
  CreateAppToggleButton(&EnableBtn, enablePanel, "Enable", caption->GetRight() + gap, 0,
                        kModeButtonWidth, kGroupEnableButton);
  EnableBtn->OnClick.Bind<Win, &Win::OnEnableClick>(this);
  enablePanel->SetSize(EnableBtn->GetRight(), ButtonHeight(this));
  enablePanel->SetPosition(strip->GetWidth() - enablePanel->GetWidth(), 0);
  enablePanel->SetAnchors(kAnchorRight | kAnchorCentreV);
  NewRule(pagePanel, 0, 0, 10, kRuleWidth, kDockBottomInside);
}

// One row per channel of the receiver's plan; a wheel step scrolls two rows.
void Win::BuildStreamRows() {
  if (!manager_) return;
  LastActiveRow = nullptr;
  for (uint32_t i = StreamRows.Count(); i-- > 0;) StreamRows.Delete(i);
  const ChannelFrequencyList* list = manager_->GetChannelFrequencies();
  for (uint32_t i = 0; list && i < list->count; ++i) {
    auto* row = new StreamConfigPnl(StreamList->GetContent(), int(i), 0, 0, list->items[i]);
    row->OnRowChange.Bind<Win, &Win::OnStreamRowChange>(this);
    StreamRows.Add(row);
  }
  if (StreamRows.Count()) StreamList->SetLineStep(2 * StreamRows[0]->GetHeight());
  LayoutStreamRows();
}

void Win::OnStreamingPageResize(TmyControl*) {
  LayoutStreamRows(); }

// The rows in as many columns as fit, channel order down each column, with a header above every
// column and rules between them.
void Win::LayoutStreamRows() {
  if (!StreamList) return;
  for (Tmy_Panel* rule : ColumnRules) delete rule;
  ColumnRules.clear();
  const uint32_t n = StreamRows.Count();
  if (!n) return;
  const int w = StreamRows[0]->GetWidth();
  const int h = StreamRows[0]->GetHeight();
  const uint32_t c = uint32_t(StreamList->GetContent()->GetWidth() / (w + kRuleWidth));
  if (c == 0) return;
  if (ColumnHeaders.size() != c) {
    for (Tmy_Label* header : ColumnHeaders) delete header;
    ColumnHeaders.clear();
  }
  for (Tmy_Panel* rule : HeaderRules) delete rule;
  HeaderRules.clear();
  StreamList->SetContentHeight(h * int(RowsInColumn(n, c, 0)));
  const int contentHeight = StreamList->GetContent()->GetHeight();
  int x = 0;
  uint32_t i = 0;
  for (uint32_t column = 0; column < c && i < n; ++column) {
    if (column >= ColumnHeaders.size()) {
      auto* header = new Tmy_Label(kColumnCaption, streamHeaderPanel_, x, 0, w, h);
      header->SetAlignment(0x44);
      if (ColumnHeaders.empty()) streamHeaderPanel_->SetSize(streamHeaderPanel_->GetWidth(), h);
      ColumnHeaders.push_back(header);
    }
    const uint32_t rows = RowsInColumn(n, c, column);
    for (uint32_t k = 0; k < rows; ++k, ++i) StreamRows[i]->SetPosition(x, int(k) * h);
    if (i == n) break;
    ColumnRules.push_back(NewRule(StreamList->GetContent(), x + w, 0, kRuleWidth, contentHeight, 0));
    HeaderRules.push_back(NewRule(streamHeaderPanel_, x + w, 0, kRuleWidth, h, 0));
    x += w + kRuleWidth;
  }
}

// ---- rows -------------------------------------------------------------------------------------

void Win::ReloadStreamRows() {
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (uint32_t i = 0; table && i < StreamRows.Count() && i < table->count; ++i)
    StreamRows[i]->SetRow(table->items[i]);
  RebuildTunableChannels();
  RowsEdited = false;
  if (AudioScope) AudioScope->ClearTraces();
}

void Win::RebuildTunableChannels() {
  TunableChannels.clear();
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  for (uint32_t i = 0; table && i < table->count; ++i)
    if (table->items[i].active) TunableChannels.push_back(i + 1);
  FillChannelList();
}

void Win::OnStreamRowChange(StreamConfigPnl* row, int flag) {
  if (manager_)
    LimitActiveRows(StreamRows, row, flag, manager_->GetActiveChannelLimit(),
                    settings_->GetStreamingOn() != 0, &LastActiveRow);
  RowsEdited = true;
  UpdateControlStates();
}

StreamsConfigTable* Win::TableFromRows() {
  StreamsConfigTable* table = nullptr;
  if (!AllocListMessage(&table, StreamRows.Count())) return nullptr;
  table->count = StreamRows.Count();
  for (uint32_t i = 0; i < table->count; ++i) StreamRows[i]->GetRow(&table->items[i]);
  return table;
}

// The Manager keeps at most the receiver's number of active rows and reports the applied table
// through its event, which reloads the rows; a failure leaves the edits and Apply as they are.
void Win::ApplyStreamRows() {
  if (!manager_) return;
  StreamsConfigTable* table = TableFromRows();
  if (!table) return;
  BOOL changed = FALSE;
  manager_->ApplyStreamsConfig(&changed, table);
  FreeListMessage(&table);
}

void Win::OnApplyClick(TmyControl*) { ApplyStreamRows(); }

// The wheel scrolls the rows while the Configuration page is up and the pointer is over them or
// their headers.
void Win::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  if (!Tabs || !StreamList || Tabs->GetPage(Tabs->GetSelected()) != streamingPage_) return;
  POINT cursor;
  GetCursorPos(&cursor);
  TmyControl* list = StreamList->GetOuter();
  POINT origin = {0, 0};
  list->ClientToScreen(&origin, 0);
  const int header = ColumnHeaders.empty() ? 0 : ColumnHeaders[0]->GetHeight();
  if (cursor.x < origin.x || cursor.x > origin.x + list->GetWidth() || cursor.y < origin.y - header ||
      cursor.y > origin.y + list->GetHeight())
    return;
  StreamList->ScrollLines(int(int16_t(keysAndSteps >> 16)));
}

// ---- mode, threshold and streaming ------------------------------------------------------------

// Manual: the operator switches the rows; automatic: the activity threshold does.
void Win::OnModeClick(TmyControl*) {
  if (manager_) manager_->SetStreamsConfigManual(ManualBtn->IsDown());
  UpdateControlStates();
}

void Win::SetManualMode(bool manual) {
  for (uint32_t i = 0; i < StreamRows.Count(); ++i) StreamRows[i]->Enable(manual);
  if (manual && ActivityView) ActivityView->ClearTraces();
}

// On the Manager's tick while automatic: the channels whose smoothed activity reaches the
// threshold become active, the lowest channels first, as many as the receiver can run.
void Win::AutoActivateRows() {
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  // A tick still queued when manual mode began decides nothing.
  if (!manager_ || !table || settings_->GetStreamsConfigManual() || table->count != StreamRows.Count())
    return;
  std::vector<StreamConfigRow> rows(table->count);
  const bool changed =
      ChooseActiveRows(table, SmoothLevels, float(settings_->GetActivityTreshold()),
                       manager_->GetActiveChannelLimit(), settings_->GetStreamingOn() != 0, rows.data());
  for (uint32_t i = 0; i < table->count; ++i) StreamRows[i]->SetRow(rows[i]);
  if (changed) ApplyStreamRows();
}

// The line on the activity panel follows the edit at once; the stored value serves the
// automatic activation and the next start.
void Win::OnThresholdChange(TmyControl*) {
  const int dbm = int(ThresholdEdit->GetValue());
  settings_->SetActivityTreshold(dbm);
  ThresholdLine[0] = ThresholdLine[1] = float(dbm);
  DrawThresholdLine();
}

void Win::OnEnableClick(TmyControl*) {
  if (manager_) manager_->SetStreamingOn(EnableBtn->IsDown());
  UpdateControlStates();
}

// The page as stored for the opened receiver: rows and their mode, threshold, copy destination
// and the streaming switch.
void Win::ShowStreamingSettings() {
  const bool manual = settings_->GetStreamsConfigManual() != 0;
  SetManualMode(manual);
  SetIntEditValueQuietly(ThresholdEdit, settings_->GetActivityTreshold());
  const auto savedDest = CopyDestList->OnChange;
  CopyDestList->OnChange.Clear();
  CopyDestList->SetItemIndex(settings_->GetNetAdapterAddrCopyDest() == kCopyToActive ? kCopyToActive
                                                                                      : kCopyToAll);
  CopyDestList->OnChange = savedDest;
  EnableBtn->SetDown(settings_->GetStreamingOn(), 0);
  OnEnableClick(nullptr);
}

// The page's part of the control-state refresh.
void Win::UpdateStreamingStates() {
  const bool manual = settings_->GetStreamsConfigManual() != 0;
  adapterPanel_->Enable(manual);
  // The button going down first: the group never has both up.
  if (manual)
    ManualBtn->SetDown(1, 0);
  else
    AutoBtn->SetDown(1, 0);
  ApplyBtn->Enable(ManualBtn->IsDown() && RowsEdited);
}

// ---- network adapter and multicast address ----------------------------------------------------

// SocketCom has listed the adapters that joined IPv4 multicast groups.
void Win::FillAdapterList() {
  SocketCom* com = manager_ ? manager_->GetSocketCom() : nullptr;
  std::vector<NetAdapterAddrs> adapters;  // one copy: the list may be rebuilt meanwhile
  if (com) adapters = com->GetAdapterList();
  // Every streams restart lists the adapters again: the same list leaves the operator's choice
  // (and a drop-down list the operator has open) alone.
  std::vector<std::wstring> names;
  for (const NetAdapterAddrs& adapter : adapters) names.push_back(adapter.description);
  if (!names.empty() && names == listedAdapters_) return;
  listedAdapters_ = names;
  const auto saved = AdapterList->OnChange;
  AdapterList->OnChange.Clear();
  AdapterList->Clear();
  AdapterList->OnChange = saved;
  if (adapters.empty()) return;
  const TmyString stored = settings_->GetNetAdapter();
  int chosen = 0, index = 0;
  for (const NetAdapterAddrs& adapter : adapters) {
    const TmyString name(adapter.description.c_str(), CP_ACP, -1);
    AdapterList->AddItem(name);
    if (std::strcmp(name.CStr(), stored.CStr()) == 0) chosen = index;
    ++index;
  }
  AdapterList->SetItemIndex(chosen);
}

// The adapter's multicast groups, and among them the stored address (else the first).
void Win::OnAdapterSelect(TmyControl*) {
  settings_->SetNetAdapter(AdapterList->GetText());
  const auto saved = MulticastList->OnChange;
  MulticastList->OnChange.Clear();
  MulticastList->Clear();
  MulticastList->OnChange = saved;
  SocketCom* com = manager_ ? manager_->GetSocketCom() : nullptr;
  const int selected = AdapterList->GetItemIndex();
  std::vector<NetAdapterAddrs> adapters;  // one copy: the list may be rebuilt meanwhile
  if (com) adapters = com->GetAdapterList();
  if (selected < 0 || size_t(selected) >= adapters.size()) return;
  // The list and the search both use the selected entry, also when two adapters share a name.
  const NetAdapterAddrs& adapter = adapters[size_t(selected)];
  const Pack_NetAddr stored = *settings_->GetNetAdapterAddr();
  int chosen = -1, index = 0;
  for (const Pack_NetAddr& address : adapter.addresses) {
    MulticastList->AddItem(FormatIPv4(&address));
    if (chosen < 0 && std::memcmp(address.bytes, stored.bytes, sizeof stored.bytes) == 0) chosen = index;
    ++index;
  }
  MulticastList->SetItemIndex(chosen < 0 ? 0 : chosen);
}

void Win::OnMulticastSelect(TmyControl*) {
  uint8_t octets[8] = {};
  if (inet_pton(AF_INET, MulticastList->GetText().CStr(), octets) != 1) return;
  settings_->SetNetAdapterAddr(*CopyNetAddr(octets));
}

void Win::OnCopyDestSelect(TmyControl*) {
  settings_->SetNetAdapterAddrCopyDest(CopyDestList->GetItemIndex() == kCopyToActive ? kCopyToActive
                                                                                      : kCopyToAll);
}

// The chosen multicast address into every row (or every active, streaming row), each row keeping
// its own port; the rows then count as edited.
void Win::OnCopyAddressClick(TmyControl*) {
  const TmyString address = MulticastList->GetText();
  // Without an adapter there is no address: the rows' hosts are not wiped.
  if (address.Length() == 0) return;
  const StreamsConfigTable* table = settings_->GetStreamsConfig();
  const bool activeOnly = CopyDestList->GetItemIndex() == kCopyToActive;
  for (uint32_t i = 0; table && i < table->count && i < StreamRows.Count(); ++i) {
    const StreamConfigRow& row = table->items[i];
    if (activeOnly && !(row.active && row.streamEnabled)) continue;
    TmyString host, port;
    SplitHostPort(&host, &port,
                  TmyString(row.address, uint32_t(strnlen(row.address, sizeof row.address))));
    StreamRows[i]->SetAddress(FormatHostPort(address, uint32_t(std::atoi(port.CStr()))));
  }
}
