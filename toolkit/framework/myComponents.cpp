/*
 * Ties a Win32 window to a windowless TmyControl tree. Each component takes a thunk from the
 * application, bound to WndProcEntry and itself, and creates a window whose first message reaches
 * InitialWndProc, which installs the thunk. From then on WndProc turns messages into virtual calls
 * on the control tree, optionally painting through a back buffer, and passes the rest to
 * previousProc_. Modal loops disable the thread's other windows and push onto ModalWindows, which
 * WM_ACTIVATE consults to send activation back to the top modal. A hover monitor and a tooltip,
 * kept on the application and driven by window timers, are built on the same class.
 */
#include "framework/myComponents.h"

#include <imm.h>
#include <new>

#include "foundation/myApplication.h"
#include "foundation/myProfiler.h"
#include "framework/myBitmap.h"
#include "framework/myDraw.h"
#include "framework/myLabel.h"

// Created by FrameworkStartup and set back to null before deletion. InvalidateLock takes no lock
// while it is null.
TmyCriticalSection* ComponentInvalidate = nullptr;
// Consulted for every window a modal loop is about to disable; a handler sets the int to 0 to
// leave that window enabled.
TmyEvent<TmyComponent*, HWND, int*> TmyComponent::OnModalFilter;

namespace {

// Signed client coordinates of a mouse message.
int XOf(LPARAM lParam) { return int(int16_t(LOWORD(lParam))); }
// The int16 cast keeps negative positions; LOWORD 0xFFFB gives -5, as for points left of the
// client area.
int YOf(LPARAM lParam) { return int(int16_t(HIWORD(lParam))); }

// The component whose window is being created on this thread: the first message of the new
// window picks it up.
thread_local TmyComponent* componentUnderConstruction = nullptr;

// The component being shown modally, while the windows to disable are enumerated.
TmyComponent* componentShowingModal = nullptr;

// Open modal windows, the most recent last.
TmyList& ModalWindows() {
  // Holds the HWNDs as list items; the last item is what activation is sent back to.
  static TmyList list;
  return list;
}

LRESULT CALLBACK WndProcEntry(TmyComponent* component, UINT message, WPARAM wParam,
                              LPARAM lParam) {
  // AllocThunk binds this function to a component, so each window thunk arrives here with its
  // component.
  return component->WndProc(message, wParam, lParam);
}

// Holds "ComponentInvalidate" when it exists (it is gone during the last steps of the exit).
class InvalidateLock {
 public:
  InvalidateLock() : section_(ComponentInvalidate) {
    if (section_) section_->Enter();
  }
  ~InvalidateLock() { Leave(); }
  // Leave can be called early to release before drawing; it nulls section_, so the destructor does
  // not leave a second time.
  void Leave() {
    if (section_) section_->Leave();
    section_ = nullptr;
  }

 private:
  TmyCriticalSection* section_;
};

// Built after the application object and destroyed before it.
struct FrameworkStartup {
  // Installs the initial window procedure that every new component window needs before its first
  // message, and clears any modal filter handlers.
  FrameworkStartup() {
    ComponentInvalidate = new TmyCriticalSection("ComponentInvalidate");
    TmyApplication::SetInitialWindowProc(&TmyComponent::InitialWndProc);
    TmyComponent::OnModalFilter.Clear();
  }
  ~FrameworkStartup() {
    // Nulls the global before deleting, so a lock built after this point finds no section.
    TmyCriticalSection* section = ComponentInvalidate;
    ComponentInvalidate = nullptr;
    delete section;
  }
};
// The priority fixes when this object is built and destroyed relative to other static objects.
__attribute__((init_priority(TMY_INIT_PRIORITY_COMPONENT_INVALIDATE))) FrameworkStartup startup;

bool IsThunkWindowProc(const void* proc) {
  if (!Application || !Application->GetThunkSpace()) return false;
  // The subtraction is unsigned, so a procedure below the thunk space wraps to a huge offset and
  // fails the range test. Only an address on a thunk boundary whose slot is in use counts.
  uintptr_t offset = uintptr_t(proc) - uintptr_t(Application->GetThunkSpace());
  return offset < TmyApplication::kThunkSpaceSize && offset % TmyApplication::kThunkSize == 0 &&
         Application->ThunkInUse(uint32_t(offset / TmyApplication::kThunkSize));
}

}  // namespace

// Windows of this class carry a thunk from the application's space as their procedure; anything
// else is a foreign window.
TmyComponent* ComponentFromHwnd(HWND window) {
  if (!window) return nullptr;
  void* proc = reinterpret_cast<void*>(GetWindowLongPtrA(window, GWLP_WNDPROC));
  if (!IsThunkWindowProc(proc)) return nullptr;
  auto* control = static_cast<TmyControl*>(Application->ControlByThunk(proc));
  // The thunk's control may be a plain TmyControl, in which case the result is null.
  return dynamic_cast<TmyComponent*>(control);
}

// ---- construction and destruction -----------------------------------------------------------

TmyComponent::TmyComponent(const char* name, DWORD style, DWORD exStyle, int x, int y, int width,
                           int height, HWND parent)
    : TmyControl(ComponentFromHwnd(parent), x, y, width, height) {
  OnMessage.Clear();
  OnContextMenu.Clear();
  RegisterType(this, 3, "Component");
  // -1,-1 centres the window in the full-screen area: width 400 with SM_CXFULLSCREEN 1920 gives x
  // = 760.
  if (x == -1 && y == -1) {
    x = (GetSystemMetrics(SM_CXFULLSCREEN) - width) / 2;
    y = (GetSystemMetrics(SM_CYFULLSCREEN) - height) / 2;
  }
  childWindow_ = (style & WS_CHILD) != 0;
  if (!(style & WS_VISIBLE)) SetState(kStateHidden, 1);
  // Without a thunk no window is created, window_ stays null, and the window-bound methods below
  // do nothing.
  if (Application) windowThunk_ = Application->AllocThunk(reinterpret_cast<void*>(&WndProcEntry), this);
  if (windowThunk_) {
    // Set before CreateWindowExA because the first messages arrive inside that call. It is
    // thread_local so creations on other threads cannot pick it up.
    componentUnderConstruction = this;
    CreateWindowExA(exStyle, "TmyComponent", name, style, x, y, width, height, parent, nullptr,
                    Application->GetInstance(), this);
    // Cleared again in case no message reached InitialWndProc.
    componentUnderConstruction = nullptr;
  }
  if (window_) {
    UpdateBoundsFromWindow();
    SendMessageA(window_, WM_SETFONT, reinterpret_cast<WPARAM>(GetFont()), 1);
  }
  auto* parentComponent = static_cast<TmyComponent*>(parent_);
  // A top-level window is taken out of its parent's child list but keeps parent_, which ShowModal,
  // RunModalLoop and EndModal use to find an owner.
  if (!childWindow_ && parent_) parent_->RemoveChild(this);
  // parent_ was built from ComponentFromHwnd(parent), so it is a component or null.
  if (parentComponent) parentComponent->ChildCreated(this);
}

TmyComponent::~TmyComponent() {
  // The window goes away with everything drawn in it: nothing inside invalidates any more.
  destroying_ = true;
  // Setting destroying_ first makes Invalidate and InvalidateRgn return early while the buffer and
  // window go.
  delete backBuffer_;
  backBuffer_ = nullptr;
  if (Application) {
    if (Application->GetActiveComponent() == this) Application->SetActiveComponent(nullptr);
    if (Application->GetMainWindow() == this) Application->SetMainWindow(nullptr);
  }
  // window_ is nulled and the old procedure restored before DestroyWindow, so WM_DESTROY never
  // reaches WndProc and cannot run its delete this on an object already being destroyed.
  if (window_) {
    HWND window = window_;
    window_ = nullptr;
    // The destruction messages go straight to the previous procedure, never to a freed thunk.
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousProc_));
    DestroyWindow(window);
  }
  // The thunk is freed only after the window no longer uses it.
  if (windowThunk_ && Application) Application->FreeThunk(windowThunk_);
  windowThunk_ = nullptr;
}

LRESULT CALLBACK TmyComponent::InitialWndProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  // Messages arriving while no component is under construction return 0 and install nothing.
  TmyComponent* component = componentUnderConstruction;
  if (!component) return 0;
  componentUnderConstruction = nullptr;
  component->window_ = window;
  // Replaces this procedure with the thunk, and then delivers the very message that arrived here.
  SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(component->windowThunk_));
  return component->WndProc(message, wParam, lParam);
}

// ---- message dispatch ---------------------------------------------------------------------------

LRESULT TmyComponent::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A null window_ means destruction has begun or no window was made; nothing is handled.
  if (!window_) return 0;
  TmyProfilerScope profile(__LINE__, "myComponents", "TmyComponent::WndProc");
  // A handler may rewrite the message and its parameters. Setting the message to 0 swallows it,
  // and the rewritten wParam becomes the result.
  if (OnMessage.IsBound()) {
    UINT m = message;
    OnMessage(this, &m, &wParam, &lParam);
    if (m == 0) return LRESULT(wParam);
    message = m;
  }
  // Handlers may delete the component: the default step uses copies.
  HWND window = window_;
  WNDPROC previous = previousProc_;
  // Captures message, wParam and lParam by reference, so the default step sees what OnMessage left
  // in them.
  auto byDefault = [&]() { return CallWindowProcA(previous, window, message, wParam, lParam); };

  if (message >= WM_TMY_USER && message < WM_TMY_CONTROL) {
    if (message == WM_TMY_REACTIVATE) {
      SetForegroundWindow(reinterpret_cast<HWND>(lParam));
      SetActiveWindow(reinterpret_cast<HWND>(lParam));
      return 0;
    }
    // Calls the base SetVisible, not this class's override, so the control state follows the
    // window without another SetWindowPos.
    if (message == WM_TMY_SHOWSYNC)
      TmyControl::SetVisible(int(wParam));
    else
      UserMessage(message - WM_TMY_USER, wParam, lParam);
    return byDefault();
  }
  // lParam carries the target control pointer. It is used only when the target is this component
  // or one of its descendants; anything else is only traced.
  if (message >= WM_TMY_CONTROL && message <= WM_TMY_CONTROL_LAST) {
    auto* target = reinterpret_cast<TmyControl*>(lParam);
    if (target && (target == this || IsDescendant(target)))
      target->ControlMessage(message - WM_TMY_CONTROL, wParam);
    else
      Trace(this, 0, "No control message");
    return byDefault();
  }

  switch (message) {
    // If window_ is still set, the window was destroyed from outside, because the destructor nulls
    // it first. The old procedure goes back so later messages skip the thunk. After the delete
    // only locals are used, and the destructor, finding window_ null, skips DestroyWindow.
    case WM_DESTROY: {
      LRESULT result = byDefault();
      if (window_) {
        // Destroyed from outside: the component goes with its window.
        window_ = nullptr;
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
        delete this;
      }
      return result;
    }
    case WM_SIZE:
      // A minimised window reports a 0x0 client; skipping it keeps the layout at its last real
      // size.
      if (wParam != SIZE_MINIMIZED) SizeChanged(wParam, LOWORD(lParam), HIWORD(lParam));
      return byDefault();
    case WM_ACTIVATE: {
      WORD state = LOWORD(wParam);
      TmyList& modal = ModalWindows();
      if ((state == WA_ACTIVE || state == WA_CLICKACTIVE) && modal.Count() &&
          modal.Item(modal.Count() - 1) != window) {
        HWND top = static_cast<HWND>(modal.Item(modal.Count() - 1));
        for (HWND next; (next = GetWindow(top, GW_ENABLEDPOPUP)) != nullptr && next != top;) top = next;
        ::PostMessageA(window, WM_TMY_REACTIVATE, 0, reinterpret_cast<LPARAM>(top));
      }
      if (Application) {
        if (state != WA_INACTIVE)
          Application->SetActiveComponent(this);
        else if (Application->GetActiveComponent() == this)
          Application->SetActiveComponent(nullptr);
      }
      return byDefault();
    }
    case WM_SETFOCUS:
      SetFocusMessage(reinterpret_cast<HWND>(wParam));
      return byDefault();
    case WM_KILLFOCUS:
      KillFocusMessage(reinterpret_cast<HWND>(wParam));
      return byDefault();
    case WM_ENABLE:
      EnableChanged(int(wParam));
      return byDefault();
    case WM_PAINT:
      PaintWindow(wParam);
      return 0;
    case WM_CLOSE:
      // Closing a modal dialog only sets modalResult_ to -1, which ends RunModalLoop; the window
      // stays alive for reuse.
      if (inModal_) {
        Trace(this, 0, "Ending Modal Loop");
        modalResult_ = -1;
        return 0;
      }
      if (Application && Application->GetMainWindow() == this) PostQuitMessage(0);
      return byDefault();
    case WM_ERASEBKGND:
      // With a back buffer, erase requests for any other DC report done without drawing. Only the
      // buffer DC that PaintWindow sends is erased.
      if (backBuffer_ && reinterpret_cast<HDC>(wParam) != backBuffer_->GetDC()) return 1;
      return EraseBackground(reinterpret_cast<HDC>(wParam));
    case WM_SHOWWINDOW:
      ::PostMessageA(window, WM_TMY_SHOWSYNC, wParam, lParam);
      return byDefault();
    case WM_SETCURSOR:
      if (LOWORD(lParam) != HTCLIENT) return byDefault();
      // Outside the client area, Windows sets the cursor itself.
      return SetCursorMessage(wParam, lParam);
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      // Nothing is adjusted when the change neither moves nor sizes, or repeats the current
      // bounds.
      bool neither = (pos->flags & SWP_NOSIZE) && (pos->flags & SWP_NOMOVE);
      bool same = pos->x == rect_.left && pos->y == rect_.top && pos->cx == GetWidth() &&
                  pos->cy == GetHeight();
      if (!neither && !same) {
        // Fields the flags mark as unused are filled with the current values, so ConstrainBounds
        // always sees a whole rectangle.
        if (pos->flags & SWP_NOSIZE) {
          pos->cx = GetWidth();
          pos->cy = GetHeight();
        }
        if (pos->flags & SWP_NOMOVE) {
          pos->x = rect_.left;
          pos->y = rect_.top;
        }
        int x = pos->x, y = pos->y, cx = pos->cx, cy = pos->cy;
        ConstrainBounds(&x, &y, &cx, &cy);
        pos->x = x;
        pos->y = y;
        pos->cx = cx;
        pos->cy = cy;
      }
      return byDefault();
    }
    case WM_WINDOWPOSCHANGED: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if (!(pos->flags & SWP_NOMOVE)) {
        // Moving keeps the size: rect (10,10,110,60) moved to 20,30 becomes (20,30,120,80). A new
        // size is applied after that, from the new top-left.
        OffsetRect(&rect_, pos->x - rect_.left, pos->y - rect_.top);
        Moved();
      }
      if (!(pos->flags & SWP_NOSIZE)) {
        rect_.right = rect_.left + pos->cx;
        rect_.bottom = rect_.top + pos->cy;
      }
      if (pos->flags & SWP_SHOWWINDOW) ::PostMessageA(window, WM_TMY_SHOWSYNC, 1, lParam);
      if (pos->flags & SWP_HIDEWINDOW) ::PostMessageA(window, WM_TMY_SHOWSYNC, 0, lParam);
      return byDefault();
    }
    case WM_NOTIFY: {
      // The parent's default result is dropped; the answer comes from the component that sent the
      // notification.
      byDefault();
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      TmyComponent* from = header ? ComponentFromHwnd(header->hwndFrom) : nullptr;
      return from ? from->Notify(header) : 0;
    }
    case WM_CONTEXTMENU:
      // A keyboard-invoked menu arrives as -1,-1, which ContextMenu turns into the cursor
      // position.
      ContextMenu(XOf(lParam), YOf(lParam));
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      KeyDownEvent(uint32_t(wParam), uint32_t(lParam));
      return byDefault();
    case WM_KEYUP:
      KeyUpEvent(uint32_t(wParam), uint32_t(lParam));
      return byDefault();
    case WM_CHAR: {
      uint32_t code = uint32_t(wParam);
      CharEvent(&code, uint32_t(lParam));
      // CharEvent may change the code or set it to 0. A zero code is swallowed, and a non-zero one
      // is passed on only to a subclassed procedure.
      if (code && previous != DefWindowProcA) return CallWindowProcA(previous, window, message, code, lParam);
      return 0;
    }
    case WM_UNICHAR:
      Trace(this, 0, "UNICHAR: %x %x", unsigned(wParam), unsigned(lParam));
      return byDefault();
    case WM_IME_STARTCOMPOSITION:
      Trace(this, 0, "IME START: %x %x", unsigned(wParam), unsigned(lParam));
      return byDefault();
    case WM_IME_ENDCOMPOSITION:
      Trace(this, 0, "IME END: %x %x", unsigned(wParam), unsigned(lParam));
      return byDefault();
    case WM_IME_COMPOSITION:
      Trace(this, 0, "IME COMP: %x %x", unsigned(wParam), unsigned(lParam));
      ImeComposition();
      return byDefault();
    case WM_COMMAND:
      if (TmyComponent* from = ComponentFromHwnd(reinterpret_cast<HWND>(lParam)))
        return from->Command(wParam);
      return byDefault();
    case WM_TIMER:
      Timer(wParam);
      return byDefault();
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      if (TmyComponent* from = ComponentFromHwnd(reinterpret_cast<HWND>(lParam)))
        return from->ColourMessage(reinterpret_cast<HDC>(wParam));
      Trace(this, 0, "WM_CTLCOLOR with undefined handle %p, dc=%p", reinterpret_cast<void*>(lParam),
            reinterpret_cast<void*>(wParam));
      return byDefault();
    case WM_MOUSEMOVE:
      MouseEvent(kMouseMove, uint32_t(wParam), XOf(lParam), YOf(lParam));
      return byDefault();
    case WM_LBUTTONDOWN:
      // Capture makes the matching button-up arrive even when the cursor has left the window.
      SetCapture(window);
      MouseEvent(kMouseLeftDown, uint32_t(wParam), XOf(lParam), YOf(lParam));
      return byDefault();
    case WM_LBUTTONUP:
      ReleaseCapture();
      MouseEvent(kMouseLeftUp, uint32_t(wParam), XOf(lParam), YOf(lParam));
      return byDefault();
    case WM_RBUTTONDOWN:
      SetCapture(window);
      MouseEvent(kMouseRightDown, uint32_t(wParam), XOf(lParam), YOf(lParam));
      return byDefault();
    case WM_RBUTTONUP:
      ReleaseCapture();
      MouseEvent(kMouseRightUp, uint32_t(wParam), XOf(lParam), YOf(lParam));
      return byDefault();
    case WM_MOUSEWHEEL: {
      // A delta of -240 gives -2 steps, stored in the top 16 bits as two's complement, with the
      // key state in the low 16 bits.
      int steps = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
      MouseEvent(kMouseWheelKind, (GET_KEYSTATE_WPARAM(wParam) & 0xFFFFu) | (uint32_t(steps) << 16), 0, 0);
      return 0;
    }
    default:
      return byDefault();
  }
}

// ---- painting ---------------------------------------------------------------------------------

void TmyComponent::PaintWindow(WPARAM wParam) {
  // The lock covers only the reading of the update region; each path below releases it before
  // drawing.
  InvalidateLock lock;
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  int kind = GetUpdateRgn(window_, region, FALSE);
  // An empty update region would leave WM_PAINT pending, so it is validated and painting is
  // skipped.
  if (kind == ERROR || kind == NULLREGION) {
    ValidateRgn(window_, nullptr);
    lock.Leave();
    DeleteObject(region);
    return;
  }
  HDC given = reinterpret_cast<HDC>(wParam);
  // The direct path serves windows without a buffer, and also the nested WM_PAINT below, which
  // arrives with the buffer DC in wParam.
  if (!backBuffer_ || given) {
    PAINTSTRUCT ps;
    HDC dc = given ? given : BeginPaint(window_, &ps);
    lock.Leave();
    // The DC pen and brush are selected so that drawing code can recolour them; both are restored
    // before the DC goes back.
    HGDIOBJ pen = SelectObject(dc, GetStockObject(DC_PEN));
    HGDIOBJ brush = SelectObject(dc, GetStockObject(DC_BRUSH));
    SelectClipRgn(dc, region);
    DoPaint(dc);
    SelectClipRgn(dc, nullptr);
    SelectObject(dc, pen);
    SelectObject(dc, brush);
    if (!given) EndPaint(window_, &ps);
  } else {
    // Paint into the buffer (the same two messages, with its DC) and copy it in one go.
    HWND window = window_;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    HDC buffer = backBuffer_->GetDC();
    SelectClipRgn(buffer, region);
    ::InvalidateRgn(window, region, FALSE);
    SendMessageA(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(buffer), 0);
    SendMessageA(window, WM_PAINT, reinterpret_cast<WPARAM>(buffer), 0);
    SelectClipRgn(buffer, nullptr);
    // Copies the whole buffer, then validates, so the re-invalidated region does not bring another
    // WM_PAINT.
    backBuffer_->Blit(dc, 0, 0, nullptr, SRCCOPY);
    ValidateRgn(window, nullptr);
    EndPaint(window, &ps);
  }
  DeleteObject(region);
}

int TmyComponent::EraseBackground(HDC dc) {
  // A subclassed window erases with its own procedure.
  if (previousProc_ != DefWindowProcA)
    return int(CallWindowProcA(previousProc_, window_, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
  for (TmyControl* c = firstChild_; c; c = c->GetNextSibling()) {
    // Windowed, hidden and transparent children are not clipped out; only opaque windowless
    // children keep their pixels.
    if (c->GetHwnd() || c->TestState(kStateHidden) || c->IsTransparent()) continue;
    ExcludeClipRect(dc, c->GetLeft(), c->GetTop(), c->GetRight(), c->GetBottom());
  }
  RECT client;
  ::GetClientRect(window_, &client);
  FillRectColour(dc, &client, GetFaceColour());
  SelectClipRgn(dc, nullptr);
  return 1;
}

void TmyComponent::Paint(HDC dc) {
  // Windowless children paint first, then a subclassed procedure paints into the same DC.
  TmyControl::Paint(dc);
  if (previousProc_ != DefWindowProcA)
    CallWindowProcA(previousProc_, window_, WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
}

void TmyComponent::InvalidateRgn(HRGN region) {
  // A null window would make Win32 invalidate the whole desktop.
  if (!window_ || !region || destroying_) return;
  InvalidateLock lock;
  ::InvalidateRgn(window_, region, TRUE);
}

void TmyComponent::Invalidate() {
  if (!window_ || destroying_) return;
  InvalidateLock lock;
  // The region starts as the whole client area; the rectangles of visible, non-transparent
  // children are cut out of it.
  HRGN region = CreateRectRgn(0, 0, GetWidth(), GetHeight());
  for (TmyControl* c = firstChild_; c; c = c->GetNextSibling()) {
    if (c->TestState(kStateHidden) || c->IsTransparent()) continue;
    HRGN cut = CreateRectRgnIndirect(c->GetRect());
    CombineRgn(region, region, cut, RGN_DIFF);
    DeleteObject(cut);
  }
  ::InvalidateRgn(window_, region, TRUE);
  DeleteObject(region);
}

void TmyComponent::Update() {
  if (window_) UpdateWindow(window_);
}

void TmyComponent::SizeChanged(WPARAM, int width, int height) {
  // Only the bands where the frame moves are repainted. With fs 2, width 100 to 150 repaints x
  // 98..150; 150 to 100 repaints x 98..100.
  int fs = FrameSize();
  int oldWidth = clientWidth_, oldHeight = clientHeight_;
  RECT band;
  if (width > oldWidth) {
    band = {oldWidth - fs, 0, width, height};
    InvalidateRect(&band);
  } else if (width < oldWidth) {
    band = {width - fs, 0, width, height};
    InvalidateRect(&band);
  }
  if (height > oldHeight) {
    band = {0, oldHeight - fs, width, height};
    InvalidateRect(&band);
  } else if (height < oldHeight) {
    band = {0, height - fs, width, height};
    InvalidateRect(&band);
  }
  clientWidth_ = width;
  clientHeight_ = height;
  // A resize replaces the back buffer with a new, empty one of the new client size.
  if (backBuffer_ && (backBuffer_->GetWidth() != width || backBuffer_->GetHeight() != height)) {
    delete backBuffer_;
    backBuffer_ = new TmyBitmapDD(width, height);
  }
  Arrange();
  Resized();
  if (align_ && parent_) parent_->Arrange();
}

// ---- geometry, visibility, focus overrides -------------------------------------------------------

int TmyComponent::IsFocused() { return window_ && ::GetFocus() == window_; }
// Component coordinates are already window coordinates, so nothing changes.
void TmyComponent::ClientToWindow(POINT*) {}

TmyComponent* TmyComponent::GetWindowControl() {
  // A child window defers to its parent, so the result is the nearest component without WS_CHILD.
  if (childWindow_ && parent_) return parent_->GetWindowControl();
  return this;
}

void TmyComponent::Enable(int enabled) {
  if (!window_) return;
  EnableWindow(window_, enabled ? TRUE : FALSE);
  // The control state takes what Windows reports after the call, not the requested value.
  TmyControl::Enable(IsWindowEnabled(window_));
}

void TmyComponent::SetVisible(int visible) {
  if (window_)
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW) | SWP_NOACTIVATE | SWP_NOZORDER |
                     SWP_NOMOVE | SWP_NOSIZE);
  TmyControl::SetVisible(visible);
}

int TmyComponent::IsEnabled() {
  // A component marked kStateParentDisabled counts as disabled even when its window is enabled.
  return !TestState(kStateParentDisabled) && window_ && IsWindowEnabled(window_);
}
int TmyComponent::IsVisible() { return window_ && IsWindowVisible(window_); }
HDC TmyComponent::GetDC() { return window_ ? ::GetDC(window_) : nullptr; }
void TmyComponent::ReleaseDC(HDC dc) {
  if (window_ && dc) ::ReleaseDC(window_, dc);
}

void TmyComponent::FitToChildren(int extraWidth, int extraHeight) {
  // Adds the non-client size, window minus client, to the extra space the base reserves.
  TmyControl::FitToChildren(extraWidth + GetWidth() - clientWidth_,
                            extraHeight + GetHeight() - clientHeight_);
}

void TmyComponent::ClientToScreen(POINT* point, int clientOrigin) {
  // With clientOrigin set, returns the screen position of the client area's origin. Otherwise it
  // returns the window's top-left, which for a top-level window is rect_ itself.
  if (clientOrigin) {
    *point = {0, 0};
    if (window_) ::ClientToScreen(window_, point);
    return;
  }
  if (!childWindow_) {
    *point = {rect_.left, rect_.top};
  } else if (parent_) {
    // A child window adds its rect_ to the parent's client origin: parent client at (300,200) and
    // rect_ at (10,20) give (310,220).
    parent_->ClientToScreen(point, 1);
    point->x += rect_.left;
    point->y += rect_.top;
  } else {
    *point = {rect_.left, rect_.top};
    if (window_) ::ClientToScreen(::GetParent(window_), point);
  }
}

void TmyComponent::SetBounds(int x, int y, int width, int height) {
  if (window_) SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOACTIVATE | SWP_NOZORDER);
}

int TmyComponent::SetPosition(int x, int y) {
  if (window_) SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
  return 1;
}

int TmyComponent::SetSize(int width, int height) {
  // -1 keeps the current width or height.
  if (width == -1) width = GetWidth();
  if (height == -1) height = GetHeight();
  if (window_)
    SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
  return 1;
}

void TmyComponent::GetClientRect(RECT* rect) {
  *rect = {0, 0, 0, 0};
  if (window_) ::GetClientRect(window_, rect);
  int fs = FrameSize();
  // Each axis shrinks by the frame on both sides only when it is at least as wide as the frame.
  if (rect->right - rect->left >= fs) {
    rect->left += fs;
    rect->right -= fs;
  }
  if (rect->bottom - rect->top >= fs) {
    rect->top += fs;
    rect->bottom -= fs;
  }
}

void TmyComponent::SetFont(HFONT font) {
  if (window_) SendMessageA(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  TmyControl::SetFont(font);
}

void TmyComponent::SetFrameWidth(int width) {
  TmyControl::SetFrameWidth(width);
  Arrange();
  // SWP_FRAMECHANGED makes Windows recalculate the non-client area for the new frame.
  if (window_)
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

void TmyComponent::SetFrameKind(int kind) {
  if (kind == GetFrameKind()) return;
  TmyControl::SetFrameKind(kind);
  Arrange();
  if (window_)
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
  Invalidate();
}

// ---- new operations -----------------------------------------------------------------------------

void TmyComponent::UpdateBoundsFromWindow() {
  if (!window_) return;
  RECT client;
  ::GetClientRect(window_, &client);
  clientWidth_ = client.right - client.left;
  clientHeight_ = client.bottom - client.top;
  // GetWindowRect gives screen coordinates; a child window's rectangle is moved into its parent's
  // client coordinates.
  GetWindowRect(window_, &rect_);
  if (childWindow_ && parent_) {
    POINT origin;
    parent_->ClientToScreen(&origin, 1);
    OffsetRect(&rect_, -origin.x, -origin.y);
  }
}

int TmyComponent::Command(WPARAM) { return 0; }
int TmyComponent::Notify(NMHDR*) { return 0; }
void TmyComponent::ChildCreated(TmyComponent*) {}
void TmyComponent::UserMessage(uint32_t, WPARAM, LPARAM) {}

void TmyComponent::ContextMenu(int x, int y) {
  // -1,-1 means no position was given, so the cursor position is used.
  if (x == -1 && y == -1) {
    POINT cursor;
    GetCursorPos(&cursor);
    x = cursor.x;
    y = cursor.y;
  }
  OnContextMenu(this, x, y);
}

void TmyComponent::SetText(const TmyString& text) { SetTextRaw(text.CStr()); }

void TmyComponent::SetTextRaw(const char* text) {
  Invalidate();
  if (window_) SendMessageA(window_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

TmyString TmyComponent::GetText() {
  int length = GetTextLength();
  if (length <= 0) return TmyString();
  // One extra byte holds the terminator. The returned count is clamped to 0..length, in case the
  // text changed between the two messages.
  TmyBuffer buffer(uint32_t(length) + 1, 0);
  buffer.SetSize(uint32_t(length) + 1);
  char* text = reinterpret_cast<char*>(buffer.Data());
  int n = GetTextRaw(text, length + 1);
  return TmyString(text, uint32_t(n < 0 ? 0 : n > length ? length : n));
}

int TmyComponent::GetTextRaw(char* buffer, int size) {
  return window_ ? int(SendMessageA(window_, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(buffer))) : 0;
}

int TmyComponent::GetTextLength() {
  return window_ ? int(SendMessageA(window_, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

void TmyComponent::SetRedraw(int on) {
  if (!window_) return;
  SendMessageA(window_, WM_SETREDRAW, WPARAM(on), 0);
  // Turning redraw back on forces an immediate repaint of the frame, the client and every child.
  if (on)
    RedrawWindow(window_, nullptr, nullptr,
                 RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_INTERNALPAINT | RDW_INVALIDATE);
}

int TmyComponent::IsDoubleBuffered() { return backBuffer_ != nullptr; }

void TmyComponent::SetDoubleBuffered(int on) {
  // Asking for the current state does nothing; otherwise the buffer is created at the client size
  // or dropped, and the whole window repaints.
  if ((backBuffer_ != nullptr) == (on != 0)) return;
  if (on) {
    backBuffer_ = new TmyBitmapDD(clientWidth_, clientHeight_);
  } else {
    delete backBuffer_;
    backBuffer_ = nullptr;
  }
  Invalidate();
}

int TmyComponent::PostUserMessage(uint32_t n, WPARAM wParam, LPARAM lParam) {
  // n above kMaxUserMessage is refused; WndProc subtracts WM_TMY_USER again before calling
  // UserMessage.
  if (n > kMaxUserMessage || !window_) return 0;
  return ::PostMessageA(window_, WM_TMY_USER + n, wParam, lParam);
}

int TmyComponent::PostComponentMessage(TmyControl* target, uint32_t n, WPARAM wParam) {
  if (!window_) return 0;
  // The target pointer travels in lParam and is checked against this component's tree on arrival.
  return ::PostMessageA(window_, WM_TMY_CONTROL + n, wParam, reinterpret_cast<LPARAM>(target));
}

void TmyComponent::SetClientSize(int width, int height) {
  // Adds the non-client difference: window 410x330 with client 400x300 and a request of 500x400
  // gives 510x430.
  if (window_)
    SetWindowPos(window_, nullptr, 0, 0, width + GetWidth() - clientWidth_,
                 height + GetHeight() - clientHeight_, SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
}

int TmyComponent::SetWindowTimer(UINT_PTR id, UINT milliseconds) {
  return window_ && SetTimer(window_, id, milliseconds, nullptr) ? 1 : 0;
}

void TmyComponent::KillWindowTimer(UINT_PTR id) {
  if (window_) KillTimer(window_, id);
}

void TmyComponent::Attach(HWND window) {
  // Attach needs the thunk. A window this component already owns is destroyed with its old
  // procedure restored, so its WM_DESTROY skips WndProc.
  if (!window || !windowThunk_) return;
  if (window_) {
    HWND own = window_;
    window_ = nullptr;
    SetWindowLongPtrA(own, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousProc_));
    DestroyWindow(own);
  }
  // The attached window's procedure becomes previousProc_, which handles the default step,
  // erasing, painting and characters from now on.
  previousProc_ = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC));
  SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(windowThunk_));
  window_ = window;
  childWindow_ = (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) != 0;
}

LONG_PTR TmyComponent::GetWindowStyle() const { return window_ ? GetWindowLongPtrA(window_, GWL_STYLE) : 0; }
void TmyComponent::SetWindowStyle(LONG_PTR style) {
  if (window_) SetWindowLongPtrA(window_, GWL_STYLE, style);
}
LONG_PTR TmyComponent::GetWindowExStyle() const {
  return window_ ? GetWindowLongPtrA(window_, GWL_EXSTYLE) : 0;
}

void TmyComponent::CentreOnMonitor() {
  if (!window_ || childWindow_) return;
  TmyComponent* owner = parent_ ? parent_->GetWindowControl() : nullptr;
  HWND reference = owner && owner->GetHwnd() ? owner->GetHwnd() : window_;
  // Uses the monitor of the owner's window when there is one; the work area, not the full monitor,
  // is the centring reference.
  HMONITOR monitor = MonitorFromWindow(reference, MONITOR_DEFAULTTONEAREST);
  MONITORINFOEXA info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) return;
  const RECT& work = info.rcWork;
  SetPosition((work.left + work.right) / 2 - GetWidth() / 2, (work.top + work.bottom) / 2 - GetHeight() / 2);
}

// ---- messages of the window's controls -----------------------------------------------------------

LRESULT TmyComponent::SetCursorMessage(WPARAM, LPARAM) {
  POINT p;
  GetCursorPos(&p);
  ScreenToClient(window_, &p);
  TmyControl* hit = ChildAt(p.x, p.y, 1);
  if (!hit) hit = this;
  HCURSOR cursor = nullptr;
  // Walks from the deepest control under the cursor up to this component; the first control with
  // its own cursor wins, and this component's GetCursor is the fallback.
  for (TmyControl* c = hit; c; c = c->GetParent()) {
    if ((cursor = c->GetCursor()) != nullptr) break;
    if (c == this) break;
  }
  if (!cursor) cursor = GetCursor();
  if (cursor != ::GetCursor()) ::SetCursor(cursor);
  // Returns 1 so the default procedure does not reset the cursor.
  return 1;
}

LRESULT TmyComponent::ColourMessage(HDC dc) {
  SelectObject(dc, GetStockObject(DC_BRUSH));
  SetDCBrushColor(dc, GetTextBackColour());
  SelectObject(dc, GetFont());
  SetTextColor(dc, IsEnabled() ? GetTextColour() : GetDisabledTextColour());
  SetBkColor(dc, GetTextBackColour());
  // The returned stock DC brush paints with the colour just set on this DC.
  return reinterpret_cast<LRESULT>(GetStockObject(DC_BRUSH));
}

void TmyComponent::ImeComposition() {
  HIMC context = ImmGetContext(window_);
  wchar_t text[16] = {};
  // Reads at most 16 wide characters; the result is a length in bytes.
  LONG bytes = context ? ImmGetCompositionStringW(context, GCS_COMPSTR, text, sizeof text) : 0;
  Trace(this, 0, "IME string: [%d] %x", int(bytes), unsigned(text[0]));
  if (context) ImmReleaseContext(window_, context);
  // A negative length is an error code: no text.
  if (bytes < 0) bytes = 0;
  if (bytes > LONG(sizeof text)) bytes = sizeof text;
  // Bytes become characters by halving: 6 bytes give 3 characters.
  ImeTextEvent(TmyWString(text, uint32_t(bytes) / 2));
}

void TmyComponent::SetFocusMessage(HWND previous) {
  Trace(this, 0, "WM_SETFOCUS");
  TmyComponent* from = ComponentFromHwnd(previous);
  // Focus moving between components of the same top-level window only marks the focus path to this
  // one.
  if (from && from->GetWindowControl() == GetWindowControl()) {
    if (!TestState(kStateFocusPath)) FocusChild(this);
    return;
  }
  // Back to the control that had the focus when the window lost it.
  TmyControl* c = this;
  for (;;) {
    TmyControl* next = nullptr;
    // Follows kStateFocusPath marks down through enabled, visible children; the deepest marked
    // control gets the focus back.
    for (TmyControl* child = c->GetFirstChild(); child; child = child->GetNextSibling())
      if (child->TestState(kStateFocusPath) && child->IsEnabled() && child->IsVisible()) {
        next = child;
        break;
      }
    if (!next) break;
    c = next;
  }
  c->SetFocus();
}

void TmyComponent::KillFocusMessage(HWND next) {
  TmyComponent* to = ComponentFromHwnd(next);
  // Focus moving inside the same top-level window changes nothing here.
  if (to && to->GetWindowControl() == GetWindowControl()) return;
  // The path stays marked, so that the focus can come back to the same control.
  FocusPathEnd()->FocusChanged(0);
}

// ---- modal loops ------------------------------------------------------------------------------

struct TmyDisabledWindows {
  // The window kept enabled for the caller.
  HWND owner;
  // The modal window itself, also left enabled; null for system dialogs.
  HWND modal;
  // Only the windows this record disabled, so only those are enabled again.
  TmyList windows;
};

namespace {

BOOL CALLBACK DisableWindowProc(HWND window, LPARAM data) {
  auto* record = reinterpret_cast<TmyDisabledWindows*>(data);
  if (window == record->owner || window == record->modal) return TRUE;
  // Windows that are already disabled or hidden are not recorded, so ending the dialog leaves them
  // as they were.
  if (!IsWindowEnabled(window) || !IsWindowVisible(window)) return TRUE;
  int disable = 1;
  // componentShowingModal is null for system dialogs, so filter handlers must accept a null
  // component.
  TmyComponent::OnModalFilter(componentShowingModal, window, &disable);
  if (disable) {
    record->windows.Insert(window);
    EnableWindow(window, FALSE);
  }
  return TRUE;
}

void EnableRecorded(TmyDisabledWindows* record) {
  for (uint32_t i = 0; i < record->windows.Count(); ++i)
    EnableWindow(static_cast<HWND>(record->windows.Item(i)), TRUE);
}

void PopModalWindow() {
  TmyList& list = ModalWindows();
  if (list.Count()) list.Delete(list.Count() - 1);
}

}  // namespace

TmyDisabledWindows* BeginSystemDialog(HWND owner) {
  // Returns null when allocation fails; EndSystemDialog accepts that null. Every non-null record
  // must reach EndSystemDialog, which re-enables the windows and frees it.
  auto* record = new (std::nothrow) TmyDisabledWindows{owner, nullptr, {}};
  if (!record) return nullptr;
  EnumThreadWindows(GetCurrentThreadId(), DisableWindowProc, reinterpret_cast<LPARAM>(record));
  // The owner goes on the modal stack, so activating another window sends the focus back to the
  // owner's popups.
  ModalWindows().Insert(owner);
  return record;
}

void EndSystemDialog(TmyDisabledWindows* record) {
  if (!record) return;
  PopModalWindow();
  EnableRecorded(record);
  // Foreground first, then activation, to hand the owner back after the system dialog.
  SetForegroundWindow(record->owner);
  SetActiveWindow(record->owner);
  delete record;
}

HWND TopModalPopup() {
  TmyList& list = ModalWindows();
  if (!list.Count()) return nullptr;
  HWND top = static_cast<HWND>(list.Item(list.Count() - 1));
  for (HWND next; (next = GetWindow(top, GW_ENABLEDPOPUP)) != nullptr && next != top;) top = next;
  return top;
}

uint32_t ModalWindowCount() { return ModalWindows().Count(); }

int TmyComponent::ShowModal(HWND owner) {
  // Without an explicit owner, the window of the parent's hosting component is used.
  if (!owner && parent_) {
    TmyComponent* ownerControl = parent_->GetWindowControl();
    owner = ownerControl ? ownerControl->GetHwnd() : nullptr;
  }
  TmyDisabledWindows record{owner, window_, {}};
  // Set only during the enumeration, so that the filter can see which dialog is opening.
  componentShowingModal = this;
  EnumThreadWindows(GetCurrentThreadId(), DisableWindowProc, reinterpret_cast<LPARAM>(&record));
  componentShowingModal = nullptr;
  ModalWindows().Insert(window_);
  int result = RunModalLoop(owner);
  // Popping and re-enabling follow the loop in reverse order of setup.
  PopModalWindow();
  EnableRecorded(&record);
  if (owner) {
    SetActiveWindow(owner);
    SetForegroundWindow(owner);
  }
  return result;
}

int TmyComponent::RunModalLoop(HWND owner) {
  modalResult_ = 0;
  inModal_ = 1;
  BOOL ownerWasEnabled = TRUE;
  // An explicit owner window is disabled. Otherwise the parent control is disabled, and its host
  // window becomes the owner to restore afterwards.
  if (owner) {
    ownerWasEnabled = IsWindowEnabled(owner);
    EnableWindow(owner, FALSE);
  } else if (parent_) {
    TmyComponent* ownerControl = parent_->GetWindowControl();
    owner = ownerControl ? ownerControl->GetHwnd() : nullptr;
    ownerWasEnabled = parent_->IsEnabled();
    parent_->Enable(0);
  }
  // Clears the mark that disabling the parent may have set on this component, so its IsEnabled
  // reports true.
  SetState(kStateParentDisabled, 0);
  SetVisible(1);
  if (window_) SetWindowPos(window_, nullptr, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);

  HWND deferredClose = nullptr;  // an ancestor's close, passed on once the dialog has ended
  MSG msg = {};
  bool quit = false;
  // The loop ends when modalResult_ becomes non-zero; EndModal(0) therefore does not end it.
  while (Application && !Application->IsTerminated() && modalResult_ == 0) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // The program is ending: the outer loop must see WM_QUIT too.
      PostQuitMessage(int(msg.wParam));
      quit = true;
      break;
    }
    if (got == -1) break;
    // If inModal_ was cleared while dispatching, the loop returns 0 straight away, without the
    // restoring steps below.
    if (!inModal_) return 0;
    // WM_CLOSE sent to an ancestor window is held back: the dialog closes first, and the
    // ancestor's close is reposted after the loop.
    if (msg.message == WM_CLOSE && msg.hwnd != window_) {
      bool ancestor = false;
      for (TmyControl* c = parent_; c && !ancestor; c = c->GetParent())
        ancestor = c->GetHwnd() && c->GetHwnd() == msg.hwnd;
      if (ancestor) {
        // The dialog closes first; the ancestor gets its close after the loop.
        deferredClose = msg.hwnd;
        if (window_) SendMessageA(window_, WM_CLOSE, 0, 0);
        continue;
      }
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // When the application has ended, returns 0 without restoring the owner or hiding.
  if (!Application || Application->IsTerminated()) return 0;
  if (owner) {
    EnableWindow(owner, ownerWasEnabled);
    SetForegroundWindow(owner);
  }
  SetVisible(0);
  inModal_ = 0;
  if (deferredClose && !quit) ::PostMessageA(deferredClose, WM_CLOSE, 0, 0);
  return quit ? 0 : modalResult_;
}

// EndModal also works from a control inside the dialog: calls pass up through component parents
// until one is in a modal loop. WM_NULL wakes GetMessageA so the loop sees the result.
void TmyComponent::EndModal(int result) {
  if (inModal_) {
    modalResult_ = result;
    if (window_) ::PostMessageA(window_, WM_NULL, 0, 0);
    return;
  }
  if (auto* parent = dynamic_cast<TmyComponent*>(parent_)) parent->EndModal(result);
}

// ---- hover monitor ------------------------------------------------------------------------------

TmyHoveringMonitor::TmyHoveringMonitor(int delay)
    : TmyComponent("myHoverMonitor", 0, 0, 0, 0, 0, 0, nullptr), delay_(delay) {
  // A window with no style and zero size that only receives the tracking timer.
  RegisterType(this, '!', "HoverMonitor");
}

TmyHoveringMonitor::~TmyHoveringMonitor() {
  KillWindowTimer(kTimerId);
  tracked_ = nullptr;
  if (Application && Application->GetHoverMonitor() == this) Application->SetHoverMonitor(nullptr);
}

void TmyHoveringMonitor::Track(TmyControl* control) {
  // Tracking the same control again keeps the running timer; a new control restarts the delay.
  if (control == tracked_) return;
  if (tracked_) KillWindowTimer(kTimerId);
  tracked_ = control;
  trackStart_ = GetTickCount();
  SetWindowTimer(kTimerId, UINT(delay_));
}

void TmyHoveringMonitor::Forget(TmyControl* control) {
  if (!control || control != tracked_) return;
  KillWindowTimer(kTimerId);
  tracked_ = nullptr;
}

LRESULT TmyHoveringMonitor::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The int32_t cast keeps the elapsed time right when GetTickCount wraps. With delay 500, a tick
  // at exactly 500 ms is not later than the delay, so the next tick decides.
  if (message == WM_TIMER && wParam == kTimerId && tracked_ &&
      int32_t(GetTickCount() - trackStart_) > delay_) {
    TmyControl* control = tracked_;
    tracked_ = nullptr;
    KillWindowTimer(kTimerId);
    POINT origin = {0, 0}, cursor;
    control->ClientToScreen(&origin, 0);
    GetCursorPos(&cursor);
    // Hover fires once, and only if the cursor is still inside the control's window bounds, edges
    // included.
    if (cursor.x >= origin.x && cursor.x <= origin.x + control->GetWidth() && cursor.y >= origin.y &&
        cursor.y <= origin.y + control->GetHeight())
      control->Hover();
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

TmyHoveringMonitor* GetHoverMonitor() {
  return Application ? static_cast<TmyHoveringMonitor*>(Application->GetHoverMonitor()) : nullptr;
}

void HoverControl(TmyControl* control) {
  if (!Application) return;
  TmyHoveringMonitor* monitor = GetHoverMonitor();
  if (!monitor) {
    // Created on first use with a 500 ms delay and kept on the application.
    monitor = new TmyHoveringMonitor(500);
    Application->SetHoverMonitor(monitor);
  }
  monitor->Track(control);
}

// ---- tooltip ----------------------------------------------------------------------------------

TmyToolTip::TmyToolTip()
    : TmyComponent("", WS_POPUP, WS_EX_TOOLWINDOW | WS_EX_TOPMOST, 0, 0, 10, 10, nullptr) {
  RegisterType(this, 'F', "ToolTip");
  // A single label child shows the text; FitToChildren sizes the popup around it.
  label_ = new Tmy_Label(TmyString(), this, 0, 0, 0, 0);
  SetFaceColour(0xEEFFFF);
  SetTextColour(0);
  SetFrameWidth(1);
  SetFrameKind(kFrameFlat);
  label_->SetStyle(GetStyle());
  SetFont(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
}

TmyToolTip::~TmyToolTip() {
  KillWindowTimer(kTimerId);
  current_ = 0;
  if (Application && Application->GetToolTipObject() == this) Application->SetToolTip(nullptr);
}

int TmyToolTip::AddHint(TmyControl* control, int previousId, const char* text) {
  int id = 0;
  // Ids are 1-based indices into hints_. A previous id is reused when it still belongs to the
  // control; otherwise the list is searched, and a new entry is appended only when none is found.
  if (previousId > 0 && uint32_t(previousId) <= hints_.Count() &&
      hints_[uint32_t(previousId - 1)]->control == control) {
    id = previousId;
  } else {
    for (uint32_t i = 0; i < hints_.Count() && !id; ++i)
      if (hints_[i]->control == control) id = int(i + 1);
  }
  if (!id) id = hints_.Add(new TmyHintStruct{control, TmyString()}) + 1;
  hints_[uint32_t(id - 1)]->text = text ? text : "";
  // Changing the hint on display restarts it: ShowHint(0) hides it and ShowHint(id) starts the
  // timer again.
  if (id == current_) {
    ShowHint(0);
    ShowHint(id);
  }
  return id;
}

TmyString TmyToolTip::HintText(int id) const {
  if (id <= 0 || uint32_t(id) > hints_.Count()) return TmyString();
  return hints_[uint32_t(id - 1)]->text;
}

TmyControl* TmyToolTip::CurrentControl() const {
  if (current_ <= 0 || uint32_t(current_) > hints_.Count()) return nullptr;
  return hints_[uint32_t(current_ - 1)]->control;
}

void TmyToolTip::Hide() {
  if (window_ && IsWindowVisible(window_))
    SetWindowPos(window_, nullptr, 0, 0, 0, 0,
                 SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

void TmyToolTip::ShowHint(int id) {
  // Repeating the current id does nothing; 0 hides the tooltip and stops the timer.
  if (id == current_) return;
  if (current_) {
    KillWindowTimer(kTimerId);
    Hide();
  }
  current_ = id;
  if (id) SetWindowTimer(kTimerId, kPeriod);
}

void TmyToolTip::Timer(uintptr_t id) {
  if (id != kTimerId) {
    TmyComponent::Timer(id);
    return;
  }
  TmyControl* control = CurrentControl();
  TmyString text = HintText(current_);
  // Each tick keeps the tip only while the control has text and the cursor stays within its client
  // bounds; otherwise it is hidden and current_ returns to 0.
  if (control && text.Length()) {
    POINT origin = {0, 0}, cursor;
    control->ClientToScreen(&origin, 1);
    GetCursorPos(&cursor);
    if (cursor.x >= origin.x && cursor.x <= origin.x + control->GetWidth() &&
        cursor.y >= origin.y && cursor.y <= origin.y + control->GetHeight()) {
      label_->SetCaption(text, 1);
      FitToChildren(0, 0);
      if (!IsWindowVisible(window_)) {
        // Placed once, with its bottom at the cursor, when first shown; later ticks only refresh
        // the text and size.
        SetPosition(cursor.x, cursor.y - GetHeight());
        SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0,
                     SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
      }
      return;
    }
  }
  KillWindowTimer(kTimerId);
  Hide();
  current_ = 0;
}

TmyToolTip* GetToolTip(bool create) {
  if (!Application) return nullptr;
  auto* tip = static_cast<TmyToolTip*>(Application->GetToolTipObject());
  if (!tip && create) {
    // Created lazily and kept on the application; with create false, the result may be null.
    tip = new TmyToolTip;
    Application->SetToolTip(tip);
  }
  return tip;
}
