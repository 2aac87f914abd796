// BitWin: the "Built-in Test" dialog. Instructions, the last results, the receiver's temperatures
// against their limits, and "Run test", which is usable only with a real receiver that is warm
// enough and idle. "Close" (and the close box) are unavailable while a test runs.
#pragma once

#include "ui/abstract_modal_win.h"

class AppSettings;
class Manager;
class Tmy_Panel;
class TmyStringGrid;
struct BitInfo;
struct TmyGridCell;

// The colour of a result cell: greyed without a real receiver, green or red for a stored result
// while no test runs, else the plain text colour.
COLORREF BitResultColour(const BitInfo* info, uint8_t mask, bool realReceiver, bool running,
                         COLORREF text, COLORREF disabled);

// Whether a test may start: a real receiver, three valid temperatures of at least the minimum,
// no test running, nothing played or recorded and no RTP streaming.
bool BitRunAllowed(bool realReceiver, const int32_t temperatures[3], int minTemperature,
                   bool running, bool filesBusy, bool streaming);

// The first character upper-cased, the rest lower-cased.
TmyString Capitalize(const TmyString& text);

constexpr UINT kMsgBitDeviceState = 34478;
constexpr UINT kMsgBitDone = 34968;

class BitWin : public AbstractModalWin {
 public:
  BitWin(TmyComponent* parent, Manager* manager, AppSettings* settings, bool demo, int minTemperature);
  ~BitWin() override;

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void CreateContents() override;
  void CreateButtons() override;
  // "Run test".
  void OnOk(TmyControl* sender) override;
  void UpdateState();
  Tmy_Btn2* GetRunButton() const { return GetOkButton(); }
  Tmy_Panel* GetTestPanel() const { return testPanel_; }
  Tmy_Panel* GetDemoPanel() const { return demoPanel_; }
  TmyStringGrid* GetBitGrid() const { return bitGrid_; }
  TmyStringGrid* GetAttenuatorGrid() const { return attenuatorGrid_; }
  TmyStringGrid* GetTemperatureGrid() const { return temperatureGrid_; }

 private:
  void ResetResults();
  void FillLabels();
  void ShowResults();
  void ShowTemperatures();
  void OnBitCellColour(TmyControl* sender, TmyGridCell* cell);
  void OnAttenuatorCellColour(TmyControl* sender, TmyGridCell* cell);
  COLORREF ResultColour(uint8_t mask);

  Manager* manager_;
  AppSettings* settings_;
  bool demo_;
  int minTemperature_;
  Tmy_Panel* testPanel_ = nullptr;
  Tmy_Panel* demoPanel_ = nullptr;
  TmyStringGrid* bitGrid_ = nullptr;
  TmyStringGrid* attenuatorGrid_ = nullptr;
  TmyStringGrid* temperatureGrid_ = nullptr;
};
