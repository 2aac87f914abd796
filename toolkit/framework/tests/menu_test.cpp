// Menus: command ids, finding items, accelerators, pop-up menus chosen and cancelled by real
// input, owner-drawn items read back from the screen, and the main-menu hook of a window.
#include "framework/myMenu.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/test_support.h"
#include "framework/myBitmap.h"
#include "framework/myColour.h"
#include "window_fixture.h"

namespace {

// Runs an action once a menu loop is up (a thread timer fires inside the loop) and ends a loop
// that is still running after the watchdog time, recording a failure.
class MenuDriver {
 public:
  explicit MenuDriver(std::function<void()> action, UINT delay = 150, UINT watchdog = 4000) {
    active_ = this;
    action_ = std::move(action);
    step_ = SetTimer(nullptr, 0, delay, &Step);
    watch_ = SetTimer(nullptr, 0, watchdog, &Watch);
  }
  ~MenuDriver() {
    KillTimer(nullptr, step_);
    KillTimer(nullptr, watch_);
    active_ = nullptr;
  }
  bool ran = false;

 private:
  static void CALLBACK Step(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (active_ && !active_->ran) {
      active_->ran = true;
      active_->action_();
    }
  }
  static void CALLBACK Watch(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    ADD_FAILURE() << "watchdog ended a menu loop";
    EndMenu();
  }
  static inline MenuDriver* active_ = nullptr;
  std::function<void()> action_;
  UINT_PTR step_ = 0, watch_ = 0;
};

void SendKey(WORD vk, bool up) {
  INPUT in = {};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = WORD(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}
void Tap(WORD vk) {
  SendKey(vk, false);
  SendKey(vk, true);
}
void ClickScreen(int x, int y) {
  INPUT in[3] = {};
  in[0].type = in[1].type = in[2].type = INPUT_MOUSE;
  in[0].mi.dx = LONG((x * 65536 + 32768) / GetSystemMetrics(SM_CXSCREEN));
  in[0].mi.dy = LONG((y * 65536 + 32768) / GetSystemMetrics(SM_CYSCREEN));
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, in, sizeof in[0]);
}
// Clicks the middle of a displayed pop-up menu's item.
void ClickItem(HMENU menu, int position) {
  RECT r = {};
  // Without a window the rectangle comes in screen coordinates of the menu's own window.
  ASSERT_TRUE(GetMenuItemRect(nullptr, menu, UINT(position), &r)) << "item " << position;
  ClickScreen((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// Records the items an OnItemClick reported.
struct ClickLog {
  void Clicked(TmyMenu*, TmyMenuItem item) { items.push_back(item); }
  void SystemClicked(TmySystemMenu*, TmyMenuItem item) { items.push_back(item); }
  std::vector<TmyMenuItem> items;
};

// ---- Items and ids (no window needed) ----------------------------------------------------------

TEST(MenuItems, IdsComeFromOneCounterAndNeverZero) {
  TmyMenuItems a(CreatePopupMenu(), false, false), b(CreatePopupMenu(), false, false);
  const uint16_t start = PeekMenuCommandId();
  TmyMenuItem first = a.InsertItem("One", -1, false, nullptr);
  TmyMenuItem second = b.InsertItem("Two", -1, false, nullptr);
  EXPECT_EQ(first.GetCommandId(), uint16_t(start + 1));
  EXPECT_EQ(second.GetCommandId(), uint16_t(start + 2));  // the counter spans every menu

  SetMenuCommandCounter(0xFFFE);
  EXPECT_EQ(a.InsertItem("Last", -1, false, nullptr).GetCommandId(), 0xFFFF);
  EXPECT_EQ(a.InsertItem("Wrapped", -1, false, nullptr).GetCommandId(), 1);  // 0 is skipped
  DestroyMenu(a.GetMenu());
  DestroyMenu(b.GetMenu());
}

TEST(MenuItems, InsertPlacesItemsAndSeparators) {
  TmyMenuItems m(CreatePopupMenu(), false, false);
  TmyMenuItem b = m.InsertItem("B", -1, false, nullptr);
  TmyMenuItem c = m.InsertItem("C", 99, false, nullptr);  // past the end: appended
  TmyMenuItem a = m.InsertItem("A", 0, false, nullptr);
  TmyMenuItem sep = m.InsertItem(nullptr, 1, false, nullptr);
  ASSERT_EQ(m.Count(), 4);
  EXPECT_EQ(m.ItemAt(0), a);
  EXPECT_EQ(m.ItemAt(2), b);
  EXPECT_EQ(m.ItemAt(3), c);
  EXPECT_EQ(m.ItemAt(4).GetCommandId(), 0);
  // The separator has no id in the menu, but the counter value taken for it comes back.
  EXPECT_EQ(m.ItemAt(1).GetCommandId(), 0);
  EXPECT_EQ(sep.GetCommandId(), uint16_t(b.GetCommandId() + 3));
  EXPECT_EQ(c.IndexOf(), 3);
  EXPECT_STREQ(a.GetText().CStr(), "A");
  EXPECT_TRUE(a.SetText("Again"));
  EXPECT_STREQ(a.GetText().CStr(), "Again");
  EXPECT_EQ(a.GetData(), reinterpret_cast<ULONG_PTR>(m.GetMenu()));  // every item names its menu
  // Item data is pointer-sized.
  const ULONG_PTR wide = ULONG_PTR(0x123456789ABCull);
  EXPECT_TRUE(b.SetData(wide));
  EXPECT_EQ(b.GetData(), wide);
  EXPECT_TRUE(m.DeleteItem(c.GetCommandId()));
  EXPECT_EQ(m.Count(), 3);
  EXPECT_EQ(m.FindItem(c.GetCommandId(), true).GetCommandId(), 0);
  DestroyMenu(m.GetMenu());
}

TEST(MenuItems, StateTypeAndBitmaps) {
  TmyMenuItems m(CreatePopupMenu(), false, false);
  TmyMenuItem item = m.InsertItem("Item", -1, false, nullptr);
  EXPECT_TRUE(item.SetState(MFS_CHECKED | MFS_GRAYED));
  EXPECT_TRUE(item.GetState() & MF_CHECKED);
  EXPECT_TRUE(item.GetState() & MF_GRAYED);
  EXPECT_FALSE(item.IsSeparator());
  TmyBitmap32 picture(8, 8);
  picture.ReleaseDC();
  EXPECT_TRUE(item.SetBitmaps(picture.GetBitmap()));
  EXPECT_EQ(item.GetBitmap(), picture.GetBitmap());
  MENUITEMINFOA info = {};
  ASSERT_TRUE(item.GetInfo(&info));
  EXPECT_EQ(info.wID, item.GetCommandId());
  EXPECT_EQ(info.hbmpChecked, picture.GetBitmap());
  EXPECT_EQ(info.dwItemData, reinterpret_cast<ULONG_PTR>(m.GetMenu()));
  EXPECT_TRUE(item.SetText(nullptr));  // a separator now
  EXPECT_TRUE(item.IsSeparator());
  EXPECT_STREQ(item.GetText().CStr(), "");
  EXPECT_TRUE(item.SetType(MFT_STRING));
  EXPECT_FALSE(item.IsSeparator());
  DestroyMenu(m.GetMenu());
}

TEST(MenuItems, FindsItemsInSubMenus) {
  TmyMenuItems bar(CreateMenu(), false, false);
  TmyMenuItem file = bar.InsertItem("&File", -1, false, nullptr);
  TmyMenuItems fileMenu = file.CreateSubMenu();
  TmyMenuItem open = fileMenu.InsertItem("&Open", -1, false, nullptr);
  TmyMenuItem recent = fileMenu.InsertItem("Recent", -1, false, nullptr);
  TmyMenuItems recentMenu = recent.CreateSubMenu();
  TmyMenuItem last = recentMenu.InsertItem("last.okf", -1, false, nullptr);

  EXPECT_EQ(bar.FindItem(open.GetCommandId(), true), open);
  EXPECT_EQ(bar.FindItem(last.GetCommandId(), true).GetMenu(), recentMenu.GetMenu());
  EXPECT_EQ(bar.FindItem(0x7FFF, true), TmyMenuItem(0, bar.GetMenu()));
  EXPECT_EQ(bar.FindItem(0, true).GetCommandId(), 0);
  EXPECT_EQ(bar.FindSubMenuOwner(recentMenu.GetMenu(), false).GetCommandId(), 0);
  EXPECT_EQ(bar.FindSubMenuOwner(recentMenu.GetMenu(), true), recent);
  EXPECT_EQ(recent.GetSubMenu().GetMenu(), recentMenu.GetMenu());
  EXPECT_EQ(recent.DestroySubMenu(), 1);
  EXPECT_EQ(recent.GetSubMenu().GetMenu(), nullptr);
  EXPECT_EQ(recent.DestroySubMenu(), 0);
  DestroyMenu(bar.GetMenu());
}

TEST(MenuItems, PreparingAnExistingMenuKeepsSystemIds) {
  HMENU existing = CreatePopupMenu();
  AppendMenuA(existing, MF_STRING, 5, "Five");
  AppendMenuA(existing, MF_STRING, 0x9000, "System");
  HMENU sub = CreatePopupMenu();
  AppendMenuA(sub, MF_STRING, 7, "Inner");
  AppendMenuA(existing, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "Sub");
  const uint16_t start = PeekMenuCommandId();
  TmyMenu menu(existing, false);
  EXPECT_EQ(menu.ItemAt(0).GetCommandId(), uint16_t(start + 1));
  EXPECT_EQ(menu.ItemAt(1).GetCommandId(), 0x9000);
  // A sub-menu is prepared before the item that holds it.
  TmyMenuItem inner = TmyMenuItems(sub, false, false).ItemAt(0);
  EXPECT_EQ(inner.GetCommandId(), uint16_t(start + 2));
  EXPECT_EQ(menu.ItemAt(2).GetCommandId(), uint16_t(start + 3));
  EXPECT_EQ(inner.GetData(), reinterpret_cast<ULONG_PTR>(sub));
  EXPECT_EQ(menu.FindItem(inner.GetCommandId(), true), inner);
}

TEST(MenuItems, AcceleratorCharacters) {
  TmyMenuItems m(CreatePopupMenu(), false, false);
  struct Case {
    const char* text;
    char accel;
  } cases[] = {{"E&xit", 'x'}, {"Save && Exit", 0}, {"Fil&e", 'e'}, {"&&&Print", 'P'},
               {"Tail&", 0}, {"", 0}};
  for (const auto& c : cases) {
    TmyMenuItem item = m.InsertItem(c.text, -1, false, nullptr);
    EXPECT_EQ(item.GetAccelChar(), c.accel) << c.text;
  }
  EXPECT_EQ(m.InsertItem(nullptr, -1, false, nullptr).GetAccelChar(), 0);
  DestroyMenu(m.GetMenu());
}

TEST(MenuItems, MenuCharPicksTheItemByPosition) {
  TmyMenu menu(CreatePopupMenu(), false);
  menu.InsertItem("&Open", -1, false, nullptr);
  menu.InsertItem(nullptr, -1, false, nullptr);
  menu.InsertItem("E&xit", -1, false, nullptr);
  TmyMenuItem more = menu.InsertItem("&More", -1, false, nullptr);
  more.CreateSubMenu();
  const LPARAM m = reinterpret_cast<LPARAM>(menu.GetMenu());
  EXPECT_EQ(menu.HandleMenuMessage(WM_MENUCHAR, 'x', m), MAKELRESULT(2, MNC_EXECUTE));
  EXPECT_EQ(menu.HandleMenuMessage(WM_MENUCHAR, 'X', m), 0);  // case-sensitive
  EXPECT_EQ(menu.HandleMenuMessage(WM_MENUCHAR, 'M', m), MAKELRESULT(3, MNC_SELECT));
  EXPECT_EQ(menu.HandleMenuMessage(WM_MENUCHAR, 'q', m), 0);
}

// ---- Pop-up menus ------------------------------------------------------------------------------

class PopupMenuTest : public WindowTest {
 protected:
  void Build(TmyPopupMenu* popup, bool ownerDraw) {
    items.push_back(popup->InsertItem("&Alpha", -1, ownerDraw, nullptr));
    items.push_back(popup->InsertItem(nullptr, -1, ownerDraw, nullptr));
    items.push_back(popup->InsertItem("E&xit", -1, ownerDraw, nullptr));
    popup->OnItemClick.Bind<ClickLog, &ClickLog::Clicked>(&log);
  }
  POINT Where() { return Screen(20, 20); }
  std::vector<TmyMenuItem> items;
  ClickLog log;
};

TEST_F(PopupMenuTest, ChosenByClickAndCancelled) {
  auto* popup = new TmyPopupMenu();
  Build(popup, false);
  const HWND owner = popup->GetOwnerWindow();
  ASSERT_NE(owner, nullptr);
  const POINT at = Where();
  {
    MenuDriver driver([&] { ClickItem(popup->GetMenu(), 2); });
    TmyMenuItem chosen = popup->Show(at.x, at.y, TPM_LEFTALIGN | TPM_TOPALIGN);
    EXPECT_TRUE(driver.ran);
    EXPECT_EQ(chosen, items[2]);
  }
  {
    MenuDriver driver([] { Tap(VK_ESCAPE); });
    TmyMenuItem chosen = popup->Show(at.x, at.y, TPM_LEFTALIGN | TPM_TOPALIGN);
    EXPECT_TRUE(driver.ran);
    EXPECT_EQ(chosen.GetCommandId(), 0);
  }
  ASSERT_EQ(log.items.size(), 2u);  // cancelling fires the event too, with id 0
  EXPECT_EQ(log.items[0], items[2]);
  EXPECT_EQ(log.items[1].GetCommandId(), 0);
  delete popup;
  Pump();
}

// A second timed step inside a menu loop.
struct Reader {
  static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (action) (*action)();
  }
  static inline std::function<void()>* action = nullptr;
};

// Reads a screen rectangle into COLORREFs, through the DC of the window that shows it.
std::vector<COLORREF> GrabScreen(const RECT& r) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  TmyBitmap32 canvas(w, h);
  HWND shown = WindowFromPoint({(r.left + r.right) / 2, (r.top + r.bottom) / 2});
  POINT origin = {r.left, r.top};
  ScreenToClient(shown, &origin);
  HDC dc = GetDC(shown);
  BitBlt(canvas.GetDC(), 0, 0, w, h, dc, origin.x, origin.y, SRCCOPY);
  ReleaseDC(shown, dc);
  GdiFlush();
  std::vector<COLORREF> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(SwapRedBlue(canvas.GetPixel(x, y) & 0xFFFFFF));
  return pixels;
}

TEST_F(PopupMenuTest, OwnerDrawnItemsInTheMenuColoursAndKeyboardAccelerators) {
  constexpr COLORREF kMenuBack = 0x603010, kMenuText = 0x40E0F0;
  auto* popup = new TmyPopupMenu();
  Build(popup, true);
  popup->SetColours(kMenuBack, kMenuText, nullptr);
  items[2].SetState(MFS_CHECKED);
  int measured = 0, drawn = 0;
  struct Counter {
    int* measured;
    int* drawn;
    void Measure(TmyMenu*, TmyMenuItem, MEASUREITEMSTRUCT* m) {
      ++*measured;
      EXPECT_GE(m->itemHeight, 6u);
    }
    void Draw(TmyMenu*, TmyMenuItem, DRAWITEMSTRUCT*) { ++*drawn; }
  } counter{&measured, &drawn};
  popup->OnMeasureItem.Bind<Counter, &Counter::Measure>(&counter);
  popup->OnDrawItem.Bind<Counter, &Counter::Draw>(&counter);

  const POINT at = Where();
  RECT alpha = {}, separator = {}, exitItem = {};
  std::vector<COLORREF> alphaPixels, separatorPixels, exitPixels;
  // The Down key highlights the first item; once that is painted the pixels are read, and 'x'
  // (typed as the user would) chooses E&xit by its accelerator.
  MenuDriver driver([] { Tap(VK_DOWN); });
  std::function<void()> read = [&] {
    GetMenuItemRect(nullptr, popup->GetMenu(), 0, &alpha);
    GetMenuItemRect(nullptr, popup->GetMenu(), 1, &separator);
    GetMenuItemRect(nullptr, popup->GetMenu(), 2, &exitItem);
    alphaPixels = GrabScreen(alpha);
    separatorPixels = GrabScreen(separator);
    exitPixels = GrabScreen(exitItem);
    Tap('X');
  };
  Reader::action = &read;
  UINT_PTR second = SetTimer(nullptr, 0, 600, &Reader::Fire);
  TmyMenuItem chosen = popup->Show(at.x, at.y, TPM_LEFTALIGN | TPM_TOPALIGN);
  KillTimer(nullptr, second);
  Reader::action = nullptr;
  EXPECT_EQ(chosen, items[2]) << "chosen by its accelerator";
  EXPECT_EQ(measured, 3);
  EXPECT_GE(drawn, 3);

  auto count = [](const std::vector<COLORREF>& p, COLORREF c) {
    int n = 0;
    for (COLORREF x : p) n += x == c;
    return n;
  };
  ASSERT_FALSE(alphaPixels.empty());
  ASSERT_FALSE(exitPixels.empty());
  // The highlighted item is filled with the lightened background, the other in the background
  // and carries text in the text colour.
  const COLORREF highlight = ShadeColourByFactor(kMenuBack, 0.4);
  EXPECT_GT(count(alphaPixels, highlight), int(alphaPixels.size()) / 2);
  EXPECT_EQ(count(alphaPixels, kMenuBack), 0);
  EXPECT_GT(count(exitPixels, kMenuBack), int(exitPixels.size()) / 2);
  EXPECT_GT(count(exitPixels, kMenuText), 0);
  // Its check mark is drawn in the text colour left of the text (margin 10 + 8).
  const int ew = exitItem.right - exitItem.left;
  int markPixels = 0;
  for (size_t i = 0; i < exitPixels.size(); ++i)
    markPixels += int(i % size_t(ew)) < 18 && exitPixels[i] == kMenuText;
  EXPECT_GT(markPixels, 3);
  // The separator: a light line on row 2 and a dark one on row 3.
  const int sw = separator.right - separator.left;
  ASSERT_GE(separator.bottom - separator.top, 4);
  EXPECT_EQ(separatorPixels[size_t(2 * sw + sw / 2)], ShadeColourByFactor(kMenuBack, 0.7));
  EXPECT_EQ(separatorPixels[size_t(3 * sw + sw / 2)], ShadeColourByFactor(kMenuBack, -0.7));

  // The menu's background brush goes with the menu.
  HBRUSH brush = popup->GetBackgroundBrush();
  ASSERT_NE(brush, nullptr);
  EXPECT_EQ(GetObjectType(brush), DWORD(OBJ_BRUSH));
  delete popup;
  EXPECT_EQ(GetObjectType(brush), 0u);
  Pump();
}

// ---- Main menu and system menu -----------------------------------------------------------------

TEST_F(WindowTest, MainMenuReportsCommandsUntilItIsDestroyed) {
  ClickLog log;
  auto* bar = new TmyMainMenu(window);
  bar->OnItemClick.Bind<ClickLog, &ClickLog::Clicked>(&log);
  TmyMenuItem file = bar->InsertItem("&File", -1, false, nullptr);
  TmyMenuItems fileMenu = file.CreateSubMenu();
  TmyMenuItem open = fileMenu.InsertItem("&Open", -1, false, nullptr);
  TmyMenuItem quit = fileMenu.InsertItem("&Quit", -1, false, nullptr);
  bar->Redraw();
  Settle();
  const HWND hwnd = window->GetHwnd();
  EXPECT_EQ(GetMenu(hwnd), bar->GetMenu());

  // As a user: click the bar, then the item in the opened sub-menu.
  RECT barItem = {};
  ASSERT_TRUE(GetMenuItemRect(hwnd, bar->GetMenu(), 0, &barItem));
  {
    MenuDriver driver([&] { ClickItem(fileMenu.GetMenu(), 1); });
    ClickScreen((barItem.left + barItem.right) / 2, (barItem.top + barItem.bottom) / 2);
    PumpUntil([&] { return driver.ran; });
    EXPECT_TRUE(driver.ran);
  }
  PumpFor(100);
  PumpUntil([&] { return !log.items.empty(); });
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0], quit);

  // An accelerator's command passes on; one from the menu is taken even for an unknown id.
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(open.GetCommandId(), 1), 0), 0);
  EXPECT_EQ(log.items.size(), 1u);
  EXPECT_EQ(SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(0x7FFE, 0), 0), 0);
  ASSERT_EQ(log.items.size(), 2u);
  EXPECT_EQ(log.items[1].GetCommandId(), 0);

  // Destroyed: the bar leaves the window and the hook is unbound.
  delete bar;
  EXPECT_EQ(GetMenu(hwnd), nullptr);
  EXPECT_FALSE(window->OnMessage.IsBound());
  SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(open.GetCommandId(), 0), 0);
  EXPECT_EQ(log.items.size(), 2u);
}

TEST_F(WindowTest, MainMenuOutlivingItsWindow) {
  auto* other = new TmyComponent("other", WS_OVERLAPPEDWINDOW, 0, 10, 10, 200, 100, nullptr);
  auto* bar = new TmyMainMenu(other);
  bar->InsertItem("&File", -1, false, nullptr);
  const HMENU barMenu = bar->GetMenu();
  DestroyWindow(other->GetHwnd());  // the component goes with its window, and so does the bar
  Pump();
  EXPECT_FALSE(IsMenu(barMenu));
  // A menu made now may get the freed handle back: deleting the bar must leave it alone, and
  // must not touch the deleted component.
  HMENU fresh = CreatePopupMenu();
  delete bar;
  EXPECT_TRUE(IsMenu(fresh));
  DestroyMenu(fresh);
}

TEST_F(WindowTest, SystemMenuReportsItsItems) {
  TracingOn tracing;
  DebugCapture capture;
  ClickLog log;
  // A window with a system menu (the fixture's pop-up window has none).
  auto* framed = new TmyComponent("framed", WS_OVERLAPPEDWINDOW, 0, 10, 10, 200, 100, nullptr);
  auto* system = new TmySystemMenu(framed);
  system->OnItemClick.Bind<ClickLog, &ClickLog::SystemClicked>(&log);
  TmyMenuItem extra = system->InsertItem("Extra", -1, false, nullptr);
  ASSERT_NE(extra.GetCommandId(), 0);
  SendMessageA(framed->GetHwnd(), WM_SYSCOMMAND, extra.GetCommandId(), 0);
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0], extra);
  char line[64];
  snprintf(line, sizeof line, "SYSCOMMAND wparam=%x,lparam=0", extra.GetCommandId());
  EXPECT_TRUE(capture.Contains(line));
  delete system;
  EXPECT_FALSE(framed->OnMessage.IsBound());
  delete framed;
}

}  // namespace
