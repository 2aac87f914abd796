// MarkerWin: "Place Marker" — names a marker for one channel of the activity display. "OK" (or
// Enter) with an empty label is refused; an accepted label goes into the dialog's record, which
// the owner reads in its OnClose handler. Cancel, Escape and the close box change nothing.
#pragma once

#include <cstdint>

#include "ui/abstract_modal_win.h"

class Manager;
class Tmy_Edit;

struct MarkerRecord {
  uint32_t index;    // which of the display's markers
  uint32_t channel;  // sonobuoy channel 1..99
  char label[256];
};

class MarkerWin : public AbstractModalWin {
 public:
  MarkerWin(TmyComponent* parent, Manager* manager, const MarkerRecord* record);
  ~MarkerWin() override;

  void CreateContents() override;
  void OnOk(TmyControl* sender) override;
  const MarkerRecord& GetRecord() const { return record_; }
  Tmy_Edit* GetEdit() const { return edit_; }

 private:
  Manager* manager_;
  Tmy_Edit* edit_ = nullptr;
  MarkerRecord record_;
};

// "n - frequency" of a channel from the Manager's frequency table ("n" alone without one).
TmyString ChannelWithFrequency(Manager* manager, uint32_t channel);
