// The style record and its holders, with a stand-in control that records what it is told.
#include "framework/myStyle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// A control as far as the style record sees it: it holds a reference, its setters store through
// it and it logs every notification.
class TmyControl {
 public:
  explicit TmyControl(TmyControl* parent, std::vector<std::string>* log = nullptr, char name = '?')
      : style(nullptr, parent ? &parent->style : nullptr, true), log_(log), name_(name) {
    style.SetOwner(this);
  }

  void SetStyleValue(int index, int32_t value) {
    Note("v" + std::to_string(index));
    style.SetValue(index, value, true);
  }
  void Setter(int index, int32_t value) {
    Note("s" + std::to_string(index));
    style.SetValue(index, index == kStyleShade ? (value & 0xFF) : value, true);
    if (onSetter) onSetter(index, value);  // a subclass reacting to the new value
  }
  void SetFaceColour(uint32_t colour) { Setter(kStyleFace, int32_t(colour)); }
  void SetShade(int shade) { Setter(kStyleShade, shade & 0xFF); }
  void SetStyle(const TmyStyleRef* other) { style.Assign(*other, true); }
  void Invalidate() {
    ++invalidations;
    Note("i");
  }
  int32_t Get(int index) const { return style.GetValue(index); }

  TmyStyleRef style;
  int invalidations = 0;
  std::function<void(int, int32_t)> onSetter;

 private:
  void Note(const std::string& what) {
    if (log_) log_->push_back(std::string(1, name_) + what);
  }
  std::vector<std::string>* log_;
  char name_;
};

void StyleValueChanged(TmyControl* user, int index, int32_t value) {
  user->SetStyleValue(index, value);
  user->Setter(index, value);
  user->Invalidate();
}

void StyleAssigned(TmyControl* owner, const TmyStyle* record) {
  static const int kReplayOrder[] = {kStyleFrameWidth,    kStyleFrameKind, kStyleTextBack,
                                     kStyleFace,          kStyleDisabledText, kStyleText,
                                     kStyleShade};
  for (int index : kReplayOrder) owner->Setter(index, record->GetValue(uint32_t(index)));
  owner->SetStyleValue(kStyleAllValues, 0);
  owner->Invalidate();
}

TmyStyleRef* StyleOfUser(TmyControl* user) { return &user->style; }

namespace {

TEST(StyleRecord, NewRecordsAndRawValues) {
  TmyStyle blank(3, nullptr);
  EXPECT_EQ(blank.GetCount(), 9u);
  EXPECT_EQ(blank.GetValue(0), 0);
  EXPECT_EQ(blank.GetValue(8), kLineColourFromText);
  const int32_t eleven[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  TmyStyle wide(11, eleven);
  EXPECT_EQ(wide.GetValue(10), 11);
  EXPECT_EQ(wide.GetValue(11), 0);
  wide.SetRawValue(11, 5);  // past the count: ignored
  wide.Resize(4);
  EXPECT_EQ(wide.GetCount(), 9u);
  EXPECT_EQ(wide.GetValue(8), 9);
  wide.Resize(12);
  EXPECT_EQ(wide.GetValue(11), 0);
  TmyStyle copy(wide);
  EXPECT_EQ(copy.GetValue(8), 9);
  EXPECT_EQ(copy.UserCount(), 0u);
}

TEST(StyleRecord, RootControlGetsTheDefaults) {
  TmyControl root(nullptr);
  const int32_t expected[9] = {0x636363, 0, 0xFFFFFF, 0x888888, 3, 0, 100, 0, kLineColourFromText};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(root.Get(i), expected[i]) << "index " << i;
  EXPECT_EQ(root.Get(9), 0);
  EXPECT_EQ(root.style.GetRecord()->UserCount(), 1u);
}

TEST(StyleRecord, ChangesThroughAControlAreCopyOnWrite) {
  TmyControl parent(nullptr);
  TmyControl a(&parent), b(&parent);
  ASSERT_EQ(a.style.GetRecord(), parent.style.GetRecord());
  EXPECT_EQ(parent.style.GetRecord()->UserCount(), 3u);

  a.SetFaceColour(0x0000FF);  // the child gets its own copy
  EXPECT_EQ(a.Get(kStyleFace), 0x0000FF);
  EXPECT_EQ(parent.Get(kStyleFace), 0x636363);
  EXPECT_NE(a.style.GetRecord(), parent.style.GetRecord());
  EXPECT_EQ(a.invalidations, 1);
  EXPECT_EQ(parent.invalidations, 0);

  parent.SetFaceColour(0x00FF00);  // the parent leaves the children on the old record
  EXPECT_EQ(parent.Get(kStyleFace), 0x00FF00);
  EXPECT_EQ(b.Get(kStyleFace), 0x636363);
  EXPECT_EQ(b.invalidations, 0);

  int before = parent.invalidations;
  TmyStyle* record = parent.style.GetRecord();
  parent.SetFaceColour(0x00FF00);  // unchanged: no copy, no repaint
  EXPECT_EQ(parent.invalidations, before);
  EXPECT_EQ(parent.style.GetRecord(), record);

  parent.SetShade(0x1234);
  EXPECT_EQ(parent.Get(kStyleShade), 0x34);
}

TEST(StyleRecord, AssignToAllMovesTheWholeGroup) {
  TmyStyleRef* scheme = TmyStyleRef::FromColours(0x112233, 1, 2, 3, 4, 5, 6, "Dark", 127);
  EXPECT_STREQ(scheme->GetName().CStr(), "Dark");
  {
    std::vector<std::string> log;
    TmyControl owner(nullptr, &log, 'o');
    TmyControl child(&owner, &log, 'c');
    TmyControl loner(&owner, &log, 'l');
    loner.SetFaceColour(0x0000FF);  // made private before the scheme arrives
    log.clear();

    owner.style.AssignToAll(*scheme, true);
    for (TmyControl* c : {&owner, &child}) {
      EXPECT_EQ(c->style.GetRecord(), scheme->GetRecord());
      EXPECT_EQ(c->Get(kStyleFace), 0x112233);
      EXPECT_EQ(c->Get(kStyleTextShadow), 127);
    }
    EXPECT_STREQ(owner.style.GetName().CStr(), "Dark");
    EXPECT_EQ(loner.Get(kStyleFace), 0x0000FF);
    // The other holders first, then the owner; each replays its values in the setter order,
    // then hears "all values" and repaints.
    const std::vector<std::string> expected = {"cs4", "cs5", "cs1", "cs0", "cs3", "cs2", "cs6",
                                               "cv-1", "ci", "os4", "os5", "os1", "os0", "os3",
                                               "os2", "os6", "ov-1", "oi"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(scheme->GetRecord()->UserCount(), 3u);  // the scheme's null entry and two controls

    TmyStyle* record = scheme->GetRecord();
    owner.style.AssignToAll(*scheme, true);  // already on it: nothing
    EXPECT_EQ(record->UserCount(), 3u);
  }
  // The controls are gone; the scheme keeps its record.
  EXPECT_EQ(scheme->GetRecord()->UserCount(), 1u);
  EXPECT_EQ(scheme->GetValue(kStyleFace), 0x112233);
  delete scheme;
}

TEST(StyleRecord, CopyingAssignKeepsTheOwnRecord) {
  TmyStyleRef* scheme = TmyStyleRef::FromColours(0xABCDEF, 1, 2, 3, 4, 5, 6, "Copy");
  TmyControl c(nullptr);
  TmyStyle* own = c.style.GetRecord();
  c.style.Assign(*scheme, false);
  EXPECT_EQ(c.style.GetRecord(), own);
  EXPECT_EQ(c.Get(kStyleFace), 0xABCDEF);
  EXPECT_EQ(own->UserCount(), 1u);
  c.SetFaceColour(0x1);
  EXPECT_EQ(scheme->GetValue(kStyleFace), 0xABCDEF);
  delete scheme;
}

TEST(StyleRecord, FreeStandingReferencesEachKeepTheRecordAlive) {
  TmyStyleRef* scheme = TmyStyleRef::FromColours(0x445566, 1, 2, 3, 4, 5, 6, "S");
  auto* second = new TmyStyleRef(nullptr, scheme, true);
  EXPECT_EQ(second->GetRecord(), scheme->GetRecord());
  {
    TmyControl c(nullptr);
    c.SetStyle(scheme);  // the control takes no entry of the free-standing references
    EXPECT_EQ(scheme->GetRecord()->UserCount(), 3u);
  }
  delete scheme;
  EXPECT_EQ(second->GetValue(kStyleFace), 0x445566);  // still alive through its own entry
  TmyControl late(nullptr);
  late.SetStyle(second);
  delete second;
  EXPECT_EQ(late.Get(kStyleFace), 0x445566);
}

TEST(StyleRecord, AssigningTheHeldRecordToItsLastHolderKeepsIt) {
  TmyControl c(nullptr);
  TmyStyle* record = c.style.GetRecord();
  c.SetStyle(&c.style);
  c.style.Assign(c.style, false);
  EXPECT_EQ(c.style.GetRecord(), record);
  EXPECT_EQ(record->UserCount(), 1u);
  EXPECT_EQ(c.Get(kStyleFace), 0x636363);
}

TEST(StyleRecord, HoldersThatLeaveWhileBeingToldAreHandledOnce) {
  TmyStyleRef* elsewhere = TmyStyleRef::FromColours(0x777777, 1, 2, 3, 4, 5, 6, "E");
  std::vector<std::string> log;
  TmyControl first(nullptr, &log, 'a');
  TmyControl second(&first, &log, 'b');
  TmyControl third(&first, &log, 'c');
  // Every holder reacts to the face colour by moving to another scheme, so the record loses a
  // holder at each step and its last one in the end.
  for (TmyControl* c : {&first, &second, &third})
    c->onSetter = [c, elsewhere](int index, int32_t) {
      if (index == kStyleFace) c->SetStyle(elsewhere);
    };
  log.clear();
  first.style.SetValue(kStyleFace, 0x010203, false);
  int faceSetters = 0;
  for (const auto& l : log) faceSetters += l.substr(1) == "s0";
  // Each holder heard the change once: on it, plus the replay after its move.
  EXPECT_EQ(faceSetters, 6);
  for (TmyControl* c : {&first, &second, &third}) {
    EXPECT_EQ(c->style.GetRecord(), elsewhere->GetRecord());
    EXPECT_EQ(c->Get(kStyleFace), 0x777777);
  }
  for (TmyControl* c : {&first, &second, &third}) c->onSetter = nullptr;
  EXPECT_EQ(elsewhere->GetRecord()->UserCount(), 4u);
  delete elsewhere;
}

}  // namespace
