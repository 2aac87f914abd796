/*
 * Factories for the recording controls. Square buttons take the app button height as their side,
 * bitmap and symbol buttons build on a square button, and the float edit and bar slider get their
 * schemes applied when they are created.
 */
#include "ui/rec_controls.h"

#include "framework/myControl.h"
#include "scopes/myBarSlider.h"
#include "ui/app_look.h"
#include "widgets/myNumEdit.h"

namespace {
const AppScheme kSliderScheme = {0xFFCCCC, 0x340707, 0xFFCCCC, 0xAA5555, 1, 6, 100};
}  // namespace

void CreateSquareButton(Tmy_Btn2** out, TmyControl* parent, int x, int y) {
  CreateAppButton(out, parent, "", x, y, 0);
  (*out)->SetSize((*out)->GetHeight(), (*out)->GetHeight());
}

void CreateBitmapButton(Tmy_Btn2** out, TmyControl* parent, int x, int y, int id) {
  CreateSquareButton(out, parent, x, y);
  (*out)->LoadBitmap(MAKEINTRESOURCEA(id), nullptr);
  (*out)->SetMarked(1);
}

void CreateSymbolButton(Tmy_Btn2** out, TmyControl* parent, int x, int y, int symbol, bool keepSize) {
  CreateSquareButton(out, parent, x, y);
  (*out)->SetSymbol(symbol);
  // Unless keepSize is set, the symbol is half the button's side; for example, a side of 28 gives
  // 14.
  if (!keepSize) (*out)->SetSymbolSize((*out)->GetHeight() / 2);
}

void CreateAppFloatEdit(Tmy_FloatEdit** out, TmyControl* parent, int x, int y, int width, int decimals,
                        int64_t value, int64_t minimum, int64_t maximum, const char* unit) {
  auto* edit = new Tmy_FloatEdit(parent, x, y, width, EditHeight(parent), decimals, value, minimum, maximum);
  *out = edit;
  ApplyScheme(edit, kEditScheme);
  // The spin kind is set after construction, and the spin control is styled only if one then
  // exists.
  edit->SetSpinKind(Tmy_IntEdit::kSpinList);
  edit->SetUnit(unit);
  edit->SetState(kStateKeyPreview, 1);
  if (TmyControl* spin = edit->GetSpin()) ApplyScheme(spin, kDropButtonScheme);
}

void CreateAppBarSlider(BarSlider** out, TmyControl* parent, int x, int y, int width, int height) {
  auto* slider = new BarSlider(parent, x, y, width, height);
  *out = slider;
  slider->SetCornerSize(2);
  // Unlike the edits, the slider uses a scheme local to this file.
  ApplyScheme(slider, kSliderScheme);
}
