// BitWin: the "Built-in Test" dialog. Instructions, the receiver's temperatures against their
// limits, the last results, and "Run test", which is usable only with a real receiver that is
// warm enough and idle. Shown without a modal loop: the owner is disabled while it is open.
#pragma once

#include "framework/myComponents.h"

class AppSettings;
class Manager;
class Tmy_Btn2;
class Tmy_Label;
class TmyStringGrid;
struct BitInfo;
struct TmyGridCell;

// The colour of a result cell: greyed without a real receiver, green or red for a stored result
// while no test runs, else the plain text colour.
COLORREF BitResultColour(const BitInfo* info, uint8_t mask, bool realReceiver, bool running,
                         COLORREF text, COLORREF disabled);

constexpr UINT kMsgBitDeviceState = 34478;
constexpr UINT kMsgBitDone = 34968;

class BitWin : public TmyComponent {
 public:
  BitWin(TmyComponent* parent, Manager* manager, AppSettings* settings, bool demo, int minTemperature);
  ~BitWin() override;

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) override;
  void UpdateState();
  Tmy_Btn2* GetRunButton() const { return runBtn_; }

 private:
  void ShowResults();
  void ShowTemperatures();
  bool TemperaturesOk();
  void OnRun(TmyControl* sender);
  void OnCloseClick(TmyControl* sender);
  void ResetResults();
  void OnBitCellColour(TmyControl* sender, TmyGridCell* cell);
  void OnAttenuatorCellColour(TmyControl* sender, TmyGridCell* cell);
  COLORREF ResultColour(uint8_t mask);

  Manager* manager_;
  AppSettings* settings_;
  bool demo_;
  int minTemperature_;
  TmyStringGrid* bitGrid_ = nullptr;
  TmyStringGrid* attenuatorGrid_ = nullptr;
  TmyStringGrid* temperatureGrid_ = nullptr;
  Tmy_Btn2* runBtn_ = nullptr;
  Tmy_Btn2* closeBtn_ = nullptr;
};
