// Panels, labels and the logo, read back from the screen.
#include "widget_fixture.h"
#include "widgets/myLabels.h"
#include "widgets/myPanel.h"

namespace {

// Each colour differs from the others, so counting pixels of one colour finds only the part
// painted with it.
constexpr COLORREF kPanelFace = 0x406080, kInk = 0x00FFFF, kDisabledInk = 0xFF00FF;

using PanelTest = WidgetTest;

TEST_F(PanelTest, WindowlessPanelFillsInsideItsFrameWithTheFaceColour) {
  auto* panel = new Tmy_Panel(window, 10, 10, 60, 40);
  EXPECT_EQ(window->GetFrameKind(), 0);  // the panel's frame kind went to a record of its own
  EXPECT_EQ(panel->GetFrameKind(), 4);
  panel->SetFaceColour(kPanelFace);
  panel->SetFrameWidth(2);
  panel->SetShade(200);
  Settle();
  // The panel covers 10..69 by 10..49 with a 2-pixel frame; the checked area keeps two more pixels
  // off that frame on each side.
  ExpectColour({14, 14, 66, 46}, kPanelFace, "inside");
  Grab g = GrabClient(window->GetHwnd());
  // (10,10) and (69,49) are the panel's first and last pixels, 10 + 60 - 1 and 10 + 40 - 1, both
  // on the frame.
  EXPECT_NE(g.At(10, 10), kPanelFace) << "the raised frame is lighter at the top left";
  EXPECT_NE(g.At(69, 49), kPanelFace) << "and darker at the bottom right";
  EXPECT_NE(g.At(10, 10), g.At(69, 49));

  // Children of a fitted panel end inside its frame.
  new TmyControl(panel, 5, 5, 20, 10);
  // The child ends at 25 by 15; the 2-pixel frame width is added, giving 27 by 17.
  panel->FitToChildren(0, 0);
  EXPECT_EQ(panel->GetWidth(), 27);
  EXPECT_EQ(panel->GetHeight(), 17);
}

// Windowed panels with frame kind 0, so every pixel of the client is either face or caption
// colour.
class WindowedPanelTest : public WidgetTest {
 protected:
  TmyPanel* MakePanel(const char* caption, int w = 80, int h = 40) {
    auto* p = new TmyPanel(caption, window->GetHwnd(), 10, 10, w, h, WS_CHILD | WS_VISIBLE, 0);
    p->SetFaceColour(kPanelFace);
    p->SetTextColour(kInk);
    p->SetDisabledTextColour(kDisabledInk);
    p->SetFrameKind(0);
    return p;
  }
  // Settles first so pending paints finish, then counts matching pixels over the whole client
  // area.
  int Count(TmyPanel* p, COLORREF c) {
    Settle();
    Grab g = GrabClient(p->GetHwnd());
    return g.Count({0, 0, g.width, g.height}, c);
  }
};

TEST_F(WindowedPanelTest, CaptionIsDrawnOnlyWhenThereIsText) {
  auto* panel = MakePanel("");
  EXPECT_EQ(Count(panel, kInk), 0);
  // All 80 * 40 pixels are the face colour, since there is neither text nor frame.
  EXPECT_EQ(Count(panel, kPanelFace), 80 * 40);
  panel->SetText("Hello");
  // More than 20 ink pixels means at least some glyphs were drawn.
  EXPECT_GT(Count(panel, kInk), 20);
  panel->Enable(0);
  EXPECT_EQ(Count(panel, kInk), 0);
  EXPECT_GT(Count(panel, kDisabledInk), 20);
}

TEST_F(WindowedPanelTest, FitToTextTakesTheTextExtentPlusTheFrame) {
  auto* panel = MakePanel("");
  panel->SetFrameKind(4);
  panel->SetFrameWidth(3);
  panel->FitToText();
  // With no text only the frame remains: 3 pixels on each side gives 6.
  EXPECT_EQ(panel->GetWidth(), 6);
  EXPECT_EQ(panel->GetHeight(), 6);
  panel->SetText("Receiver");
  panel->FitToText();
  SIZE text;
  panel->GetTextExtent("Receiver", &text);
  EXPECT_EQ(panel->GetWidth(), text.cx + 6);
  EXPECT_EQ(panel->GetHeight(), text.cy + 6);
}

TEST_F(WindowedPanelTest, BitmapIsHalvedAndSwitchesToItsSilhouetteWhenDisabled) {
  auto* panel = MakePanel("");
  // An unknown resource name returns 0 and leaves the panel with no bitmap.
  EXPECT_EQ(panel->LoadBitmap("MISSING", GetModuleHandleA(nullptr)), 0);
  EXPECT_EQ(panel->GetBitmap(), nullptr);
  // The 8 x 8 face: black (its key colour) around a white 4 x 4 square.
  ASSERT_EQ(panel->LoadBitmap("FACE", GetModuleHandleA(nullptr)), 1);
  // Halved, the 4 x 4 white square becomes 2 x 2 = 4 pixels, and key-coloured pixels are left as
  // background.
  EXPECT_EQ(Count(panel, 0xFFFFFF), 4) << "half size: the square is 2 x 2, the key is background";
  EXPECT_EQ(Count(panel, 0), 0);
  panel->SetHalfSizeBitmap(0);
  EXPECT_EQ(Count(panel, 0xFFFFFF), 16);
  // At full size the 8 x 8 face gives 64 pixels: 16 white and 48 black.
  EXPECT_EQ(Count(panel, 0), 48) << "copied 1:1, key colour and all";
  panel->Enable(0);
  EXPECT_EQ(Count(panel, 0xFFFFFF), 0);
  // Disabled, the 16 square pixels take the disabled-text colour and the white disappears.
  EXPECT_EQ(Count(panel, kDisabledInk), 16) << "the silhouette in the disabled-text colour";
}

struct CustomBackground {
  void Paint(TmyControl*, HDC dc, RECT* r) { FillRectColour(dc, r, 0x123456); }
};

TEST_F(WindowedPanelTest, BackgroundFollowsTheFrameKindOrTheHandler) {
  auto* panel = MakePanel("");
  panel->SetTextBackColour(0xEEEEEE);
  EXPECT_EQ(Count(panel, kPanelFace), 80 * 40);
  panel->SetFrameKind(3);
  panel->SetFrameWidth(1);
  // A frame width of 1 leaves 78 x 38 pixels inside the sunken frame.
  EXPECT_EQ(Count(panel, 0xEEEEEE), 78 * 38) << "sunken: the text background inside the frame";
  panel->SetSunkenBackground(0);
  EXPECT_EQ(Count(panel, kPanelFace), 78 * 38);
  CustomBackground custom;
  panel->OnPaintBackground.Bind<CustomBackground, &CustomBackground::Paint>(&custom);
  // Invalidated so that the paint which Count settles runs through the bound handler.
  panel->Invalidate();
  EXPECT_EQ(Count(panel, 0x123456), 78 * 38);
}

using LabelTest = WidgetTest;

TEST_F(LabelTest, LabelsTakeTheSizeOfTheirText) {
  auto* measure = new Tmy_Label("x", window, 0, 0, 10, 10);
  SIZE one;
  measure->GetTextExtent("Channel", &one);
  SIZE two;
  // The expected two-line size is measured with DrawText's DT_CALCRECT using the window's own
  // font.
  HDC dc = GetDC(window->GetHwnd());
  HGDIOBJ old = SelectObject(dc, window->GetFont());
  RECT r = {0, 0, 0, 0};
  DrawTextA(dc, "Channel\nTwo lines", -1, &r, DT_CALCRECT | DT_NOPREFIX);
  two = {r.right, r.bottom};
  SelectObject(dc, old);
  ReleaseDC(window->GetHwnd(), dc);

  auto* label = new Tmy_Label("Channel", window, 5, 5, 0, 0);
  EXPECT_EQ(label->GetWidth(), one.cx);
  EXPECT_EQ(label->GetHeight(), one.cy);
  label->SetCaption("Channel\nTwo lines", 1);
  EXPECT_EQ(label->GetWidth(), two.cx);
  EXPECT_EQ(label->GetHeight(), two.cy);

  auto* shadowed = new Tmy_Label("", window, 5, 60, 0, 0);
  shadowed->SetStyleValue(kStyleTextShadow, kTextShadowAuto);
  shadowed->SetCaption("Channel", 1);
  // The automatic shadow adds 2 pixels to both width and height.
  EXPECT_EQ(shadowed->GetWidth(), one.cx + 2);
  EXPECT_EQ(shadowed->GetHeight(), one.cy + 2);

  auto* windowed = new TmyLabel("Channel", window->GetHwnd(), 5, 100, 0, 0, WS_CHILD | WS_VISIBLE);
  EXPECT_EQ(windowed->GetWidth(), one.cx);
  EXPECT_EQ(windowed->GetHeight(), one.cy);
}

TEST_F(LabelTest, SameCaptionDoesNotRepaintAndTransparentLabelsShowTheirParent) {
  auto* label = new Tmy_Label("Level", window, 10, 10, 80, 20);
  label->SetFaceColour(kPanelFace);
  label->SetTextColour(kInk);
  Settle();
  // Nothing is left to paint at this point, so any update area after the next call would come from
  // that call.
  ASSERT_EQ(UpdateArea(window->GetHwnd()), 0);
  label->SetCaption("Level", 1);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
  EXPECT_EQ(label->GetWidth(), 80);  // nothing changed: not even the size
  // More than half of the label's 1600 pixels show its face colour.
  EXPECT_GT(CountColour(label, kPanelFace), 80 * 20 / 2);
  label->SetTransparent(1);
  EXPECT_EQ(CountColour(label, kPanelFace), 0);
  // Once transparent, the parent's face shows through instead, with the ink still drawn on top.
  EXPECT_GT(CountColour(label, kFace), 80 * 20 / 2);
  EXPECT_GT(CountColour(label, kInk), 10);
}

TEST_F(LabelTest, LogoBlendsIntoItsParentsFaceColour) {
  // 4 x 4: black key corner, white, and a mid grey.
  const uint32_t pixels[16] = {0, 0, 0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF, 0xFFFFFF,
                               0x808080, 0x808080, 0, 0, 0x808080, 0x808080, 0, 0};
  // A 4 x 4, 32-bit bitmap built from the pixel array above.
  HBITMAP bitmap = CreateBitmap(4, 4, 1, 32, pixels);
  auto* panel = new Tmy_Panel(window, 10, 10, 40, 40);
  panel->SetFrameKind(0);
  panel->SetFaceColour(0x00FF00);
  auto* logo = new TmyLogo(panel, 4, 4, bitmap, 0x0000FF);
  // The bitmap is deleted right away; the later checks expect the logo to paint correctly without
  // it.
  DeleteObject(bitmap);
  EXPECT_EQ(logo->GetWidth(), 4);
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  // The panel at 10 plus the logo at 4 puts logo pixel (0,0), a key pixel, at window (14,14).
  EXPECT_EQ(g.At(14, 14), COLORREF(0x00FF00)) << "the key colour is the parent's face";
  // White: index 765 * 255 / 768 = 254 of the blend towards the logo colour.
  EXPECT_EQ(g.At(16, 14), COLORREF(MixColours(0x00FF00, 0x0000FF, 254)));
  // Mid grey sums to 128 * 3 = 384 across its channels, so the blend index is 384 * 255 / 768 =
  // 127.
  EXPECT_EQ(g.At(14, 16), COLORREF(MixColours(0x00FF00, 0x0000FF, 384 * 255 / 768)));
  // After the parent's face changes, only the logo is invalidated; its blend must pick up the new
  // face at that paint.
  panel->SetFaceColour(0xFF0000);
  logo->Invalidate();
  Settle();
  g = GrabClient(window->GetHwnd());
  EXPECT_EQ(g.At(14, 14), COLORREF(0xFF0000)) << "recoloured at the next paint";
  EXPECT_EQ(g.At(16, 14), COLORREF(MixColours(0xFF0000, 0x0000FF, 254)));
}

}  // namespace
