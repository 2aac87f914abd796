// Tmy_Label: the windowless text label. A caption drawn with the shadowed text painter inside an
// optional frame, sized to its text on request. The tooltip shows its hints in one.
#pragma once

#include "framework/myControl.h"

class Tmy_Label : public TmyControl {
 public:
  // With width and height both 0 the label takes the size of its caption.
  Tmy_Label(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_Label() override;

  void Paint(HDC dc) override;
  void Resized() override;
  // Replaces the caption; with fit the label takes the size of the text plus its frame. 1.
  virtual int SetCaption(const TmyString& text, int fit);
  virtual int SetCaptionText(const char* text, int fit);
  virtual TmyString GetCaption() { return caption_; }

  // Placement flags of the text (1 left, 2 right, 4 centre; 0x10 top, 0x20 bottom, 0x40 middle).
  void SetAlignment(uint32_t flags);
  uint32_t GetAlignment() const { return alignment_; }

 private:
  TmyString caption_;
  uint32_t alignment_ = 0x11;
};
