// Text edit: typing, caret keys and selection through real input, the mouse, the clipboard round
// trip, input-method composition, the maximum length, the suffix area and the width array's
// bound between a text change and the next paint.
#include "edit_support.h"

namespace {

class EditTest : public EditFixture {
 protected:
  Tmy_Edit* Make(int x = 20, int y = 20, int w = 160, int h = 24) {
    auto* e = new Tmy_Edit(window, x, y, w, h, 0x41);
    e->OnChange.Bind<Counter, &Counter::Fire>(&changes);
    return e;
  }
  Counter changes;
};

TEST_F(EditTest, FocusSelectsAllAndTypingReplacesIt) {
  auto* e = Make();
  e->SetText("abc");
  EXPECT_EQ(changes.count, 1);
  Settle();
  e->SetFocus();
  EXPECT_EQ(e->GetCaret(), 0u);
  EXPECT_EQ(e->GetAnchor(), 3u);
  Type("y");
  EXPECT_STREQ(e->GetText().CStr(), "y");
  EXPECT_EQ(e->GetCaret(), 1u);
  EXPECT_EQ(e->GetAnchor(), 1u);
  Type("ok1");
  EXPECT_STREQ(e->GetText().CStr(), "yok1");
  EXPECT_EQ(changes.count, 5);
  // SetText with the same text fires nothing; another text puts the caret at 0.
  e->SetText("yok1");
  EXPECT_EQ(changes.count, 5);
  e->SetText("zz");
  EXPECT_EQ(changes.count, 6);
  EXPECT_EQ(e->GetCaret(), 0u);
  EXPECT_EQ(e->GetScroll(), 0);
}

TEST_F(EditTest, CaretKeysMoveAndExtendTheSelection) {
  auto* e = Make();
  e->SetText("abcd");
  Settle();
  e->SetFocus();
  Press(VK_END);
  EXPECT_EQ(e->GetCaret(), 4u);
  EXPECT_EQ(e->GetAnchor(), 4u);
  // Up and Next move right, Down and Prior move left.
  Press(VK_DOWN);
  Press(VK_PRIOR);
  EXPECT_EQ(e->GetCaret(), 2u);
  Press(VK_UP);
  EXPECT_EQ(e->GetCaret(), 3u);
  Press(VK_LEFT, true);
  Press(VK_LEFT, true);
  EXPECT_EQ(e->GetCaret(), 1u);
  EXPECT_EQ(e->GetAnchor(), 3u);
  // X without Ctrl cuts the selection before its character arrives ("x" is then typed).
  Press('X');
  EXPECT_STREQ(e->GetText().CStr(), "axd");
  Press(VK_HOME);
  int before = changes.count;
  Press(VK_BACK);
  EXPECT_EQ(changes.count, before);  // nothing before the caret
  Press(VK_DELETE);
  EXPECT_STREQ(e->GetText().CStr(), "xd");
  Press(VK_END);
  before = changes.count;
  Press(VK_DELETE);
  EXPECT_EQ(changes.count, before);  // nothing after the caret
  Press(VK_BACK);
  EXPECT_STREQ(e->GetText().CStr(), "x");
}

TEST_F(EditTest, TheMouseSetsTheCaretAtTheNearerBoundaryAndDragsASelection) {
  auto* e = Make();
  e->SetTextColour(RGB(255, 255, 255));
  e->SetText("WWWW");
  Settle();
  e->SetFocus();
  Settle();
  const int left = e->GetTextOrigin().x + e->GetScroll();
  const int w = e->XFromCharIndex(1);
  ASSERT_GT(w, 4);
  // Right half of the second W: after it; left half: before it.
  ClickOn(e, left + w + w * 3 / 4, 12);
  EXPECT_EQ(e->GetCaret(), 2u);
  PumpFor(600);  // no double click
  ClickOn(e, left + w + w / 4, 12);
  EXPECT_EQ(e->GetCaret(), 1u);
  PumpFor(600);
  Drag(At(e, left + w / 4, 12), At(e, left + 3 * w + w * 3 / 4, 12));
  EXPECT_EQ(e->GetAnchor(), 0u);
  EXPECT_EQ(e->GetCaret(), 4u);
  // The selection band is painted in the selection colour.
  e->SetStyleValue(Tmy_Edit::kStyleSelection, RGB(0, 200, 0));
  Settle();
  EXPECT_GT(CountColour(e, RGB(0, 200, 0)), 4 * w);
  // A double click selects the whole text with the caret at its start.
  PumpFor(600);
  POINT p = At(e, left + 2, 12);
  ClickAt(p.x, p.y);
  ClickAt(p.x, p.y);
  EXPECT_EQ(e->GetCaret(), 0u);
  EXPECT_EQ(e->GetAnchor(), 4u);
}

TEST_F(EditTest, ClipboardRoundTrip) {
  auto* source = Make(20, 20);
  auto* target = Make(20, 60);
  source->SetText("abcd");
  target->SetText("12");
  Settle();
  source->SetFocus();
  Press(VK_HOME);
  Press(VK_RIGHT);
  Press(VK_RIGHT, true);
  Press(VK_RIGHT, true);
  Chord(VK_CONTROL, 'C');
  EXPECT_EQ(ClipboardText(), "bc");
  // Ctrl+X also puts the selection on the clipboard and removes it.
  source->SetSelection(0, 1);
  Chord(VK_CONTROL, 'X');
  EXPECT_EQ(ClipboardText(), "a");
  EXPECT_STREQ(source->GetText().CStr(), "bcd");
  target->SetFocus();
  Press(VK_END);
  Chord(VK_CONTROL, 'V');
  EXPECT_STREQ(target->GetText().CStr(), "12a");
  // Shift+Insert pastes, Ctrl+Insert copies.
  target->SetSelection(0, 3);
  Chord(VK_CONTROL, VK_INSERT);
  EXPECT_EQ(ClipboardText(), "12a");
  target->SetSelection(3, -1);
  Press(VK_INSERT, true);
  EXPECT_STREQ(target->GetText().CStr(), "12a12a");

  // No selection: the clipboard is emptied and nothing is placed.
  target->SetSelection(1, -1);
  EXPECT_EQ(target->Copy(), 0);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  // A password edit refuses to copy and leaves the clipboard alone.
  SetClipboard("keep");
  source->SetPasswordChar('*');
  source->SetSelection(0, 3);
  EXPECT_EQ(source->Copy(), 0);
  EXPECT_EQ(ClipboardText(), "keep");
}

TEST_F(EditTest, MaximumLengthCutsInsertionsButStillFires) {
  auto* e = Make();
  e->SetText("abcd");
  e->SetMaxLength(5);
  SetClipboard("xyz");
  e->SetSelection(4, -1);
  EXPECT_EQ(e->Paste(), 1);
  EXPECT_STREQ(e->GetText().CStr(), "abcdx");
  int before = changes.count;
  e->ReplaceSelection(L"q");
  EXPECT_STREQ(e->GetText().CStr(), "abcdx");
  EXPECT_EQ(changes.count, before + 1);
  // Cutting the text to a new limit fires nothing; 0 lifts the limit.
  e->SetText("abcdef");
  before = changes.count;
  e->SetMaxLength(3);
  EXPECT_STREQ(e->GetText().CStr(), "abc");
  EXPECT_EQ(changes.count, before);
  e->SetMaxLength(0);
  EXPECT_STREQ(e->GetText().CStr(), "abc");
  e->SetSelection(3, -1);
  e->ReplaceSelection(L"defg");
  EXPECT_STREQ(e->GetText().CStr(), "abcdefg");
}

TEST_F(EditTest, FiltersCaseModesAndReadOnly) {
  auto* e = Make();
  Settle();
  e->SetFocus();
  e->SetFileNameFilter(1);
  Type("a");
  Chord(VK_SHIFT, VK_OEM_1);  // ':' on a US layout
  Type("b");
  EXPECT_STREQ(e->GetText().CStr(), "ab");
  e->SetFileNameFilter(0);
  e->SetCaseMode(1);
  Type("cd");
  EXPECT_STREQ(e->GetText().CStr(), "abCD");
  e->SetText("ab");  // SetText keeps the case
  EXPECT_STREQ(e->GetText().CStr(), "ab");
  e->SetReadOnly(1);
  EXPECT_EQ(e->TestState(kStateTabStop), 0);
  e->SetSelection(2, -1);
  Type("z");
  Press(VK_BACK);
  EXPECT_STREQ(e->GetText().CStr(), "ab");
}

TEST_F(EditTest, CompositionIsShownUntilTheCharactersArrive) {
  auto* e = Make();
  e->SetText("ab");
  Settle();
  e->SetFocus();
  Press(VK_END);
  Settle();
  const int plain = e->XFromCharIndex(2);
  window->ImeTextEvent(TmyWString(L"kan"));
  EXPECT_EQ(e->GetComposition(), L"kan");
  Settle();
  EXPECT_EQ(e->GetMeasuredCount(), 5u);  // the composition is measured with the text
  EXPECT_EQ(e->GetText(), "ab");
  // Backspace does nothing while composing.
  Press(VK_BACK);
  EXPECT_EQ(e->GetText(), "ab");
  // The result arrives as characters and replaces the composition.
  window->ImeTextEvent(TmyWString(L""));
  Type("k");
  EXPECT_EQ(e->GetComposition(), L"");
  EXPECT_EQ(e->GetText(), "abk");
  Settle();
  EXPECT_GT(e->XFromCharIndex(3), plain);
}

TEST_F(EditTest, SuffixReservesItsWidthAndTheTextScrollsInstead) {
  auto* e = Make(20, 20, 80, 24);
  e->SetSuffix("Hz");
  Settle();
  SIZE size;
  e->GetTextExtent("Hz", &size);
  EXPECT_EQ(e->GetSuffixWidth(), size.cx + 2);
  e->SetFocus();
  Type("1234567890123456");
  Settle();
  const int f = e->FrameSize();
  EXPECT_LT(e->GetScroll(), 0);
  EXPECT_LE(e->GetCaretX(), e->GetWidth() - f - e->GetSuffixWidth() - 1);
  EXPECT_GE(e->GetCaretX(), e->GetWidth() - f - e->GetSuffixWidth() - 2);
  Press(VK_HOME);
  Settle();
  EXPECT_GE(e->GetCaretX(), f + 1);
}

TEST_F(EditTest, CaretBlinksWhileFocusedAndIsErasedOnFocusLoss) {
  auto* e = Make();
  auto* other = Make(20, 60);
  e->SetTextColour(RGB(255, 255, 255));
  e->SetText("ab");
  Settle();
  e->SetFocus();
  Press(VK_END);
  Settle();
  ASSERT_TRUE(e->IsCaretDrawn());
  // The caret is an inverted line: white text on black leaves white pixels in its column.
  RECT column = InWindow(e, {e->GetCaretX(), 3, e->GetCaretX() + 1, e->GetHeight() - 3});
  Grab shown = GrabClient(window->GetHwnd());
  EXPECT_GT(shown.Count(column, RGB(255, 255, 255)), 5);
  bool toggled = false;
  for (int i = 0; i < 30 && !toggled; ++i) {
    PumpFor(50);
    toggled = !e->IsCaretDrawn();
  }
  EXPECT_TRUE(toggled);
  other->SetFocus();
  PumpFor(700);
  EXPECT_FALSE(e->IsCaretDrawn());
  Settle();
  Grab gone = GrabClient(window->GetHwnd());
  EXPECT_EQ(gone.Count(column, RGB(255, 255, 255)), 0);
  // A read-only edit never draws it.
  other->SetReadOnly(1);
  other->SetFocus();
  Settle();
  EXPECT_FALSE(other->IsCaretDrawn());
}

TEST_F(EditTest, PositionsUseOnlyMeasuredWidthsBeforeTheNextPaint) {
  auto* e = Make();
  e->SetText("ab");
  Settle();
  ASSERT_EQ(e->GetMeasuredCount(), 2u);
  const int two = e->XFromCharIndex(2);
  // A long text arrives and is used before any paint measures it.
  e->SetText(TmyString(StringOfChar('m', 200)));
  EXPECT_EQ(e->GetMeasuredCount(), 2u);
  EXPECT_EQ(e->XFromCharIndex(200), two);
  EXPECT_EQ(e->CharIndexFromX(10000, 1), 200u);
  e->SetSelection(150, 0);
  e->Update();
  EXPECT_EQ(e->GetMeasuredCount(), 200u);
  EXPECT_GT(e->XFromCharIndex(200), two);
  // A shorter text shrinks the array: the measured count never exceeds it.
  e->SetText("c");
  e->ReserveWidths(1);
  EXPECT_LE(e->GetMeasuredCount(), 12u);
}

}  // namespace
