#include "ui/bit_win.h"

#include "core/app_helpers.h"
#include "core/app_settings.h"
#include "framework/myLabel.h"
#include "manager/file_handler.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myPanel.h"
#include "widgets/myStringGrid.h"

namespace {
constexpr int kTemperatureLimits[3] = {70, 77, 72};
const char* const kTemperatureNames[3] = {"RF", "Backplane", "Power"};
constexpr int32_t kNoReading = -16384;

struct BitRowText {
  char label[100];
  char value[100];
};
const BitRowText kBitRows[3] = {{"BIT", "-"}, {"-", "-"}, {"-", "-"}};
const BitRowText kAttenuatorRows[3] = {{"Attenuator", "-"}, {" ", " "}, {"Preamplifier", "-"}};
const BitRowText kTemperatureRows[3] = {{"RF", "-"}, {"Backplane", "-"}, {"Power", "-"}};

// A panel at (x, y) holding a two-column grid with the table's labels, as high as its rows.
TmyStringGrid* CreateInfoGrid(TmyControl* parent, int x, int y, int width, const BitRowText* rows) {
  auto* panel = new Tmy_Panel(parent, x, y, width, 0);
  TmyStringGrid* grid = CreateAppGrid(panel, 3, 2);
  for (int c = 0; c < 2; ++c) {
    grid->SetColumnWidth(c, width / 2);
    grid->SetColumnAlignment(c, 0x41);
  }
  for (int r = 0; r < 3; ++r) grid->SetCell(r, 0, rows[r].label);
  // The rows and the grid's frame above and below them, plus whatever the panel keeps round it.
  const int wanted = 3 * grid->GetRowHeight() + 2 * kGridScheme.frameWidth;
  panel->SetSize(width, wanted);
  panel->Arrange();
  panel->SetSize(width, wanted + (panel->GetHeight() - grid->GetHeight()));
  panel->Arrange();
  return grid;
}

Tmy_Panel* CreateSeparator(TmyControl* parent, int y) {
  auto* line = new Tmy_Panel(parent, 0, y, parent->GetClientWidth(), 2);
  ApplyScheme(line, kSplitterScheme);
  return line;
}

int PanelBottom(TmyStringGrid* grid) { return grid->GetParent()->GetBottom(); }
}  // namespace

COLORREF BitResultColour(const BitInfo* info, uint8_t mask, bool realReceiver, bool running,
                         COLORREF text, COLORREF disabled) {
  if (!realReceiver) return disabled;
  if (info->testTime != 0 && !running) return (info->passed & mask) ? 0x00FF00 : 0x0000FF;
  return text;
}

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
  const int width = GetClientWidth() - 2 * fw;
  Tmy_Panel* line = CreateSeparator(this, instructions->GetBottom() + fw);
  bitGrid_ = CreateInfoGrid(this, fw, line->GetBottom() + fw, width, kBitRows);
  bitGrid_->OnDrawCell.Bind<BitWin, &BitWin::OnBitCellColour>(this);
  line = CreateSeparator(this, PanelBottom(bitGrid_) + fw);
  attenuatorGrid_ = CreateInfoGrid(this, fw, line->GetBottom() + fw, width, kAttenuatorRows);
  attenuatorGrid_->OnDrawCell.Bind<BitWin, &BitWin::OnAttenuatorCellColour>(this);
  line = CreateSeparator(this, PanelBottom(attenuatorGrid_) + fw);
  Tmy_Label* heading = CreateAppLabel(
      this, TmyString("Temperatures (at least ") + FormatTemperature(minTemperature_) + " required to run tests).",
      fw, line->GetBottom() + fw);
  temperatureGrid_ = CreateInfoGrid(this, fw, heading->GetBottom() + fw, width, kTemperatureRows);
  bitGrid_->SetCell(1, 0, FormatDbm(-37) + " - " + FormatDbm(-31));
  bitGrid_->SetCell(2, 0, FormatHzDefault(147000000) + " - " + FormatHzDefault(157000000));
  for (int i = 0; i < 3; ++i)
    temperatureGrid_->SetCell(i, 0, TmyString(kTemperatureRows[i].label) + " (Max. " +
                                        FormatTemperature(kTemperatureLimits[i]) + ")");
  Tmy_Label* note = nullptr;
  int bottom = PanelBottom(temperatureGrid_) + 2 * fw;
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
  ResetResults();
  ShowResults();
  ShowTemperatures();
  UpdateState();
}

BitWin::~BitWin() = default;

void BitWin::ResetResults() {
  for (int r = 0; r < 3; ++r) {
    bitGrid_->SetCell(r, 1, kBitRows[r].value);
    attenuatorGrid_->SetCell(r, 1, kAttenuatorRows[r].value);
  }
}

void BitWin::ShowResults() {
  const BitInfo* info = settings_->GetBitInfo();
  bitGrid_->SetCell(0, 1, BitResultText(info, 1));
  bitGrid_->SetCell(1, 1, FormatBitResult(info, true));
  bitGrid_->SetCell(2, 1, FormatBitResult(info, false));
  attenuatorGrid_->SetCell(0, 1, BitResultText(info, 2));
  attenuatorGrid_->SetCell(2, 1, BitResultText(info, 4));
}

void BitWin::ShowTemperatures() {
  const VORLIK_DEVICE_STATE& state = manager_->GetDeviceStateRecord();
  for (int i = 0; i < 3; ++i) temperatureGrid_->SetCell(i, 1, FormatTemperature(state.Temperature[i]));
}

COLORREF BitWin::ResultColour(uint8_t mask) {
  return BitResultColour(settings_->GetBitInfo(), mask, !demo_, manager_->IsBuiltInTestRunning(), GetTextColour(),
                         GetDisabledTextColour());
}

void BitWin::OnBitCellColour(TmyControl*, TmyGridCell* cell) {
  if (cell->row == 0 && cell->column == 1) cell->textColour = ResultColour(1);
}

void BitWin::OnAttenuatorCellColour(TmyControl*, TmyGridCell* cell) {
  if (cell->column != 1) return;
  if (cell->row == 0) cell->textColour = ResultColour(2);
  if (cell->row == 2) cell->textColour = ResultColour(4);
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
  for (TmyStringGrid* grid : {bitGrid_, attenuatorGrid_, temperatureGrid_}) grid->GetParent()->Enable(!demo_);
  runBtn_->Enable(!demo_ && idle && TemperaturesOk() && !manager_->IsBuiltInTestRunning());
}

void BitWin::OnRun(TmyControl*) {
  // Enter reaches here too: a disabled "Run test" runs nothing.
  if (!runBtn_->IsEnabled()) return;
  if (manager_->StartBuiltInTest()) {
    ResetResults();
    bitGrid_->SetCell(0, 1, "Testing");
    attenuatorGrid_->SetCell(0, 1, "Testing");
    attenuatorGrid_->SetCell(2, 1, "Testing");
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
