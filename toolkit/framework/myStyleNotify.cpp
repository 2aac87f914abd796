// The style record's hooks into the control layer: a record tells its holders through their
// setters, so that subclasses can react to a colour or frame change.
#include "framework/myControl.h"

TmyStyleRef* StyleOfUser(TmyControl* user) { return user->GetStyle(); }

void StyleValueChanged(TmyControl* user, int index, int32_t value) {
  user->SetStyleValue(index, value);
  switch (index) {
    case kStyleFace: user->SetFaceColour(COLORREF(value)); break;
    case kStyleTextBack: user->SetTextBackColour(COLORREF(value)); break;
    case kStyleText: user->SetTextColour(COLORREF(value)); break;
    case kStyleDisabledText: user->SetDisabledTextColour(COLORREF(value)); break;
    case kStyleFrameWidth: user->SetFrameWidth(value); break;
    case kStyleFrameKind: user->SetFrameKind(value); break;
    case kStyleShade: user->SetShade(value & 0xFF); break;
    default: break;
  }
  user->Invalidate();
}

void StyleAssigned(TmyControl* owner, const TmyStyle* record) {
  owner->SetFrameWidth(record->GetValue(kStyleFrameWidth));
  owner->SetFrameKind(record->GetValue(kStyleFrameKind));
  owner->SetTextBackColour(COLORREF(record->GetValue(kStyleTextBack)));
  owner->SetFaceColour(COLORREF(record->GetValue(kStyleFace)));
  owner->SetDisabledTextColour(COLORREF(record->GetValue(kStyleDisabledText)));
  owner->SetTextColour(COLORREF(record->GetValue(kStyleText)));
  owner->SetShade(record->GetValue(kStyleShade) & 0xFF);
  owner->SetStyleValue(kStyleAllValues, 0);
  owner->Invalidate();
}
