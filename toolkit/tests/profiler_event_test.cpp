#include <gtest/gtest.h>

#include <regex>

#include "foundation/myProfiler.h"
#include "framework/myEvent.h"
#include "test_support.h"

namespace {

void Recurse(int depth) {
  TMY_PROFILE_SCOPE();
  Sleep(depth == 0 ? 30 : 1);
  if (depth > 0) Recurse(depth - 1);
}

void Short() {
  TMY_PROFILE_SCOPE();
}

}  // namespace

TEST(Profiler, TimesSectionsOnlyWhileTracing) {
  Recurse(2);  // no profiler: nothing happens
  EXPECT_EQ(Application->GetProfiler(), nullptr);

  DebugCapture capture;
  {
    TracingOn on;
    TmyProfiler* profiler = Application->GetProfiler();
    ASSERT_NE(profiler, nullptr);
    Recurse(2);  // entered three times: three hits, the outermost time only
    Short();
    Short();
  }  // tracing off: the profiler reports and goes
  std::vector<std::string> lines;
  for (const auto& l : capture.lines)
    if (l.find("<  Profiler:") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << capture.lines.size();
  EXPECT_NE(lines[0].find("Profiler report [running "), std::string::npos);
  EXPECT_NE(lines[1].find("\t----------------\r\n"), std::string::npos);
  EXPECT_NE(lines[4].find("\t----------------\r\n"), std::string::npos);
  // Ascending by accumulated time: Short first, then Recurse.
  std::regex entry(R"(\t([\d.]+)% (\w+), .*profiler_event_test\.cpp\[(\d+)\] (\d+) hits, \[.*\xB5.*\r\n$)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(lines[2], a, entry)) << lines[2];
  ASSERT_TRUE(std::regex_search(lines[3], b, entry)) << lines[3];
  EXPECT_EQ(a[2], "Short");
  EXPECT_EQ(a[4], "2");
  EXPECT_EQ(b[2], "Recurse");
  EXPECT_EQ(b[4], "3");
  double percent = std::stod(b[1]);
  EXPECT_GT(percent, 10.0);
  EXPECT_LE(percent, 100.0);
}

TEST(Profiler, SameLineInTwoFilesAndTableEnd) {
  TracingOn on;
  TmyProfiler* p = Application->GetProfiler();
  ASSERT_NE(p, nullptr);
  static const char fileA[] = "a.cpp", fileB[] = "b.cpp", fn[] = "f";
  TmyProfilerEntry* a = p->Claim(42, fileA, fn);
  TmyProfilerEntry* b = p->Claim(42, fileB, fn);
  EXPECT_EQ(b, a + 1);  // neighbouring entries
  EXPECT_EQ(p->Claim(42, fileA, fn), a);
  // Lines at or past the end of the table wrap instead of running past it.
  TmyProfilerEntry* high = p->Claim(7000, fileA, fn);
  ASSERT_NE(high, nullptr);
  TmyProfilerEntry* last = p->Claim(4999, fileA, fn);
  TmyProfilerEntry* wrapped = p->Claim(4999, fileB, fn);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_LT(wrapped, last);
}

namespace {

// Blocks for the profilers a test makes: the first profiler gets block 0; the second gets block 1,
// or block 0 again when `reuse` is set. A given-back block is filled with 0x5A, as memory
// that someone else now owns.
struct ProfilerBlocks {
  static inline uint8_t* blocks[2] = {};
  static inline int taken = 0;
  static inline bool reuse = false;
  static void* Take(size_t bytes) {
    if (bytes != sizeof(TmyProfiler) || taken > 1) return nullptr;
    return blocks[taken++ == 1 && !reuse ? 1 : 0];
  }
  static void Give(void* block) { memset(block, 0x5A, sizeof(TmyProfiler)); }
};

}  // namespace

// A scope that outlives its profiler (tracing switched off and on again inside it) must not
// write into the deleted profiler when it closes, nor count in the new one, even when the new
// one took the deleted one's block.
TEST(Profiler, AScopeOutlivingItsProfilerLeavesTheFreedMemoryAlone) {
  static const TmyProfilerBlocks seam = {&ProfilerBlocks::Take, &ProfilerBlocks::Give};
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "the new profiler in the old block" : "the old block owned by someone else");
    struct Seam {
      explicit Seam(const TmyProfilerBlocks* seam) {
        for (uint8_t*& b : ProfilerBlocks::blocks) b = static_cast<uint8_t*>(malloc(sizeof(TmyProfiler)));
        TmyProfiler::SetBlocks(seam);
      }
      ~Seam() {  // after the last profiler of the test is gone
        TmyProfiler::SetBlocks(nullptr);
        for (uint8_t*& b : ProfilerBlocks::blocks) free(b);
      }
    } blocks(&seam);
    ProfilerBlocks::taken = 0;
    ProfilerBlocks::reuse = reuse;
    DebugCapture capture;  // the reports go to the debugger
    TmyProfiler* first = nullptr;
    TmyProfiler* second = nullptr;
    TmyProfilerEntry* entry = nullptr;
    int line = 0;
    {
      TracingOn on;
      first = Application->GetProfiler();
      ASSERT_EQ(static_cast<void*>(first), ProfilerBlocks::blocks[0]);
      {
        TMY_PROFILE_SCOPE();
        line = __LINE__ - 1;
        entry = first->Claim(line, __FILE__, __func__);
        ASSERT_EQ(entry->nesting, 1u);
        Application->SetTraceFlags(0);
        Application->SetTraceFlags(1);
        second = Application->GetProfiler();
        ASSERT_EQ(static_cast<void*>(second), ProfilerBlocks::blocks[reuse ? 0 : 1]);
        Sleep(2);
      }
      if (!reuse) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
        for (size_t i = 0; i < sizeof *entry; ++i) ASSERT_EQ(bytes[i], 0x5A) << "byte " << i << " of the old entry";
      }
      // The new profiler never saw the scope enter: nothing of it is counted there.
      TmyProfilerEntry* now = second->Claim(line, __FILE__, __func__);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->hits, 0u);
      EXPECT_EQ(now->nesting, 0u);
      EXPECT_EQ(now->ticks, 0u);
    }
    EXPECT_EQ(Application->GetProfiler(), nullptr);
  }
}

namespace {

struct Base0 {
  virtual ~Base0() = default;
  int pad = 0;
};
struct Handler {
  int calls = 0;
  int last = 0;
  void On(int v) {
    ++calls;
    last = v;
  }
};
struct Derived : Base0, Handler {};

}  // namespace

TEST(Event, BindInvokeClear) {
  TmyEvent<int> event;
  event(1);  // unbound: nothing
  Handler h;
  event.Bind<Handler, &Handler::On>(&h);
  event(5);
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.last, 5);
  event.SetReserved(0xBEEF);
  event.Clear();
  event(6);
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(event.GetReserved(), 0xBEEFu);  // Clear keeps the reserved word

  // The adjustment moves the object address to the handler's base inside the object.
  Derived d;
  auto adjust = int32_t(reinterpret_cast<char*>(static_cast<Handler*>(&d)) - reinterpret_cast<char*>(&d));
  event.Bind([](void* o, int v) { static_cast<Handler*>(o)->On(v); }, adjust, &d);
  event(9);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.last, 9);

  event.Bind(nullptr, 0, &h);  // no function: never called
  event(3);
  event.Bind([](void* o, int v) { static_cast<Handler*>(o)->On(v); }, 0, nullptr);
  event(3);
  EXPECT_EQ(h.calls, 1);
  EXPECT_FALSE(event.IsBound());
}
