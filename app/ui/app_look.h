// The application's look and control factory: the colour schemes, the unit sizes derived from
// the font, one factory per kind of control, the window look, and the blocking message boxes.
// Every panel and dialog of the main window is built through these functions.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myComponents.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"
#include "widgets/myPanel.h"

class Tmy_ComboBox;
class Tmy_IntEdit;
class Tmy_Label;
class Tmy_ScrollBar;

// One colour scheme: face, text background, text, disabled text, frame width, frame kind, shade.
struct AppScheme {
  uint32_t face, textBack, text, disabledText;
  int32_t frameWidth, frameKind, shade;
};

extern const AppScheme kWindowScheme;
extern const AppScheme kButtonScheme;
extern const AppScheme kEditScheme;
extern const AppScheme kCheckBoxScheme;
extern const AppScheme kScopeScheme;
extern const AppScheme kSMeterScheme;
extern const AppScheme kLampScheme;
extern const AppScheme kFirstTabScheme;
extern const AppScheme kSplitterScheme;
extern const AppScheme kGridScheme;
extern const AppScheme kComboScheme;
// The combo boxes' drop buttons and the integer edits' spin controls.
extern const AppScheme kDropButtonScheme;

// Gives the control the scheme through a free-standing record that the control shares.
void ApplyScheme(TmyControl* control, const AppScheme& scheme);

int ButtonHeight(TmyControl* control);  // 1.4 x text height
int EditHeight(TmyControl* control);    // 1.45 x text height
int GapWidth(TmyControl* control);      // 0.2 x text height

void CreateAppButton(Tmy_Btn2** out, TmyControl* parent, const TmyString& caption, int x, int y,
                     int width);
// A toggle: a button that stays down, in its own radio group with all-up allowed.
void CreateAppToggleButton(Tmy_Btn2** out, TmyControl* parent, const TmyString& caption, int x,
                           int y, int width, int group);
void CreateAppCheckBox(TCheckBox** out, TmyControl* parent, const TmyString& caption, int x, int y,
                       int width);
// A read-only grid without scroll bars that fills its parent.
class TmyStringGrid* CreateAppGrid(TmyControl* parent, uint32_t rows, uint32_t columns);
Tmy_Label* CreateAppLabel(TmyControl* parent, const TmyString& caption, int x, int y);
// A framed group panel with an optional header; the header height goes to *headerHeight.
void CreateGroupPanel(Tmy_Panel** out, int* headerHeight, TmyControl* parent,
                      const TmyString& caption, int x, int y, int width);

// The look of every top-level window of the application; placement may be null.
void ApplyWindowLook(TmyComponent* window, const WINDOWPLACEMENT* placement);
void CentreOnParent(TmyComponent* window);
void RestoreParentFocus(TmyControl* window);

// The application's blocking message box with one " OK " button; beep -1 makes no sound.
void ShowAppMessage(HWND owner, const TmyString& caption, const TmyString& text, int beep);
// The blocking question box: one button per caption; Enter and Space answer 0, Escape the last.
// Returns the index of the pressed button.
int AskUser(HWND owner, const TmyString& caption, const TmyString& text,
            const char* const* buttons, int count, int beep, int buttonWidth);

// "n-channel" with an "s" when n > 1 (title and About box).
TmyString ChannelCountText(uint32_t n);

// An edit in the edit scheme that reports its keys to its window (Enter and Escape of dialogs);
// maxLength 0 leaves the edit's own limit.
class Tmy_Edit* CreateAppEdit(TmyControl* parent, int x, int y, int width, uint32_t maxLength);

// A decimal, right-aligned integer edit of the edit height with its drop-down value list.
void CreateAppIntEdit(Tmy_IntEdit** out, TmyControl* parent, int x, int y, int width, int64_t value,
                      int64_t minimum, int64_t maximum);
// Shows a value (clamped to the edit's limits) without firing the edit's change event, for a
// stored setting whose change handler would store it back.
void SetIntEditValueQuietly(Tmy_IntEdit* edit, int64_t value);
// A combo box as high as the parent's text plus 6, its square drop button right of it.
void CreateAppComboBox(Tmy_ComboBox** out, TmyControl* parent, int x, int y, int width);
// The application's scroll-bar look: the thumb's scheme, no frame, 15 pixels across; length is
// the bar's other dimension.
void StyleAppScrollBar(Tmy_ScrollBar* bar, int length, bool horizontal);
