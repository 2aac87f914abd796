// The library's attach work, once per test program (the DLL does it in its entry).
#include <gtest/gtest.h>

#include "frame/library.h"
#include "frame/probe_guard.h"

namespace {
class AttachedLibrary : public ::testing::Environment {
 public:
  void SetUp() override { olkdsp::AttachLibrary(olkdsp::GuardedProbe); }
};
const ::testing::Environment* const g_attached =
    ::testing::AddGlobalTestEnvironment(new AttachedLibrary);
}  // namespace
