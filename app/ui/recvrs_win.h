// RecvrsWin: "Select receiver to open", shown when more than one receiver was found. One check
// box per receiver, exactly one tickable; runs the toolkit's nested modal loop.
#pragma once

#include <vector>

#include "device/vorlik_api.h"
#include "foundation/myContainers.h"
#include "framework/myComponents.h"

class TCheckBox;
class Tmy_Btn2;
class Tmy_Panel;

class RecvrsWin : public TmyComponent {
 public:
  RecvrsWin(HWND parent, TmyTypeList<VORLIK_DEVICE_INFO>* receivers);
  ~RecvrsWin() override;

  // The first ticked box, or the number of boxes when none is ticked.
  int GetSelectedIndex();
  Tmy_Btn2* GetOkButton() const { return ok_; }
  TCheckBox* GetCheckBox(uint32_t i) { return i < boxes_.size() ? boxes_[i] : nullptr; }

 private:
  void CreateControls();
  void UpdateOk();
  void OnCheckBoxClick(TmyControl* sender);
  void OnKey(TmyControl* child, uint32_t* key, uint32_t flags);

  Tmy_Panel* panel_ = nullptr;
  Tmy_Btn2* ok_ = nullptr;
  Tmy_Btn2* cancel_ = nullptr;
  TmyTypeList<VORLIK_DEVICE_INFO>* receivers_;
  std::vector<TCheckBox*> boxes_;
  bool updating_ = false;
};
