// MarkerWin: "Place Marker" — names a marker for one channel of the activity display. "OK"
// (or Enter) with an empty label is refused; an accepted label goes into the record and fires
// OnAccept before the dialog closes. Cancel, Escape and the close box change nothing.
#pragma once

#include <cstdint>

#include "framework/myComponents.h"
#include "framework/myEvent.h"

class Manager;
class Tmy_Btn2;
class Tmy_Edit;

struct MarkerRecord {
  uint32_t index;    // which of the display's markers
  uint32_t channel;  // sonobuoy channel 1..99
  char label[256];
};

class MarkerWin : public TmyComponent {
 public:
  MarkerWin(TmyComponent* parent, Manager* manager, const MarkerRecord* record);
  ~MarkerWin() override;

  void ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  const MarkerRecord& GetRecord() const { return record_; }

  TmyEvent<MarkerWin*> OnAccept;

 private:
  void OnOk(TmyControl* sender);
  void OnCancel(TmyControl* sender);
  Tmy_Edit* edit_ = nullptr;
  MarkerRecord record_;
};

// "n - frequency" of a channel from the Manager's frequency table ("n" alone without one).
TmyString ChannelWithFrequency(Manager* manager, uint32_t channel);
