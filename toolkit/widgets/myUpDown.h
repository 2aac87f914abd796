// Tmy_UpDown: the windowless spin control: an up and a down arrow that step while held and an
// optional drag handle between them that steps while dragged (the cursor wraps at the monitor's
// top and bottom). Every step goes to the buddy (or the parent) as mouse-wheel steps.
#pragma once

#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

class Tmy_UpDown : public Tmy_Panel {
 public:
  Tmy_UpDown(TmyControl* parent, int x, int y, int width, int height, int alignMode, int dragHandle);
  ~Tmy_UpDown() override;

  void Resized() override;
  void SetFrameWidth(int width) override;
  // Sends the steps to the buddy (or the parent) as wheel steps, then fires OnSpin.
  virtual void Spin(int steps);
  virtual int EraseBackground() { return 1; }

  void SetBuddy(TmyControl* buddy) { buddy_ = buddy; }
  TmyControl* GetBuddy() const { return buddy_; }
  // Pixels of drag per step; 0 is taken as 1.
  void SetDragStep(int pixels) { dragStep_ = pixels ? pixels : 1; }
  int GetDragStep() const { return dragStep_; }
  void SetSymbolColour(COLORREF colour);
  COLORREF GetSymbolColour() const { return up_->GetSymbolColour(); }

  Tmy_Btn2* GetUpButton() const { return up_; }
  Tmy_Btn2* GetDownButton() const { return down_; }
  Tmy_Btn2* GetDragHandle() const { return handle_; }

  TmyEvent<TmyControl*, int> OnSpin;

 protected:
  void Layout();
  void ArrowPress(TmyControl* sender);
  void HandleDown(TmyControl* sender, uint32_t keys, int x, int y);
  void HandleUp(TmyControl* sender, uint32_t keys, int x, int y);
  void HandleMove(TmyControl* sender, uint32_t keys, int x, int y);

  Tmy_Btn2* up_ = nullptr;
  Tmy_Btn2* down_ = nullptr;
  Tmy_Btn2* handle_ = nullptr;
  TmyControl* buddy_ = nullptr;
  int32_t dragStep_ = 1;
  int32_t dragRest_ = 0;
  int32_t lastY_ = 0;
};
