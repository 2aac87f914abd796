// Buttons under real input: groups, toggles, modal results, auto-repeat, hover fade, symbols and
// tinted face bitmaps read back from the screen.
#include "widget_fixture.h"
#include "widgets/myButtons.h"

namespace {

constexpr COLORREF kBtnFace = 0x808080, kBtnText = 0x0000FF, kBtnTextBack = 0x00FF00,
                   kBtnDisabled = 0xFF0000;

using ButtonTest = WidgetTest;

template <class B>
B* MakeButton(TmyControl* parent, int x, int y, int w = 40, int h = 24) {
  auto* b = new B("", parent, x, y, w, h);
  b->SetFaceColour(kBtnFace);
  b->SetTextColour(kBtnText);
  b->SetTextBackColour(kBtnTextBack);
  b->SetDisabledTextColour(kBtnDisabled);
  return b;
}

TEST_F(ButtonTest, RadioGroupMovesTheDownStateAndAllowAllUpLetsItGo) {
  Counter clicks, changes;
  Tmy_Btn2* b[3];
  for (int i = 0; i < 3; ++i) {
    b[i] = MakeButton<Tmy_Btn2>(window, 10 + 50 * i, 10);
    b[i]->SetGroupIndex(1);
    b[i]->OnClick.Bind<Counter, &Counter::Fire>(&clicks);
    b[i]->OnDownChange.Bind<Counter, &Counter::Fire>(&changes);
  }
  Settle();
  ClickOn(b[0]);
  EXPECT_TRUE(b[0]->IsDown());
  ClickOn(b[0]);  // the only down button of a radio group stays down, and still clicks
  EXPECT_TRUE(b[0]->IsDown());
  EXPECT_EQ(clicks.count, 2);
  EXPECT_EQ(changes.count, 1);

  changes.senders.clear();
  ClickOn(b[2]);
  EXPECT_FALSE(b[0]->IsDown());
  EXPECT_TRUE(b[2]->IsDown());
  EXPECT_FALSE(b[1]->IsDown());
  ASSERT_EQ(changes.senders.size(), 2u);
  EXPECT_TRUE((changes.senders[0] == b[0]) != (changes.senders[1] == b[0]));

  b[1]->SetAllowAllUp(1);  // passed on through the group
  EXPECT_TRUE(b[0]->GetAllowAllUp() && b[2]->GetAllowAllUp());
  ClickOn(b[2]);
  EXPECT_FALSE(b[2]->IsDown());
  EXPECT_EQ(clicks.count, 4);

  // SetDown follows the same rules and clicks only when asked.
  b[1]->SetDown(1, 0);
  b[0]->SetDown(1, 1);
  EXPECT_FALSE(b[1]->IsDown());
  EXPECT_EQ(clicks.count, 5);
}

TEST_F(ButtonTest, LinkedControlIsEnabledExactlyWhileTheButtonIsDown) {
  auto* toggle = MakeButton<Tmy_Btn2>(window, 10, 10);
  toggle->SetGroupIndex(7);
  toggle->SetAllowAllUp(1);
  auto* linked = new TmyControl(window, 100, 10, 20, 20);
  toggle->SetLinkedControl(linked);
  EXPECT_FALSE(linked->IsEnabled());
  Settle();
  ClickOn(toggle);
  EXPECT_TRUE(toggle->IsDown());
  EXPECT_TRUE(linked->IsEnabled());
  ClickOn(toggle);
  EXPECT_FALSE(linked->IsEnabled());
}

TEST_F(ButtonTest, ReleaseOutsideTheButtonDoesNotClick) {
  Counter clicks;
  auto* b = MakeButton<Tmy_Btn>(window, 10, 10);
  b->OnClick.Bind<Counter, &Counter::Fire>(&clicks);
  Settle();
  POINT c = Centre(b);
  MoveTo(c.x, c.y);
  Down();
  EXPECT_TRUE(b->IsPressed());
  MoveTo(c.x + 100, c.y + 60);
  EXPECT_FALSE(b->IsPressed());
  Up();
  EXPECT_EQ(clicks.count, 0);
  // Back over the button before the release: pressed again, and it clicks.
  MoveTo(c.x, c.y);
  Down();
  MoveTo(c.x + 100, c.y);
  MoveTo(c.x, c.y);
  EXPECT_TRUE(b->IsPressed());
  Up();
  EXPECT_EQ(clicks.count, 1);
}

// Modal result: the click ends the dialog's loop with the button's value, then fires OnClick.
struct ModalClicker {
  static inline POINT target;
  static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    INPUT in[3] = {};
    for (auto& i : in) i.type = INPUT_MOUSE;
    in[0].mi.dx = LONG((target.x * 65536 + 32768) / GetSystemMetrics(SM_CXSCREEN));
    in[0].mi.dy = LONG((target.y * 65536 + 32768) / GetSystemMetrics(SM_CYSCREEN));
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(3, in, sizeof in[0]);
  }
};

TEST_F(ButtonTest, ModalResultEndsTheDialogThenClicks) {
  auto* dialog = new TmyComponent("dialog", WS_POPUP, 0, 400, 300, 160, 100, window->GetHwnd());
  auto* ok = MakeButton<Tmy_Btn2>(dialog, 20, 20, 60, 30);
  ok->SetModalResult(2);
  struct Order {
    TmyComponent* dialog;
    int inModalAtClick = -1;
    void Clicked(TmyControl*) { inModalAtClick = dialog->GetModalResult(); }
  } order{dialog};
  ok->OnClick.Bind<Order, &Order::Clicked>(&order);
  ModalClicker::target = {400 + 50, 300 + 35};
  SetTimer(nullptr, 0, 150, &ModalClicker::Fire);
  int result;
  {
    Watchdog dog(dialog, 3000);
    result = dialog->ShowModal(window->GetHwnd());
  }
  EXPECT_EQ(result, 2);
  EXPECT_EQ(order.inModalAtClick, 2);  // the result was stored before OnClick ran
  delete dialog;
}

// A held button presses at once, after the delay and then at the repeat rate, until released.
TEST_F(ButtonTest, HeldButtonsRepeatTheirPress) {
  struct Case {
    bool flat;
    DWORD quiet;     // still one press until here
    DWORD held;      // total time held
    int atLeast;     // presses by the end
  };
  for (Case k : {Case{false, 400, 900, 4}, Case{true, 250, 700, 8}}) {
    SCOPED_TRACE(k.flat ? "Tmy_Btn2" : "Tmy_Btn");
    Counter presses, clicks;
    Tmy_Btn* b = k.flat ? static_cast<Tmy_Btn*>(MakeButton<Tmy_Btn2>(window, 10, 10))
                        : MakeButton<Tmy_Btn>(window, 10, 10);
    b->SetClickable(0);
    b->OnPress.Bind<Counter, &Counter::Fire>(&presses);
    b->OnClick.Bind<Counter, &Counter::Fire>(&clicks);
    Settle();
    POINT c = Centre(b);
    MoveTo(c.x, c.y);
    DWORD start = GetTickCount();
    Down();
    EXPECT_EQ(presses.count, 1);
    while (GetTickCount() - start < k.quiet) PumpFor(10);
    EXPECT_EQ(presses.count, 1);
    while (GetTickCount() - start < k.held) PumpFor(10);
    Up();
    int atRelease = presses.count;
    EXPECT_GE(atRelease, k.atLeast);
    PumpFor(200);
    EXPECT_EQ(presses.count, atRelease);  // the repeat ends with the release
    EXPECT_EQ(clicks.count, 0);            // not clickable: never clicks
    EXPECT_FALSE(b->IsDown());
    delete b;
  }
}

TEST_F(ButtonTest, HoverHighlightFadesInAndOutAndStopsItsTimer) {
  auto* b = MakeButton<Tmy_Btn2>(window, 10, 10, 60, 30);
  b->SetAnimated(1);
  Settle();
  MoveTo(Centre(b).x, Centre(b).y);
  PumpUntil([&] { return b->GetHighlight() == Tmy_Btn2::kMaxHighlight; });
  EXPECT_EQ(b->GetHighlight(), Tmy_Btn2::kMaxHighlight);
  EXPECT_TRUE(b->IsTimerRunning());
  MoveTo(Centre(b).x + 120, Centre(b).y + 80);
  PumpUntil([&] { return !b->IsHovering() && b->GetHighlight() == 0 && !b->IsTimerRunning(); });
  EXPECT_FALSE(b->IsHovering());
  EXPECT_EQ(b->GetHighlight(), 0);
  EXPECT_FALSE(b->IsTimerRunning());

  // Disabling in the middle of a fade ends it at once.
  MoveTo(Centre(b).x, Centre(b).y);
  PumpUntil([&] { return b->IsTimerRunning(); });
  ASSERT_TRUE(b->IsTimerRunning());
  b->Enable(0);
  EXPECT_EQ(b->GetHighlight(), 0);
  EXPECT_FALSE(b->IsTimerRunning());
}

TEST_F(ButtonTest, AutomaticSymbolSizeIsTwoThirdsOfTheSmallerSideAboveFive) {
  struct Case {
    int w, h, size;
  };
  for (Case k : {Case{24, 12, 8}, Case{4, 4, 4}, Case{30, 30, 20}, Case{5, 9, 5}}) {
    auto* b = new Tmy_Btn("", window, 0, 0, k.w, k.h);
    b->SetFrameKind(0);
    EXPECT_EQ(b->EffectiveSymbolSize(), k.size) << k.w << "x" << k.h;
    delete b;
  }
}

TEST_F(ButtonTest, SymbolIsDrawnInItsColourAndInTheDisabledColourWhenDisabled) {
  auto* b = MakeButton<Tmy_Btn2>(window, 10, 10, 40, 40);
  b->SetSymbol(2);
  b->SetSymbolColour(0x00FFFF);
  EXPECT_GT(CountColour(b, 0x00FFFF), 40);
  b->Enable(0);
  EXPECT_EQ(CountColour(b, 0x00FFFF), 0);
  EXPECT_GT(CountColour(b, kBtnDisabled), 40);
}

TEST_F(ButtonTest, FaceBitmapIsTintedPerState) {
  // The 8 x 8 face: key colour (its top-left, black) around a white 4 x 4 square.
  auto* b = MakeButton<Tmy_Btn2>(window, 10, 10, 40, 40);
  ASSERT_EQ(b->LoadBitmap("FACE", nullptr), 1);
  struct Case {
    const char* state;
    COLORREF square;
  };
  EXPECT_EQ(CountColour(b, 0xFFFFFF), 16) << "normal: the picture as it is";
  EXPECT_EQ(CountColour(b, 0), 0) << "the key colour is transparent";
  b->SetMarked(1);
  b->Invalidate();
  EXPECT_EQ(CountColour(b, kBtnText), 16) << "marked: the text colour";
  b->Enable(0);
  EXPECT_EQ(CountColour(b, kBtnDisabled), 16) << "disabled: the disabled-text colour";
  b->Enable(1);
  b->SetTextColour(0x00FFFF);  // a marked face follows its colours at once
  EXPECT_EQ(b->GetFaceState(), 3);
  EXPECT_EQ(CountColour(b, 0x00FFFF), 16);
  EXPECT_EQ(b->LoadBitmap("MISSING", nullptr), 0);
}

TEST_F(ButtonTest, FlatFaceIsAGradientAndTheBackBufferPaintsTheSame) {
  auto* b = MakeButton<Tmy_Btn2>(window, 10, 10, 60, 40);
  b->SetAnimated(1);
  b->SetShade(160);
  Settle();
  Grab plain = GrabClient(window->GetHwnd());
  // Lighter above the middle row, darker below it, the face colour in between.
  EXPECT_GT(ColourBrightness(plain.At(40, 16)), ColourBrightness(kBtnFace));
  EXPECT_LT(ColourBrightness(plain.At(40, 44)), ColourBrightness(kBtnFace));
  b->SetDoubleBuffered(1);
  b->Invalidate();
  Settle();
  Grab buffered = GrabClient(window->GetHwnd());
  EXPECT_EQ(plain.bits, buffered.bits);
  b->SetSize(70, 40);  // the buffer follows the size
  Settle();
  EXPECT_TRUE(b->IsDoubleBuffered());
  EXPECT_NE(GrabClient(window->GetHwnd()).At(78, 30), kFace);
  // Down: the face turns to the text-background colour.
  b->SetDown(1, 0);
  Settle();
  Grab down = GrabClient(window->GetHwnd());
  EXPECT_GT(down.Count({10, 10, 80, 50}, kBtnTextBack), 0);
  EXPECT_EQ(plain.Count({10, 10, 80, 50}, kBtnTextBack), 0);
}

TEST_F(ButtonTest, DefaultFrameIsABlackRingAndTheCheckSymbolThinsTheFrame) {
  auto* b = MakeButton<Tmy_Btn>(window, 10, 10, 40, 24);
  b->SetFrameWidth(3);
  b->SetDefault(1);
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  EXPECT_EQ(g.Count({10, 10, 50, 11}, 0), 40);
  EXPECT_EQ(g.Count({10, 33, 50, 34}, 0), 40);
  b->SetSymbol(7);
  EXPECT_EQ(b->GetFrameWidth(), 1);
}

}  // namespace
