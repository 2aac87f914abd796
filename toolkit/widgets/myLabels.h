// Labels and the logo. The windowless label Tmy_Label lives with the window framework (its
// tooltip shows hints in one); here are its windowed twin TmyLabel and TmyLogo, a bitmap shown
// as two colours that blend into the parent's face colour.
#pragma once

#include "framework/myLabel.h"
#include "widgets/myPanel.h"

class TmyBitmap8;

class TmyLabel : public TmyPanel {
 public:
  // With width and height both 0 the label takes the size of its caption.
  TmyLabel(const char* caption, HWND parent, int x, int y, int width, int height, DWORD style);
  ~TmyLabel() override;

  void Resized() override;
  virtual int SetCaption(const TmyString& text, int fit);
  virtual int SetCaptionText(const char* text, int fit);
};

class TmyLogo : public TmyControl {
 public:
  // Takes the bitmap's size; the caller keeps the bitmap.
  TmyLogo(TmyControl* parent, int x, int y, HBITMAP bitmap, COLORREF logoColour);
  ~TmyLogo() override;

  void Paint(HDC dc) override;
  // Also rebuilds the blend from this colour to the logo colour.
  void SetFaceColour(COLORREF colour) override;

  TmyBitmap8* GetPicture() const { return picture_; }

 private:
  TmyBitmap8* picture_ = nullptr;
  COLORREF logoColour_;
};
