// Factories of the recording panel's controls: square buttons with a face bitmap or a drawn
// symbol, the floating-point edit and the position slider, each in the application's look.
#pragma once

#include <cstdint>

#include "foundation/myString.h"
#include "widgets/myButtons.h"

class BarSlider;
class Tmy_FloatEdit;

// A button as high as wide (the button height), without a caption.
void CreateSquareButton(Tmy_Btn2** out, TmyControl* parent, int x, int y);
// A square button showing bitmap resource `id` of the program, tinted by its state.
void CreateBitmapButton(Tmy_Btn2** out, TmyControl* parent, int x, int y, int id);
// A square button with one of the toolkit's drawn symbols, half the button height unless
// keepSize.
void CreateSymbolButton(Tmy_Btn2** out, TmyControl* parent, int x, int y, int symbol, bool keepSize);
// Values in units of 10^-decimals; a drop-down value list beside it.
void CreateAppFloatEdit(Tmy_FloatEdit** out, TmyControl* parent, int x, int y, int width, int decimals,
                        int64_t value, int64_t minimum, int64_t maximum, const char* unit);
void CreateAppBarSlider(BarSlider** out, TmyControl* parent, int x, int y, int width, int height);
