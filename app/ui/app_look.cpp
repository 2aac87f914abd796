/*
 * Builds every control in the application's look: each factory creates a control, sizes it from
 * the parent's text height through ButtonHeight, EditHeight or the text height itself, and passes
 * one of the fixed schemes to ApplyScheme. ApplyWindowLook gives top-level windows their font,
 * scheme, frame, icons and tooltip style. The message boxes go through NewAppBox and RunAppBox,
 * which style the box and its buttons, run it modally and delete it. The schemes are read-only
 * constants that the rest of the application shares.
 */
#include "ui/app_look.h"

#include "foundation/myApplication.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"
#include "framework/myLayout.h"
#include "framework/myStyle.h"
#include "widgets/myMsgBox.h"
#include "widgets/myEdit.h"
#include "widgets/myNumEdit.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"
#include "widgets/myStringGrid.h"

// Each initialiser lists face, text background, text, disabled text, frame width, frame kind and
// shade in that order, matching the declaration of AppScheme; every scheme here uses shade 100.
const AppScheme kWindowScheme = {0x340707, 0x340707, 0xFFCCCC, 0xAA5555, 0, 0, 100};
const AppScheme kButtonScheme = {0x701010, 0xFFAAAA, 0xFFD9D9, 0xAA5555, 2, 8, 100};
const AppScheme kEditScheme = {0x340707, 0x701010, 0xFFCCCC, 0xAA5555, 3, 6, 100};
const AppScheme kCheckBoxScheme = {0x340707, 0x701010, 0xFFCCCC, 0xAA5555, 1, 6, 100};
const AppScheme kScopeScheme = {0x340707, 0x250505, 0xFFCCCC, 0xAA5555, 0, 0, 100};
const AppScheme kSMeterScheme = {0xAA5555, 0xAA5555, 0xFFD9D9, 0xAA5555, 2, 1, 100};
const AppScheme kLampScheme = {0x340707, 0x340707, 0xFFCCCC, 0xAA5555, 0, 6, 100};
const AppScheme kFirstTabScheme = {0x701010, 0xFFAAAA, 0xFFAAAA, 0xAA5555, 1, 8, 100};
const AppScheme kSplitterScheme = {0x561B0E, 0x340707, 0xFFD9D9, 0xAA5555, 1, 4, 100};
const AppScheme kGridScheme = {0x340707, 0x340707, 0xFFCCCC, 0xAA5555, 1, 4, 100};
const AppScheme kComboScheme = {0x340707, 0x701010, 0xFFCCCC, 0xAA5555, 3, 12, 100};
const AppScheme kDropButtonScheme = {0x701010, 0xFFAAAA, 0xFFD9D9, 0xAA5555, 3, 13, 100};
// Used only in this file: the thumb scheme by StyleAppScrollBar and the tooltip scheme by
// ApplyWindowLook.
static const AppScheme kScrollThumbScheme = {0x340707, 0x340707, 0xFFCCCC, 0xAA5555, 1, 6, 100};
static const AppScheme kToolTipScheme = {0xFFD9D9, 0xFFD9D9, 0x340707, 0xFFFF00, 3, 14, 100};
// One resource id serves both the big icon and the 16 by 16 small icon.
static const int kIconResource = 1000;

void ApplyScheme(TmyControl* control, const AppScheme& s) {
  // The seven scheme fields go to FromColours in declaration order; the record is deleted once
  // SetStyle has returned.
  TmyStyleRef* ref = TmyStyleRef::FromColours(s.face, s.textBack, s.text, s.disabledText,
                                              s.frameWidth, s.frameKind, s.shade, nullptr);
  control->SetStyle(ref);
  delete ref;
}

// All three units scale with the control's text height; a text height of 20 gives a button height
// of 28, an edit height of 29 and a gap of 4, each truncated by the int conversion.
int ButtonHeight(TmyControl* control) { return int(1.4 * control->GetTextHeight()); }
int EditHeight(TmyControl* control) { return int(1.45 * control->GetTextHeight()); }
int GapWidth(TmyControl* control) { return int(0.2 * control->GetTextHeight()); }

void CreateAppButton(Tmy_Btn2** out, TmyControl* parent, const TmyString& caption, int x, int y,
                     int width) {
  *out = new Tmy_Btn2(caption, parent, x, y, width, ButtonHeight(parent));
  ApplyScheme(*out, kButtonScheme);
}

void CreateAppToggleButton(Tmy_Btn2** out, TmyControl* parent, const TmyString& caption, int x,
                           int y, int width, int group) {
  CreateAppButton(out, parent, caption, x, y, width);
  (*out)->SetGroupIndex(group);
  (*out)->SetAllowAllUp(1);
}

TmyStringGrid* CreateAppGrid(TmyControl* parent, uint32_t rows, uint32_t columns) {
  // The constructor takes the column count before the row count, the reverse of this function's
  // parameters. The initial 10 by 10 size is replaced once the grid is docked to fill its parent.
  auto* grid = new TmyStringGrid(parent, 0, 0, 10, 10, columns, rows, 0, 0, 0, 0, 1);
  ApplyScheme(grid, kGridScheme);
  grid->SetStyleValue(TmyStringGrid::kStyleSelectedRow, 0xAA6666);
  grid->SetStyleValue(TmyStringGrid::kStyleHeaderText, 0xFFCCCC);
  grid->SetScrollBars(0);
  // The row height follows the font the grid draws with.
  grid->SetFont(parent->GetFont());
  grid->SetAlign(kDockFill);
  return grid;
}

void CreateAppCheckBox(TCheckBox** out, TmyControl* parent, const TmyString& caption, int x, int y,
                       int width) {
  const int th = parent->GetTextHeight();
  *out = new TCheckBox(parent, caption, x, y, width + th, th);
  ApplyScheme(*out, kCheckBoxScheme);
}

Tmy_Label* CreateAppLabel(TmyControl* parent, const TmyString& caption, int x, int y) {
  auto* label = new Tmy_Label(caption, parent, x, y, 0, 0);
  label->SetCaption(caption, 1);
  return label;
}

void CreateGroupPanel(Tmy_Panel** out, int* headerHeight, TmyControl* parent,
                      const TmyString& caption, int x, int y, int width) {
  *headerHeight = 0;
  // A captioned panel requested with width 0 is given width 2, and an uncaptioned panel keeps the
  // width it was given. The height starts at 0 and is left for the caller to set.
  if (!caption.Length() == 0 && width == 0) width = 2;
  auto* panel = new Tmy_Panel(parent, x, y, width, 0);
  *out = panel;
  panel->SetFrameWidth(1);
  panel->SetFrameKind(2);
  panel->SetShade(90);
  if (caption.Length() == 0) return;
  // The header label sits one pixel inside the panel's frame, and it is as wide as the panel less
  // that margin. The anchors value keeps the label attached as the panel changes size. An empty
  // caption returns earlier, with no label and a header height of 0.
  const int m = panel->GetFrameWidth() + 1;
  Tmy_Label* label = CreateAppLabel(panel, TmyString(" ") + caption, m, m);
  label->SetSize(panel->GetWidth() - m, label->GetHeight());
  label->SetAlignment(0x14);
  label->SetAnchors(3);
  *headerHeight = label->GetHeight();
}

void ApplyWindowLook(TmyComponent* window, const WINDOWPLACEMENT* placement) {
  // The saved placement is restored before the rest of the look is applied; a null placement keeps
  // the window where it is.
  if (placement) SetWindowPlacement(window->GetHwnd(), placement);
  window->SetAnimated(1);
  window->SetFont(MakeFont(-11, "Arial", false, false, false, false, 0, DEFAULT_CHARSET, 0));
  ApplyScheme(window, kWindowScheme);
  window->SetFrameWidth(5);
  window->SetFrameKind(11);
  HINSTANCE instance = GetModuleHandleA(nullptr);
  HICON big = LoadIconA(instance, MAKEINTRESOURCEA(kIconResource));
  // The small icon is loaded at 16 by 16 on its own, so it is not scaled down from the big one.
  HICON small = static_cast<HICON>(
      LoadImageA(instance, MAKEINTRESOURCEA(kIconResource), IMAGE_ICON, 16, 16, 0));
  SendMessageA(window->GetHwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageA(window->GetHwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  // The tooltip style is applied only when an application object exists and it has a tooltip
  // object; otherwise it is skipped without error.
  if (Application && Application->GetToolTipObject()) {
    TmyStyleRef* ref = TmyStyleRef::FromColours(kToolTipScheme.face, kToolTipScheme.textBack,
                                                kToolTipScheme.text, kToolTipScheme.disabledText,
                                                kToolTipScheme.frameWidth, kToolTipScheme.frameKind,
                                                kToolTipScheme.shade, nullptr);
    static_cast<TmyControl*>(static_cast<TmyComponent*>(Application->GetToolTipObject()))
        ->GetStyle()
        ->AssignToAll(*ref, true);
    delete ref;
  }
}

void CentreOnParent(TmyComponent* window) {
  HWND parent = GetParent(window->GetHwnd());
  // When the window has no parent, its owner is used; with neither, the window stays where it is.
  if (!parent) parent = GetWindow(window->GetHwnd(), GW_OWNER);
  if (!parent) return;
  RECT p, w;
  GetWindowRect(parent, &p);
  GetWindowRect(window->GetHwnd(), &w);
  // For example, a parent at left 100 and 400 wide with a window 200 wide gives a left of 100 +
  // (400 - 200) / 2 = 200, and the top is worked out the same way.
  window->SetPosition(p.left + ((p.right - p.left) - (w.right - w.left)) / 2,
                      p.top + ((p.bottom - p.top) - (w.bottom - w.top)) / 2);
}

void RestoreParentFocus(TmyControl* window) {
  TmyControl* parent = window->GetParent();
  if (!parent) return;
  // The parent is enabled before SetFocus so that the focus can land on it.
  parent->Enable(1);
  parent->SetFocus();
}

namespace {

// A message box in the application's look; the caller adds the buttons' captions and keys.
TmyMsgBox* NewAppBox(HWND owner, int count, const TmyString& caption) {
  auto* box = new TmyMsgBox(owner, count, caption.CStr());
  box->SetAnimated(1);
  ApplyScheme(box, kWindowScheme);
  ApplyScheme(box->GetTextPanel(), kWindowScheme);
  // Only the first count buttons are styled, which is the number the box was created with.
  for (int i = 0; i < count; ++i) ApplyScheme(box->GetButton(i), kButtonScheme);
  return box;
}

// Runs the box modally and destroys it; the index of the pressed button, or -2 when it was
// closed otherwise.
int RunAppBox(TmyMsgBox* box, const TmyString& text, int beep) {
  // Any beep value other than -1 is passed straight to MessageBeep as the sound type.
  if (beep != -1) MessageBeep(UINT(beep));
  const int result = box->SetText(text, 0);
  // The box is deleted only after its result has been read.
  delete box;
  return result;
}

}  // namespace

void ShowAppMessage(HWND owner, const TmyString& caption, const TmyString& text, int beep) {
  TmyMsgBox* box = NewAppBox(owner, 1, caption);
  // Enter, Escape and Space all press the single button, and the result is ignored.
  box->SetButton(0, " OK ");
  box->SetKeyButton(VK_RETURN, 0);
  box->SetKeyButton(VK_ESCAPE, 0);
  box->SetKeyButton(VK_SPACE, 0);
  RunAppBox(box, text, beep);
}

int AskUser(HWND owner, const TmyString& caption, const TmyString& text,
            const char* const* buttons, int count, int beep, int buttonWidth) {
  TmyMsgBox* box = NewAppBox(owner, count, caption);
  for (int i = 0; i < count; ++i) box->SetButton(i, buttons[i]);
  // Setting a caption evens out the sizes of all buttons: the sizes come after the captions.
  for (int i = 0; i < count; ++i) {
    Tmy_Btn2* button = box->GetButton(i);
    // A buttonWidth of 0 keeps the width the box gave the button; every button gets the box's
    // button height.
    button->SetSize(buttonWidth ? buttonWidth : button->GetWidth(), ButtonHeight(box));
  }
  box->SetKeyButton(VK_RETURN, 0);
  box->SetKeyButton(VK_SPACE, 0);
  // Escape is mapped to the last button, which is also the answer given when the box is closed in
  // any other way.
  box->SetKeyButton(VK_ESCAPE, uint32_t(count - 1));
  const int result = RunAppBox(box, text, beep);
  // The close box of the question answers like Escape.
  return result < 0 || result >= count ? count - 1 : result;
}

TmyString ChannelCountText(uint32_t n) {
  char text[32];
  // The suffix is added only for n greater than 1, so 1 gives "1-channel", 4 gives "4-channels"
  // and 0 gives "0-channel".
  wsprintfA(text, "%u-channel%s", n, n > 1 ? "s" : "");
  return text;
}

Tmy_Edit* CreateAppEdit(TmyControl* parent, int x, int y, int width, uint32_t maxLength) {
  auto* edit = new Tmy_Edit(parent, x, y, width, EditHeight(parent), 0x41);
  ApplyScheme(edit, kEditScheme);
  edit->SetState(kStateKeyPreview, 1);
  // A maxLength of 0 skips the call.
  if (maxLength) edit->SetMaxLength(maxLength);
  return edit;
}

void CreateAppIntEdit(Tmy_IntEdit** out, TmyControl* parent, int x, int y, int width, int64_t value,
                      int64_t minimum, int64_t maximum) {
  auto* edit = new Tmy_IntEdit(parent, x, y, width, EditHeight(parent), 0, value, minimum, maximum, 1,
                               Tmy_IntEdit::kSpinList);
  ApplyScheme(edit, kEditScheme);
  // Either the spin control or the combo's drop button may be absent; then only the main scheme is
  // applied.
  if (TmyControl* spin = edit->GetSpin()) ApplyScheme(spin, kDropButtonScheme);
  *out = edit;
}

void SetIntEditValueQuietly(Tmy_IntEdit* edit, int64_t value) {
  // The handler is saved, cleared and put back around SetValue. Restoring it before SetValue would
  // let the change event fire.
  const auto saved = edit->OnValueChange;
  edit->OnValueChange.Clear();
  edit->SetValue(value);
  edit->OnValueChange = saved;
}

void CreateAppComboBox(Tmy_ComboBox** out, TmyControl* parent, int x, int y, int width) {
  auto* box = new Tmy_ComboBox(parent, x, y, width, parent->GetTextHeight() + 6);
  ApplyScheme(box, kComboScheme);
  if (Tmy_Btn2* drop = box->GetDropButton()) ApplyScheme(drop, kDropButtonScheme);
  *out = box;
}

void StyleAppScrollBar(Tmy_ScrollBar* bar, int length, bool horizontal) {
  // The thumb is taken to be the bar's first child, and it is styled only if the bar has one.
  if (TmyControl* thumb = bar->GetFirstChild()) ApplyScheme(thumb, kScrollThumbScheme);
  bar->SetFrameWidth(0);
  // The bar is always 15 pixels thick, and length sets its other dimension.
  if (horizontal)
    bar->SetSize(length, 15);
  else
    bar->SetSize(15, length);
}
