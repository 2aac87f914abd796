// Redraw cost per frame of the two scopes the main window keeps moving: the spectrum scope with
// a 131072-point trace and the channel-activity scope with 99 bars. A frame is what the window
// does for each new block: hand the data to the scope, then paint it (the graph rebuild and the
// blit to the window), synchronously.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timing.h"
#include "framework/myComponents.h"
#include "scopes/libscopes.h"
#include "scopes/myScopeZoomed.h"

namespace {

void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

struct Row {
  const char* name;
  double ms;     // wall clock, best round
  double cpuMs;  // this thread's processor time (user + kernel), mean over a run
};

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e4; };
  return ms(kernel) + ms(user);
}

}  // namespace

int main(int argc, char** argv) {
  const double msPerRow = argc > 1 ? std::atof(argv[1]) : 2000;
  auto* window = new TmyComponent("scopes bench", WS_POPUP | WS_VISIBLE, 0, 20, 20, 1000, 640, nullptr);
  window->SetFrameKind(0);
  auto* spectrum = new TmyScopeZoomed(window, 0, 0, 1000, 400, 1);
  auto* activity = new ActivityScope(window, 0, 400, 1000, 240, 2);
  spectrum->SetRange(0, 100000000, 0, 0);
  activity->SetRange(0, 98, 0, 0);
  activity->SetYRange(-140, 0);
  activity->SetTraceWidth(0, 5);
  Pump();
  UpdateWindow(window->GetHwnd());

  std::vector<float> bins(131072), levels(99);
  uint32_t seed = 1;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return float(seed >> 8) / float(1u << 24);
  };
  int frame = 0;
  auto nextSpectrum = [&] {
    for (float& b : bins) b = -120.f + 20.f * noise();
    bins[(frame * 97) % bins.size()] = -20.f;
  };
  auto nextLevels = [&] {
    for (float& l : levels) l = -130.f + 60.f * noise();
  };
  auto paint = [&](TmyControl* c) {
    c->Invalidate();
    UpdateWindow(window->GetHwnd());
  };

  std::vector<Row> rows;
  auto measure = [&](const char* name, auto body) {
    double ns = bench::best_ns_per_sample(1, msPerRow, [&] {
      body();
      ++frame;
    });
    const int runs = 300;
    double cpu = ThreadCpuMs();
    for (int i = 0; i < runs; ++i, ++frame) body();
    rows.push_back({name, ns / 1e6, (ThreadCpuMs() - cpu) / runs});
  };
  // Fresh data each frame, so every frame rebuilds the graph; the data are made outside.
  nextSpectrum();
  nextLevels();
  measure("spectrum 131072 points, full view", [&] {
    spectrum->PaintGraph(0, bins.data(), uint32_t(bins.size()));
    paint(spectrum);
  });
  spectrum->SetZoomX(8);
  spectrum->CentreOn(60000000);
  measure("spectrum 131072 points, zoom 8", [&] {
    spectrum->PaintGraph(0, bins.data(), uint32_t(bins.size()));
    paint(spectrum);
  });
  spectrum->SetZoomX(1);
  measure("activity 99 bars", [&] {
    activity->SetActivity(0, levels.data(), 99);
    paint(activity);
  });
  measure("spectrum and activity, one paint", [&] {
    spectrum->PaintGraph(0, bins.data(), uint32_t(bins.size()));
    activity->SetActivity(0, levels.data(), 99);
    spectrum->Invalidate();
    activity->Invalidate();
    UpdateWindow(window->GetHwnd());
  });
  measure("paint only, spectrum graph unchanged", [&] { paint(spectrum); });
  measure("activity rebuild only", [&] { activity->RedrawGraph(); activity->GetPicture(); });
  measure("spectrum rebuild only", [&] { spectrum->RedrawGraph(); spectrum->GetPicture(); });
  activity->SetTraceWidth(0, 1);
  measure("activity rebuild only width 1", [&] { activity->RedrawGraph(); activity->GetPicture(); });
  measure("activity paint only", [&] { paint(activity); });
  measure("data only, spectrum columns", [&] { spectrum->PaintGraph(0, bins.data(), uint32_t(bins.size())); });

  std::printf("| frame | wall ms per frame | at 30 frames/s | processor ms per frame | at 30 frames/s |\n"
              "|---|---|---|---|---|\n");
  for (const Row& r : rows)
    std::printf("| %s | %.3f | %.1f %% | %.3f | %.1f %% |\n", r.name, r.ms, r.ms * 30 / 10, r.cpuMs, r.cpuMs * 30 / 10);
  delete window;
  return 0;
}
