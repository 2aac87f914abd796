// SettWin: the "Settings" dialog. Audio gain, audio sample rate and the virtual sound card take
// effect on every change; the RTP audio format only with "Set". Its one button is "Close".
// Its one button is "Close" (Escape and the close box do the same); Enter does nothing.
#pragma once

#include "ui/abstract_modal_win.h"

class Manager;
class AppSettings;
class Tmy_Btn2;
class Tmy_ComboBox;
class Tmy_IntEdit;
class Tmy_Label;
class Tmy_Panel;

constexpr UINT kMsgSettingsReload = 34318;

class SettWin : public AbstractModalWin {
 public:
  SettWin(TmyComponent* parent, Manager* manager, AppSettings* settings);
  ~SettWin() override;

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void CreateContents() override;
  void OnOk(TmyControl* sender) override;

  void LoadValues();
  // Enabled exactly when the format on screen differs from the stored one.
  void UpdateSetButton();
  Tmy_Btn2* GetSetButton() const { return setBtn_; }
  Tmy_Btn2* GetCompressedToggle() const { return compressedBtn_; }
  Tmy_Btn2* GetUncompressedToggle() const { return uncompressedBtn_; }
  Tmy_Panel* GetVscPanel() const { return vscPanel_; }
  Tmy_Label* GetVscNameLabel() const { return vscName_; }

 private:
  void CreateControls();
  void FillUncompressedList();
  // The payload type chosen on screen; false when no entry of the chosen list is selected.
  bool ChosenFormat(bool* compressed, uint8_t* payloadType);
  void OnGainChange(TmyControl* sender);
  void OnSampleRateChange(TmyControl* sender);
  void OnVscClick(TmyControl* sender);
  void OnCompressedClick(TmyControl* sender);
  void OnUncompressedClick(TmyControl* sender);
  void OnFormatChange(TmyControl* sender);
  void OnSet(TmyControl* sender);

  Manager* manager_;
  AppSettings* settings_;
  Tmy_Panel* vscPanel_ = nullptr;
  Tmy_Label* vscName_ = nullptr;
  Tmy_Btn2* compressedBtn_ = nullptr;
  Tmy_Btn2* uncompressedBtn_ = nullptr;
  Tmy_Btn2* setBtn_ = nullptr;
  Tmy_Btn2* onBtn_ = nullptr;
  Tmy_Btn2* offBtn_ = nullptr;
  Tmy_IntEdit* gainEdit_ = nullptr;
  Tmy_ComboBox* rateBox_ = nullptr;
  Tmy_ComboBox* compressedBox_ = nullptr;
  Tmy_ComboBox* uncompressedBox_ = nullptr;
  Tmy_Btn2* chosenToggle_ = nullptr;
  bool loading_ = false;
};
