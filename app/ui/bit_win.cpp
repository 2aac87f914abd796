/*
 * Lays out and drives the Built-in Test dialog. CreateContents stacks three two-column grids (test
 * results, attenuator and preamplifier results, temperatures) under the instructions, with
 * separator lines between them, and a demo note docked at the bottom. Stored results come from the
 * settings' BitInfo and temperatures from the manager's device-state record. The dialog refreshes
 * on two private window messages and starts a test from OnOk. The free functions BitResultColour
 * and BitRunAllowed hold the colour and enablement rules, and UpdateState and the cell-draw
 * handlers apply them.
 */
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
// Per temperature row, in the order RF, Backplane, Power. These limits appear only in the row
// labels and take no part in BitRunAllowed.
constexpr int kTemperatureLimits[3] = {70, 77, 72};
const char kTitle[] = "Built-in Test";
// A temperature with this value counts as having no reading, and it blocks a test.
constexpr int32_t kNoReading = -16384;

struct BitRowText {
  char label[100];
  char value[100];
};
// Initial label and value text per row; the value "-" is shown until a result is written.
// FillLabels replaces the labels of test rows 1 and 2. Attenuator row 1 is a blank spacer that
// never receives a result.
const BitRowText kBitRows[3] = {{"BIT", "-"}, {"-", "-"}, {"-", "-"}};
const BitRowText kAttenuatorRows[3] = {{"Attenuator", "-"}, {" ", " "}, {"Preamplifier", "-"}};
const BitRowText kTemperatureRows[3] = {{"RF", "-"}, {"Backplane", "-"}, {"Power", "-"}};

// A panel at (x, y) holding a two-column grid with the table's labels, as high as its rows.
TmyStringGrid* CreateInfoGrid(TmyControl* parent, int x, int y, int width, const BitRowText* rows) {
  // The panel starts with height 0; it is sized only after the grid's row height is known.
  auto* panel = new Tmy_Panel(parent, x, y, width, 0);
  TmyStringGrid* grid = CreateAppGrid(panel, 3, 2);
  for (int c = 0; c < 2; ++c) {
    // Each column is half the width, so an odd width leaves one pixel unused.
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
  // Spans the parent's client width at a height of 2 pixels.
  auto* line = new Tmy_Panel(parent, 0, y, parent->GetClientWidth(), 2);
  ApplyScheme(line, kSplitterScheme);
  return line;
}

// The grid fills its panel, so the panel's bottom is where the next block starts.
int PanelBottom(TmyStringGrid* grid) { return grid->GetParent()->GetBottom(); }
}  // namespace

COLORREF BitResultColour(const BitInfo* info, uint8_t mask, bool realReceiver, bool running,
                         COLORREF text, COLORREF disabled) {
  // The order of the checks matters. Demo mode always greys the cell, even when a result is
  // stored. A stored result, meaning testTime is not 0, shows green or red only while no test
  // runs; during a test, or with no result stored, the plain text colour is used.
  if (!realReceiver) return disabled;
  if (info->testTime != 0 && !running) return (info->passed & mask) ? 0x00FF00 : 0x0000FF;
  return text;
}

bool BitRunAllowed(bool realReceiver, const int32_t temperatures[3], int minTemperature,
                   bool running, bool filesBusy, bool streaming) {
  if (!realReceiver || running || filesBusy || streaming) return false;
  // All three readings must be valid and at least the minimum. For example, with a minimum of 20,
  // the readings 25, kNoReading and 30 refuse the test.
  for (int i = 0; i < 3; ++i)
    if (temperatures[i] == kNoReading || temperatures[i] < minTemperature) return false;
  return true;
}

TmyString Capitalize(const TmyString& text) {
  // The whole text is lower-cased and then only an ASCII first letter is raised, so "Built-in
  // Test" becomes "Built-in test".
  TmyString result = text.ToLower();
  char* first = const_cast<char*>(result.CStr());
  if (*first >= 'a' && *first <= 'z') *first = char(*first - 'a' + 'A');
  return result;
}

BitWin::BitWin(TmyComponent* parent, Manager* manager, AppSettings* settings, bool demo,
               int minTemperature)
    : AbstractModalWin(parent, kTitle, kOkButton | kCancelButton, kDialogStyle, 0, 385, 100),
      manager_(manager),
      settings_(settings),
      demo_(demo),
      minTemperature_(minTemperature) {
  // UpdateState uses the panels and the run button, so it must run after Init has built the
  // contents.
  Init();
  UpdateState();
}

void BitWin::CreateButtons() {
  AbstractModalWin::CreateButtons();
  GetOkButton()->SetCaption("Run test");
  GetCancelButton()->SetCaption("Close");
}

void BitWin::CreateContents() {
  // The button bar is created before the contents so that its height is known when the dialog is
  // sized.
  CreateButtons();
  const int fw = GetFrameWidth();
  testPanel_ = new Tmy_Panel(GetContentsPanel(), 0, 0, 0, 0);
  testPanel_->SetAlign(kDockFill);
  // The lower-cased title is joined into the instructions as "built-in tests".
  const TmyString title = TmyString(kTitle).ToLower();
  Tmy_Label* instructions = CreateAppLabel(
      testPanel_,
      TmyString("Make sure that the antenna is disconected from the receiver\nand the antenna input "
                "terminated with 50 ohm RF terminator before\nstarting to run the ") +
          title + "s. If it is not possible to disconnect\nthe antenna, make sure that there are no "
                  "signals present in the test bands.\n\nThe receiver must be idle before the " +
          title + "s are run, there must be\nno active tasks (recording, RTP streaming).",
      fw, fw);
  const int width = testPanel_->GetWidth() - 2 * fw;
  Tmy_Panel* line = CreateSeparator(testPanel_, instructions->GetBottom() + fw);
  // Each block is placed one frame width below the bottom of the one before it, and all of them
  // start at the instructions' left edge.
  bitGrid_ = CreateInfoGrid(testPanel_, instructions->GetLeft(), line->GetBottom() + fw, width, kBitRows);
  bitGrid_->OnDrawCell.Bind<BitWin, &BitWin::OnBitCellColour>(this);
  line = CreateSeparator(testPanel_, PanelBottom(bitGrid_) + fw);
  attenuatorGrid_ = CreateInfoGrid(testPanel_, instructions->GetLeft(), line->GetBottom() + fw, width, kAttenuatorRows);
  attenuatorGrid_->OnDrawCell.Bind<BitWin, &BitWin::OnAttenuatorCellColour>(this);
  line = CreateSeparator(testPanel_, PanelBottom(attenuatorGrid_) + fw);
  Tmy_Label* heading = CreateAppLabel(
      testPanel_, TmyString("Temperatures (at least ") + FormatTemperature(minTemperature_) + " required to run tests).",
      instructions->GetLeft(), line->GetBottom() + fw);
  temperatureGrid_ = CreateInfoGrid(testPanel_, instructions->GetLeft(), heading->GetBottom() + fw, width, kTemperatureRows);

  demoPanel_ = new Tmy_Panel(GetContentsPanel(), 0, 0, 0, 0);
  demoPanel_->SetAlign(kDockBottomInside);
  Tmy_Label* note = CreateAppLabel(demoPanel_, Capitalize(kTitle) + " is not available in demo mode.", 0, 0);
  note->SetSize(demoPanel_->GetWidth(), note->GetHeight());
  note->SetAlignment(4);
  demoPanel_->SetSize(demoPanel_->GetWidth(), note->GetHeight() + fw);

  // The dialog's height is the stacked contents plus the demo note, the button bar, the non-client
  // area and three frame widths.
  SetSize(GetWidth(), PanelBottom(temperatureGrid_) + demoPanel_->GetHeight() + GetButtonBar()->GetHeight() +
                          GetNonClientHeight() + 3 * fw);
  // FillLabels calls ShowResults, so the stored results overwrite the placeholders that
  // ResetResults has just written.
  ResetResults();
  FillLabels();
}

BitWin::~BitWin() = default;

// Only the value column of the two result grids is reset; the temperatures are left as they are.
void BitWin::ResetResults() {
  for (int r = 0; r < 3; ++r) {
    bitGrid_->SetCell(r, 1, kBitRows[r].value);
    attenuatorGrid_->SetCell(r, 1, kAttenuatorRows[r].value);
  }
}

void BitWin::FillLabels() {
  bitGrid_->SetCell(1, 0, FormatDbm(-37) + " - " + FormatDbm(-31));
  bitGrid_->SetCell(2, 0, FormatHzDefault(147000000) + " - " + FormatHzDefault(157000000));
  ShowResults();
  for (int i = 0; i < 3; ++i)
    temperatureGrid_->SetCell(i, 0, TmyString(kTemperatureRows[i].label) + " (Max. " +
                                        FormatTemperature(kTemperatureLimits[i]) + ")");
  ShowTemperatures();
}

void BitWin::ShowResults() {
  // The masks 1, 2 and 4 are the same bits that ResultColour tests for these cells, so each cell's
  // text and colour come from the same bit.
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
  // The receiver counts as real whenever the dialog is not in demo mode.
  return BitResultColour(settings_->GetBitInfo(), mask, !demo_, manager_->IsBuiltInTestRunning(), GetTextColour(),
                         GetDisabledTextColour());
}

void BitWin::OnBitCellColour(TmyControl*, TmyGridCell* cell) {
  if (cell->row == 0 && cell->column == 1) cell->textColour = ResultColour(1);
}

void BitWin::OnAttenuatorCellColour(TmyControl*, TmyGridCell* cell) {
  // Only the two result rows of the value column are coloured; the spacer row keeps the grid's
  // colour.
  if (cell->column != 1) return;
  if (cell->row == 0) cell->textColour = ResultColour(2);
  if (cell->row == 2) cell->textColour = ResultColour(4);
}

void BitWin::UpdateState() {
  const bool real = !demo_;
  const bool running = manager_->IsBuiltInTestRunning() != 0;
  FileHandler* files = manager_->GetFileHandler();
  testPanel_->Enable(real);
  demoPanel_->SetVisible(!real);
  // The file handler counts as busy only when it exists and is not stopped.
  GetRunButton()->Enable(BitRunAllowed(real, manager_->GetDeviceStateRecord().Temperature, minTemperature_,
                                       running, files && !files->IsStopped(), settings_->GetStreamingOn() != 0));
  // Close, and through the system menu the close box as well, are unavailable for as long as a
  // test runs.
  GetCancelButton()->Enable(!running);
  // The close box follows "Close".
  EnableMenuItem(GetSystemMenu(GetHwnd(), FALSE), SC_CLOSE,
                 MF_BYCOMMAND | (running ? MF_DISABLED | MF_GRAYED : MF_ENABLED));
}

void BitWin::OnOk(TmyControl*) {
  // Enter reaches here too: a disabled "Run test" runs nothing.
  if (!GetRunButton()->IsEnabled()) return;
  // If the test does not start, the previous results stay on display. Once it starts, the result
  // cells read "Testing" until kMsgBitDone calls ShowResults.
  if (!manager_->StartBuiltInTest()) return;
  ResetResults();
  bitGrid_->SetCell(0, 1, "Testing");
  attenuatorGrid_->SetCell(0, 1, "Testing");
  attenuatorGrid_->SetCell(2, 1, "Testing");
  UpdateState();
}

LRESULT BitWin::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Both private messages are consumed and are not passed to the base window procedure.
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
  return AbstractModalWin::WndProc(message, wParam, lParam);
}
