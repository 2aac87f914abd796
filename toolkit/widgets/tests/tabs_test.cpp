// Tab control: selection rules, header clicks through real input, the cross-fade ending on the
// right page (pixels), and the page geometry.
#include "widget_fixture.h"
#include "widgets/myTabs.h"

namespace {

constexpr COLORREF kPageColours[3] = {0x0000C0, 0x00C000, 0xC00000};

class TabsTest : public WidgetTest {
 protected:
  void Build(int pages) {
    tabs = new Tmy_TabControl(window, 0, 0, 240, 160);
    tabs->SetFrameKind(0);
    tabs->OnChange.Bind<Counter, &Counter::Fire>(&changes);
    for (int i = 0; i < pages; ++i) {
      Tmy_Tab* page = tabs->AddPage(i == 0 ? "First" : i == 1 ? "Second" : "Third", 99);
      page->SetFrameKind(0);
      fillers[i] = new SolidControl(page, 0, 0, 240, 160, kPageColours[i]);
    }
    Settle();
  }
  // The colour shown in the middle of the page area.
  COLORREF PageColour() {
    Grab g = GrabClient(window->GetHwnd());
    return g.At(120, 100);
  }
  Tmy_TabControl* tabs = nullptr;
  SolidControl* fillers[3] = {};
  Counter changes;
};

TEST_F(TabsTest, FirstPageIsSelectedAtOnceAndStaysSelected) {
  Build(3);
  EXPECT_EQ(tabs->GetSelected(), 0);
  EXPECT_EQ(changes.count, 1);
  EXPECT_TRUE(tabs->GetHeaderButton(0)->IsDown());
  EXPECT_FALSE(tabs->GetHeaderButton(1)->IsDown());
  EXPECT_EQ(tabs->GetFading(), -1);
  EXPECT_TRUE(tabs->GetPage(0)->IsVisible());
  EXPECT_FALSE(tabs->GetPage(1)->IsVisible());
  EXPECT_EQ(PageColour(), kPageColours[0]);
  tabs->SelectPage(0, 1);
  tabs->SelectPage(3, 1);
  tabs->SelectPage(-1, 0);
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(tabs->GetPageCount(), 3);
  EXPECT_EQ(tabs->IndexOfPage(tabs->GetPage(2)), 2);
  EXPECT_EQ(tabs->GetPageHeaderButton(tabs->GetPage(1))->GetCaption(), "Second");
}

TEST_F(TabsTest, PagesFillTheControlBelowTheHeader) {
  Build(1);
  tabs->SetFrameKind(4);
  tabs->SetFrameWidth(2);
  const int header = tabs->GetTextHeight() * 3 / 2;
  EXPECT_EQ(tabs->GetHeaderHeight(), header);
  tabs->SetSize(240, 150);
  Tmy_Tab* page = tabs->GetPage(0);
  EXPECT_EQ(page->GetTop(), 2 + header);
  EXPECT_EQ(page->GetHeight(), 150 - 4 - header);
  EXPECT_EQ(page->GetWidth(), 240 - 4);
  EXPECT_EQ(tabs->GetHeaderButton(0)->GetHeight(), header - 1);
}

TEST_F(TabsTest, HeaderClickCrossFadesAndEndsOnTheNewPage) {
  Build(3);
  ClickOn(tabs->GetHeaderButton(1));
  EXPECT_EQ(tabs->GetSelected(), 1);
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(tabs->GetFading(), 0);
  EXPECT_TRUE(tabs->GetPage(0)->IsVisible());
  EXPECT_TRUE(tabs->GetHeaderButton(1)->IsDown());
  EXPECT_FALSE(tabs->GetHeaderButton(0)->IsDown());
  // While it fades the old page still shows through: neither colour alone.
  UpdateWindow(window->GetHwnd());
  COLORREF mid = PageColour();
  EXPECT_NE(mid, kPageColours[1]);
  EXPECT_NE(mid, kPageColours[0]);
  PumpUntil([&] { return tabs->GetFading() == -1; });
  EXPECT_EQ(tabs->GetFading(), -1);
  EXPECT_FALSE(tabs->GetPage(0)->IsVisible());
  EXPECT_FALSE(tabs->GetPage(0)->IsTransparent());
  Settle();
  EXPECT_EQ(PageColour(), kPageColours[1]);
}

TEST_F(TabsTest, ClickDuringAFadeEndsItAndFadesFromTheSelectedPage) {
  Build(3);
  tabs->SelectPage(1, 1);
  ASSERT_EQ(tabs->GetFading(), 0);
  tabs->SelectPage(2, 1);
  EXPECT_FALSE(tabs->GetPage(0)->IsVisible()) << "the old fade ended at once";
  EXPECT_EQ(tabs->GetFading(), 1);
  EXPECT_EQ(tabs->GetFadeAlpha(), 239);
  PumpFor(400);
  Settle();
  EXPECT_EQ(tabs->GetFading(), -1);
  EXPECT_EQ(PageColour(), kPageColours[2]);
}

TEST_F(TabsTest, WithoutAnimationTheHeaderSwitchesAtOnce) {
  Build(2);
  tabs->SetAnimated(0);
  ClickOn(tabs->GetHeaderButton(1));
  EXPECT_EQ(tabs->GetFading(), -1);
  EXPECT_EQ(changes.count, 2);
  Settle();
  EXPECT_EQ(PageColour(), kPageColours[1]);
}

TEST_F(TabsTest, PageAddedInTheMiddleKeepsItsCaptionAndTheSelection) {
  Build(2);
  tabs->SelectPage(1, 0);
  Tmy_Tab* middle = tabs->AddPage("Middle", 1);
  EXPECT_EQ(tabs->GetPage(1), middle);
  EXPECT_EQ(tabs->GetHeaderButton(1)->GetCaption(), "Middle");
  EXPECT_EQ(tabs->GetHeaderButton(2)->GetCaption(), "Second");
  EXPECT_EQ(tabs->GetSelected(), 2);
  Settle();
  ClickOn(tabs->GetHeaderButton(1));
  EXPECT_EQ(tabs->GetSelected(), 1);
}

// The look set on an ancestor reaches the tab control, its header buttons and its pages, and
// leaves the cross-fade switch as it was; the switch leaves the look alone.
TEST_F(TabsTest, TheLookReachesHeaderAndPagesApartFromTheFadeSwitch) {
  Build(2);
  tabs->SetAnimated(false);
  static_cast<TmyControl*>(window)->SetAnimated(1);
  EXPECT_TRUE(tabs->TmyControl::IsAnimated());
  EXPECT_FALSE(tabs->IsAnimated()) << "the fade switch is not the look";
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(tabs->GetHeaderButton(i)->IsAnimated()) << i;
    EXPECT_TRUE(tabs->GetPage(i)->IsAnimated()) << i;
  }
  tabs->SetAnimated(true);
  EXPECT_TRUE(tabs->IsAnimated());
  EXPECT_TRUE(tabs->GetHeaderButton(1)->IsAnimated());
  // With the look the hover highlight of a header button fades in and out on its own timer.
  Tmy_Btn2* header = tabs->GetHeaderButton(1);
  const POINT away = {Centre(header).x + 150, Centre(header).y + 100};
  MoveTo(away.x, away.y);  // a move onto the button must be a move
  Settle();
  MoveTo(Centre(header).x, Centre(header).y);
  EXPECT_TRUE(PumpUntil([&] { return header->GetHighlight() == Tmy_Btn2::kMaxHighlight; }));
  MoveTo(away.x, away.y);
  EXPECT_TRUE(PumpUntil([&] { return header->GetHighlight() == 0; }));
}

}  // namespace
