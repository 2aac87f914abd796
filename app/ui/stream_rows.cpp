/*
 * Builds the rows of the stream configuration page and the rules that govern them. Each
 * StreamConfigPnl is a borderless panel holding a numbered Active toggle, the frequency, a stream
 * toggle and an address edit. Every user change to a row goes out through OnRowChange, with flag 1
 * for the Active toggle and 0 for the others. ScrollListPanel places an undocked content panel
 * beside a docked scroll bar and moves it by the bar's position. LimitActiveRows and
 * ChooseActiveRows keep the number of active rows within a limit; the remaining functions handle
 * host:port text and labelled combo boxes.
 */
#include "ui/stream_rows.h"

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myLabel.h"
#include "framework/myLayout.h"
#include "ui/app_look.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"

namespace {

// The main window's frame width, the spacing of the page's controls.
constexpr int kFrameGap = 5;
// Pixel widths of the row's parts and of the scroll bar and the gap beside it.
constexpr int kActiveWidth = 30;
constexpr int kFrequencyWidth = 70;
constexpr int kAddressWidth = 140;
constexpr int kScrollBarWidth = 15;
constexpr int kScrollGap = 3;
// Radio groups inside one row panel.
constexpr int kGroupActive = 1;
constexpr int kGroupStream = 2;

}  // namespace

// ---- StreamConfigPnl ---------------------------------------------------------------------------

StreamConfigPnl::StreamConfigPnl(TmyControl* parent, int index, int x, int y, uint32_t frequencyHz)
    : index_(index) {
  // The 10x10 size is temporary; the panel is fitted to its contents once the address edit exists.
  panel_ = new Tmy_Panel(parent, x, y, 10, 10);
  panel_->SetFrameWidth(0);
  char number[16];
  // The caption is 1-based: row index 0 shows "1".
  std::snprintf(number, sizeof number, "%d", index + 1);
  CreateAppToggleButton(&ActiveBtn, panel_, number, kFrameGap, 0, kActiveWidth, kGroupActive);
  ActiveBtn->OnClick.Bind<StreamConfigPnl, &StreamConfigPnl::OnActiveClick>(this);
  frequencyLabel_ = new Tmy_Label(FormatHz(frequencyHz, 3, 0), panel_, ActiveBtn->GetRight(), 3,
                                  kFrequencyWidth, ActiveBtn->GetHeight() - 3);
  frequencyLabel_->SetAlignment(0x42);
  // A square caption-less toggle, as high as the text.
  const int side = panel_->GetTextHeight();
  CreateAppToggleButton(&StreamBtn, panel_, "", frequencyLabel_->GetRight() + kFrameGap,
                        (ActiveBtn->GetHeight() - side) / 2, side, kGroupStream);
  StreamBtn->SetSize(side, side);
  StreamBtn->OnClick.Bind<StreamConfigPnl, &StreamConfigPnl::OnStreamClick>(this);
  AddressEdit = new Tmy_Edit(panel_, StreamBtn->GetRight() + kFrameGap, 0, kAddressWidth,
                             ActiveBtn->GetHeight(), 0x41);
  ApplyScheme(AddressEdit, kEditScheme);
  AddressEdit->SetMaxLength(kStreamAddressSize);
  AddressEdit->OnChange.Bind<StreamConfigPnl, &StreamConfigPnl::OnAddressChange>(this);
  // The row ends one gap right of the address edit and is as high as the Active button.
  panel_->SetSize(AddressEdit->GetRight() + kFrameGap, ActiveBtn->GetHeight());
  UpdateEnables();
}

void StreamConfigPnl::GetRow(StreamConfigRow* row) const {
  row->active = ActiveBtn->IsDown() ? 1 : 0;
  row->streamEnabled = StreamBtn->IsDown() ? 1 : 0;
  // snprintf truncates the text to the address field and always terminates it.
  std::snprintf(row->address, sizeof row->address, "%s", AddressEdit->GetText().CStr());
}

void StreamConfigPnl::SetRow(const StreamConfigRow& row) {
  ActiveBtn->SetDown(row.active, 0);
  StreamBtn->SetDown(row.streamEnabled, 0);
  // OnChange is detached so that setting the text from code does not report a user change through
  // OnRowChange.
  const auto saved = AddressEdit->OnChange;
  AddressEdit->OnChange.Clear();
  // strnlen bounds the length even when the stored address fills the field with no terminator.
  AddressEdit->SetText(TmyString(row.address, uint32_t(strnlen(row.address, sizeof row.address))));
  AddressEdit->OnChange = saved;
  UpdateEnables();
}

// Only the Active button is set directly; the stream toggle and the edit follow it through
// UpdateEnables.
void StreamConfigPnl::Enable(int enabled) {
  ActiveBtn->Enable(enabled);
  UpdateEnables();
}

// The buttons' own states: a disabled ancestor (the page while the power is off) must not be
// copied into them, or they would stay disabled once it is enabled again.
void StreamConfigPnl::UpdateEnables() {
  const bool active = !ActiveBtn->TestState(kStateDisabled);
  StreamBtn->Enable(active);
  // The address is editable only while the row is enabled and its stream toggle is down.
  AddressEdit->Enable(active && StreamBtn->IsDown());
}

bool StreamConfigPnl::IsActive() const { return ActiveBtn->IsDown() != 0; }

void StreamConfigPnl::SetAddress(const TmyString& text) { AddressEdit->SetText(text); }

void StreamConfigPnl::SetPosition(int x, int y) { panel_->SetPosition(x, y); }
int StreamConfigPnl::GetWidth() const { return panel_->GetWidth(); }
int StreamConfigPnl::GetHeight() const { return panel_->GetHeight(); }
TmyControl* StreamConfigPnl::GetParent() const { return panel_->GetParent(); }

void StreamConfigPnl::OnActiveClick(TmyControl*) {
  // Flag 1 tells the receiver that the Active toggle changed, which LimitActiveRows uses to treat
  // the row as newly activated.
  OnRowChange(this, 1);
  UpdateEnables();
}

void StreamConfigPnl::OnStreamClick(TmyControl*) {
  OnRowChange(this, 0);
  UpdateEnables();
}

void StreamConfigPnl::OnAddressChange(TmyControl*) { OnRowChange(this, 0); }

// ---- ScrollListPanel ---------------------------------------------------------------------------

ScrollListPanel::ScrollListPanel(TmyControl* parent) {
  outer_ = new Tmy_Panel(parent, 0, 0, 10, 10);
  outer_->SetAlign(kDockFill);
  outer_->SetFrameWidth(0);
  outer_->OnResize.Bind<ScrollListPanel, &ScrollListPanel::OnResize>(this);
  // The bar and the gap dock right. The content panel is not docked, so it can be taller than
  // outer_ and be moved vertically.
  bar_ = new Tmy_ScrollBar(outer_, true, 0, 0, kScrollBarWidth, 10, kDockRight);
  StyleAppScrollBar(bar_, bar_->GetHeight(), false);
  bar_->OnChange.Bind<ScrollListPanel, &ScrollListPanel::OnScroll>(this);
  gap_ = new Tmy_Panel(outer_, 0, 0, kScrollGap, 10);
  gap_->SetAlign(kDockRight);
  gap_->SetFrameWidth(0);
  content_ = new Tmy_Panel(outer_, 0, 0, 10, 10);
  content_->SetFrameWidth(0);
  Layout();
}

ScrollListPanel::~ScrollListPanel() {
  outer_->OnResize.Clear();
  bar_->OnChange.Clear();
}

void ScrollListPanel::Layout() {
  // The content takes the width left over from the bar and the gap, clamped at 0. An outer width
  // of 300 gives 300 − 15 − 3 = 282.
  const int width = outer_->GetWidth() - bar_->GetWidth() - gap_->GetWidth();
  content_->SetSize(width > 0 ? width : 0, content_->GetHeight());
  UpdateScrollBar();
}

void ScrollListPanel::UpdateScrollBar() {
  const int page = outer_->GetHeight();
  const int height = content_->GetHeight();
  // The range spans the content height with the visible height as the page; the bar is shown only
  // while the content is taller than that page.
  bar_->SetRange(0, height, page, bar_->GetPosition(), 0, 0);
  bar_->SetVisible(page < height);
  // The range may have clamped the position without a change event.
  OnScroll(bar_);
}

void ScrollListPanel::SetContentHeight(int height) {
  content_->SetSize(content_->GetWidth(), height);
  UpdateScrollBar();
}

void ScrollListPanel::ScrollLines(int steps) {
  // Positive steps move the position back toward 0, i.e. scroll toward the top.
  bar_->SetPosition(bar_->GetPosition() - int64_t(steps) * lineStep_);
}

void ScrollListPanel::OnResize(TmyControl*) { Layout(); }

void ScrollListPanel::OnScroll(TmyControl*) {
  // The content is moved up by the position: a position of 40 puts its top at −40. It is moved
  // only when it is out of place.
  const int y = -int(bar_->GetPosition());
  if (content_->GetTop() != y || content_->GetLeft() != 0) content_->SetPosition(0, y);
}

// ---- rules -------------------------------------------------------------------------------------

void LimitActiveRows(const StreamRowList& rows, StreamConfigPnl* sender, int flag, uint32_t limit,
                     bool streamingOn, StreamConfigPnl** lastActive) {
  // The active rows are counted, and the first active row other than sender is remembered if none
  // is held yet. When the count exceeds the limit, that remembered row is deactivated. A row the
  // user has just activated then becomes the remembered one, so the next activation over the limit
  // turns it off again. Example with limit 2: A and B are active and C is switched on; the count
  // is 3, so A goes off and C is remembered.
  uint32_t count = 0;
  for (uint32_t i = 0; i < rows.Count(); ++i) {
    StreamConfigPnl* row = rows[i];
    if (!row->IsActive()) continue;
    ++count;
    if (!*lastActive && row != sender) *lastActive = row;
  }
  if (count > limit && *lastActive) {
    StreamConfigRow record;
    (*lastActive)->GetRow(&record);
    record.active = 0;
    (*lastActive)->SetRow(record);
  }
  if (flag == 1 && sender->IsActive()) {
    *lastActive = sender;
    // While streaming is on, a newly activated row also gets its stream toggle turned on.
    if (streamingOn) {
      StreamConfigRow record;
      sender->GetRow(&record);
      record.streamEnabled = 1;
      sender->SetRow(record);
    }
  }
}

bool ChooseActiveRows(const StreamsConfigTable* table, const float* levels, float threshold,
                      uint32_t limit, bool streamingOn, StreamConfigRow* out) {
  bool changed = false;
  uint32_t n = 0;
  for (uint32_t i = 0; i < table->count; ++i) {
    bool active = levels[i + 1] >= threshold;
    if (active) {
      if (n == limit)
        active = false;
      else
        ++n;
    }
    out[i] = table->items[i];
    changed |= (table->items[i].active != 0) != active;
    out[i].active = active ? 1 : 0;
    if (active && streamingOn) out[i].streamEnabled = 1;
  }
  return changed;
}

uint32_t RowsInColumn(uint32_t n, uint32_t c, uint32_t column) {
  // Spreads n items over c columns, with the earlier columns taking the remainder. For n=7 and c=3
  // the columns hold 3, 2 and 2; c=0 gives 0.
  return c ? n / c + (column < n % c ? 1 : 0) : 0;
}

// ---- texts and factory -------------------------------------------------------------------------

TmyString FormatHostPort(const TmyString& host, uint32_t port) {
  char text[kStreamAddressSize + 16];
  // The port is cut to 16 bits, so 70000 prints as 4464.
  std::snprintf(text, sizeof text, "%s%s%u", host.CStr(), ":", unsigned(uint16_t(port)));
  return text;
}

void SplitHostPort(TmyString* host, TmyString* port, const TmyString& text) {
  const char* s = text.CStr();
  // The text is split at the first colon: "a:b:c" gives host "a" and port "b:c". Text without a
  // colon is all host, with an empty port.
  const char* colon = std::strchr(s, ':');
  if (!colon) {
    *host = text;
    *port = "";
    return;
  }
  *host = TmyString(s, uint32_t(colon - s));
  *port = TmyString(colon + 1);
}

Tmy_Label* CreateLabeledComboBox(Tmy_ComboBox** out, const TmyString& caption, TmyControl* parent,
                                 int x, int y, int width) {
  Tmy_Label* label = CreateAppLabel(parent, caption, x, y);
  // The box starts at the label's right edge, 3 pixels higher than the label, the same offset
  // SettWin uses for its combo boxes.
  CreateAppComboBox(out, parent, label->GetRight(), y - 3, width);
  return label;
}

int ComboBoxRight(Tmy_ComboBox* box) {
  // The drop button stands right of the box.
  return box->GetRight() + (box->GetDropButton() ? box->GetDropButton()->GetWidth() : 0);
}
