// TmyComponent: the TmyControl that owns a real window of the one class "TmyComponent". Windows
// call straight into the owning component through a per-window thunk; WndProc dispatches the
// messages to the component's operations and routes input to its windowless controls. Also the
// modal loops, the hover monitor and the tooltip.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/mySync.h"
#include "framework/myControl.h"

class TmyBitmapDD;
class Tmy_Label;

// Private window messages.
constexpr UINT WM_TMY_USER = 0x400;          // 0x400 + n: UserMessage(n, ...)
constexpr UINT WM_TMY_REACTIVATE = 0x7997;   // lParam: window to bring to the front
constexpr UINT WM_TMY_SHOWSYNC = 0x7998;     // wParam: shown 1 / hidden 0
constexpr UINT WM_TMY_CONTROL = 0x7999;      // + n: ControlMessage(n, wParam) of lParam
constexpr UINT WM_TMY_CONTROL_LAST = 0x7FFF;
constexpr uint32_t kMaxUserMessage = 16384;

// Held while a window's update region is read and painted, and by every invalidation.
extern TmyCriticalSection* ComponentInvalidate;

class TmyComponent : public TmyControl {
 public:
  TmyComponent(const char* name, DWORD style, DWORD exStyle, int x, int y, int width, int height,
               HWND parent);
  ~TmyComponent() override;

  // ---- overrides ----
  void Paint(HDC dc) override;
  int IsFocused() override;
  void ClientToWindow(POINT* point) override;
  TmyComponent* GetWindowControl() override;
  void InvalidateRgn(HRGN region) override;
  void Invalidate() override;
  void Update() override;
  void Enable(int enabled) override;
  void SetVisible(int visible) override;
  int IsEnabled() override;
  int IsVisible() override;
  HDC GetDC() override;
  void ReleaseDC(HDC dc) override;
  int GetClientHeight() override { return clientHeight_; }
  int GetClientWidth() override { return clientWidth_; }
  void FitToChildren(int extraWidth, int extraHeight) override;
  void ClientToScreen(POINT* point, int clientOrigin) override;
  void SetBounds(int x, int y, int width, int height) override;
  int SetPosition(int x, int y) override;
  int SetSize(int width, int height) override;
  void GetClientRect(RECT* rect) override;
  void SetFont(HFONT font) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;

  // ---- new virtual operations ----
  virtual void UpdateBoundsFromWindow();
  virtual int EraseBackground(HDC dc);
  virtual int Command(WPARAM wParam);
  virtual int Notify(NMHDR* header);
  virtual void ContextMenu(int x, int y);
  virtual void ChildCreated(TmyComponent* child);
  virtual void UserMessage(uint32_t n, WPARAM wParam, LPARAM lParam);
  virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual void SetText(const TmyString& text);
  virtual void SetTextRaw(const char* text);
  virtual TmyString GetText();
  virtual int GetTextRaw(char* buffer, int size);
  virtual int GetTextLength();
  virtual void SetRedraw(int on);
  virtual int IsDoubleBuffered();
  virtual void SetDoubleBuffered(int on);
  virtual int PostUserMessage(uint32_t n, WPARAM wParam, LPARAM lParam);
  virtual int PostComponentMessage(TmyControl* target, uint32_t n, WPARAM wParam);
  virtual void SetClientSize(int width, int height);

  // ---- non-virtual ----
  static LRESULT CALLBACK InitialWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  int SetWindowTimer(UINT_PTR id, UINT milliseconds);
  void KillWindowTimer(UINT_PTR id);
  void Attach(HWND window);
  LONG_PTR GetWindowStyle() const;
  void SetWindowStyle(LONG_PTR style);
  LONG_PTR GetWindowExStyle() const;
  void CentreOnMonitor();
  TmyBitmapDD* GetBackBuffer() const { return backBuffer_; }
  WNDPROC GetPreviousWndProc() const { return previousProc_; }

  // ---- modal loops ----
  int ShowModal(HWND owner);
  int RunModalLoop(HWND owner);
  void EndModal(int result);
  int GetModalResult() const { return modalResult_; }
  int IsInModalLoop() const { return inModal_; }

  TmyEvent<TmyComponent*, UINT*, WPARAM*, LPARAM*> OnMessage;
  TmyEvent<TmyComponent*, int, int> OnContextMenu;
  // Asked for every window a modal loop is about to disable; clearing the flag keeps it enabled.
  static TmyEvent<TmyComponent*, HWND, int*> OnModalFilter;

 protected:
  void PaintWindow(WPARAM wParam);
  void SizeChanged(WPARAM kind, int width, int height);
  void SetFocusMessage(HWND previous);
  void KillFocusMessage(HWND next);
  LRESULT SetCursorMessage(WPARAM wParam, LPARAM lParam);
  // Colours of this component's system window for its parent's WM_CTLCOLOR answer.
  LRESULT ColourMessage(HDC dc);
  void ImeComposition();

  void* windowThunk_ = nullptr;
  int32_t modalResult_ = 0;
  TmyBitmapDD* backBuffer_ = nullptr;
  int32_t inModal_ = 0;
  int32_t clientWidth_ = 0;
  int32_t clientHeight_ = 0;
  WNDPROC previousProc_ = DefWindowProcA;
  bool childWindow_ = false;  // WS_CHILD: part of its parent's window
};

// The component of a window; null for a null handle and for windows of other classes.
TmyComponent* ComponentFromHwnd(HWND window);

// ---- bracketed system dialogs and the modal-window list ----
struct TmyDisabledWindows;
// Disables the thread's other windows for a system dialog owned by owner; null on failure.
TmyDisabledWindows* BeginSystemDialog(HWND owner);
void EndSystemDialog(TmyDisabledWindows* record);
// The last enabled pop-up of the top modal window; null without a modal window.
HWND TopModalPopup();
uint32_t ModalWindowCount();

// ---- hover monitor and tooltip ----
class TmyHoveringMonitor : public TmyComponent {
 public:
  static constexpr UINT_PTR kTimerId = 1;
  explicit TmyHoveringMonitor(int delay);
  ~TmyHoveringMonitor() override;
  void Track(TmyControl* control);
  void Forget(TmyControl* control);
  TmyControl* GetTracked() const { return tracked_; }
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  TmyControl* tracked_ = nullptr;
  uint32_t trackStart_ = 0;
  int32_t delay_ = 0;
};

struct TmyHintStruct {
  TmyControl* control;
  TmyString text;
};

class TmyToolTip : public TmyComponent {
 public:
  static constexpr UINT_PTR kTimerId = 1;
  static constexpr UINT kPeriod = 1000;
  TmyToolTip();
  ~TmyToolTip() override;
  // Registers or replaces the control's hint text; returns its id (1-based).
  int AddHint(TmyControl* control, int previousId, const char* text);
  TmyString HintText(int id) const;
  void ShowHint(int id);
  int GetCurrentHint() const { return current_; }
  // The control of the current hint; null when none.
  TmyControl* CurrentControl() const;
  void Timer(uintptr_t id) override;
  Tmy_Label* GetLabel() const { return label_; }

 private:
  void Hide();
  TmyTypeList<TmyHintStruct> hints_;
  int32_t current_ = 0;
  Tmy_Label* label_ = nullptr;
};

// The application's hover monitor (made on first use, 500 ms) tracks the control.
void HoverControl(TmyControl* control);
// The application's hover monitor and tooltip; null while they do not exist (create: make them).
TmyHoveringMonitor* GetHoverMonitor();
TmyToolTip* GetToolTip(bool create);
