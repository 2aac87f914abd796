// olkdsp.dll as the application loads it: by file name, CreateInstance by name, the FFT and FIR
// calls the application makes, and the unreleased-object report written at unload.
#include <windows.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olkdsp.h"

namespace {

constexpr double kPi = 3.141592653589793;

std::string DllPath() {
  const char* path = getenv("OLKDSP_DLL");
  return path ? path : "olkdsp.dll";
}

// Each test loads the library afresh, so that every test sees its own attach and detach.
class OlkDspDll : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(DllPath().c_str());
    ASSERT_NE(nullptr, module_) << DllPath() << " error " << GetLastError();
    create_ = reinterpret_cast<OlkDspCreateInstanceFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "CreateInstance")));
    ASSERT_NE(nullptr, create_);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  template <class T>
  T* Create(uint32_t id) {
    void* object = nullptr;
    EXPECT_EQ(0u, create_(id, &object));
    return static_cast<T*>(object);
  }

  HMODULE module_ = nullptr;
  OlkDspCreateInstanceFn create_ = nullptr;
};

TEST_F(OlkDspDll, ExportAndFactoryRules) {
  EXPECT_EQ(reinterpret_cast<void*>(create_),
            reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))));
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(87u, create_(2, nullptr));
  EXPECT_EQ(87u, create_(3, &object));
  EXPECT_EQ(nullptr, object);
  for (uint32_t id : {0x10004u, 0x2000Au, 0x40004u}) {
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(87u, create_(id, &object)) << std::hex << id;
    EXPECT_EQ(nullptr, object);
  }
  IOlkDspFft* fft = Create<IOlkDspFft>(2);
  ASSERT_NE(nullptr, fft);
  EXPECT_EQ(2u, fft->GetClassId());
  EXPECT_EQ(2u, fft->AddRef());
  EXPECT_EQ(1u, fft->Release());
  EXPECT_EQ(0u, fft->Release());
}

TEST_F(OlkDspDll, TheApplicationsSpectra) {
  IOlkDspFft* adc = Create<IOlkDspFft>(2);
  IOlkDspFft* audio = Create<IOlkDspFft>(2);
  ASSERT_TRUE(adc && audio);
  adc->SetWindowType(4);
  adc->SetDbFloor(-160);
  audio->SetWindowType(4);
  audio->SetDbFloor(-150);
  SetLastError(0);
  EXPECT_FALSE(adc->SetSize(100));
  EXPECT_EQ(87u, GetLastError());
  for (uint32_t n : {65536u, 131072u}) {
    ASSERT_TRUE(adc->SetSize(n));
    ASSERT_EQ(n, adc->GetSize());
    std::vector<int16_t> snapshot(n);
    for (uint32_t i = 0; i < n; ++i)
      snapshot[i] = int16_t(lrint(16384 * sin(2 * kPi * 1000.0 * i / n)));
    std::vector<float> db(n / 2);
    ASSERT_TRUE(adc->TransformRealShortToDb(db.data(), snapshot.data()));
    EXPECT_NEAR(-6.02, db[1000], 0.02);
    EXPECT_LT(db[3000], -120.0f);  // quantisation noise only, far from the tone
  }
  ASSERT_TRUE(audio->SetSize(2048));
  std::vector<float> tone(2048), db(1024);
  for (int i = 0; i < 2048; ++i) tone[i] = float(0.1 * cos(2 * kPi * 100.0 * i / 2048));
  ASSERT_TRUE(audio->TransformRealFloatToDb(db.data(), tone.data()));
  EXPECT_NEAR(-20.0, db[100], 0.02);
  EXPECT_GE(db[600], -150.0f);
  EXPECT_EQ(0u, adc->Release());
  EXPECT_EQ(0u, audio->Release());
}

TEST_F(OlkDspDll, TheApplicationsStreamResampler) {
  // 48000 Hz to 44100 Hz: the sender's ratio 147 / 160 and 48 x 160 taps.
  IOlkDspFir* fir = Create<IOlkDspFir>(0x10000);
  ASSERT_NE(nullptr, fir);
  ASSERT_TRUE(fir->SetWindowType(10));
  ASSERT_TRUE(fir->SetFilterType(1));
  ASSERT_TRUE(fir->SetSampleRate(48000.0));
  ASSERT_TRUE(fir->SetRatio(147, 160));
  ASSERT_TRUE(fir->SetTaps(48000 * 147 * 48 / 44100));
  fir->SetEdge1(44100 * 0.4166666666666667);
  std::vector<float> in(4800), out(4800);
  for (int i = 0; i < 4800; ++i) in[i] = float(0.5 * sin(2 * kPi * 1000.0 * i / 48000));
  int32_t total = 0;
  for (int block = 0; block < 10; ++block)
    total += fir->ProcessFloat(out.data() + total, in.data() + 480 * block, 480);
  EXPECT_EQ(4410, total);
  float peak = 0;
  for (int i = 2000; i < total; ++i) peak = std::max(peak, fabsf(out[i]));
  EXPECT_NEAR(0.5, peak, 0.01);
  EXPECT_EQ(0u, fir->Release());
}

std::vector<std::string>* g_debug_lines = nullptr;

LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 && g_debug_lines) {
    const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    if (strncmp(text, "OLKDSP", 6) == 0 || strncmp(text, "Object", 6) == 0 ||
        strncmp(text, "     0x", 7) == 0)
      g_debug_lines->push_back(text);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

std::vector<std::string> LinesAtUnload(HMODULE& module) {
  std::vector<std::string> lines;
  g_debug_lines = &lines;
  void* handler = AddVectoredExceptionHandler(1, CatchDebugOutput);
  FreeLibrary(module);
  module = nullptr;
  RemoveVectoredExceptionHandler(handler);
  g_debug_lines = nullptr;
  return lines;
}

TEST_F(OlkDspDll, UnloadReportsOnlyUnreleasedObjects) {
  IOlkDspFir* fir = Create<IOlkDspFir>(0x10000);
  fir->Release();
  EXPECT_TRUE(LinesAtUnload(module_).empty());

  SetUp();
  Create<IOlkDspFft>(2);  // leaked on purpose
  Create<IOlkDspFft>(2);  // leaked on purpose
  Create<IOlkDspFir>(0x10000)->Release();
  Create<IOlkDspFirShort>(0x10003);  // leaked on purpose
  const std::vector<std::string> expected = {
      "OLKDSP: 3 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00000002       2\r\n", "     0x00010003       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, LinesAtUnload(module_));
}

// The decoders, detector, estimator and meter through the export; the meter times real calls and
// is never listed at unload, unlike a leaked decoder.
TEST_F(OlkDspDll, DecodersDetectorEstimatorAndMeter) {
  const uint32_t ids[] = {0x40000, 0x40001, 0x40002, 0x40003, 0xF0000};
  for (uint32_t id : ids) {
    IOlkDspBase* object = Create<IOlkDspBase>(id);
    ASSERT_NE(nullptr, object) << std::hex << id;
    EXPECT_EQ(id, object->GetClassId());
    EXPECT_EQ(0u, object->Release());
  }
  IOlkDspCtcssDecoder* ctcss = Create<IOlkDspCtcssDecoder>(0x40000);
  ASSERT_NE(nullptr, ctcss);
  std::vector<int16_t> tone(16000 * 3);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = int16_t(lrint(8000 * sin(2 * kPi * 151.4 * double(i) / 16000)));
  ctcss->ProcessShort(tone.data(), uint32_t(tone.size()));
  EXPECT_EQ(1514, ctcss->GetTone());

  IOlkDspThroughputMeter* meter = Create<IOlkDspThroughputMeter>(0xF0000);
  ASSERT_NE(nullptr, meter);
  // 1000 units in 20 ms or more: no more than 50000 a second, and no less than over the time
  // this thread took for the two updates, however late it ran.
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  meter->Update(1);
  Sleep(20);
  meter->Update(1000);
  QueryPerformanceCounter(&after);
  const double seconds = double(after.QuadPart - before.QuadPart) / double(frequency.QuadPart);
  EXPECT_GE(meter->GetRate(), 1000.0 / seconds - 1.0);  // the rate is truncated
  EXPECT_LT(meter->GetRate(), 60000.0);

  // The decoder's embedded band filter and spectrum are counted under their own classes.
  const std::vector<std::string> expected = {
      "OLKDSP: 3 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00000001       1\r\n", "     0x00010000       1\r\n",
      "     0x00040000       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, LinesAtUnload(module_));  // both leaked on purpose
}

// A demodulator as another host would use it: two worker threads inside the DLL, the output on
// the feeding thread, then released from inside its own output callback.
TEST_F(OlkDspDll, DemodulatorOnWorkerThreads) {
  struct Counter : IOlkDspDemodulatorCallback {
    int outputs = 0;
    float last = 0;
    bool release = false;
    void OnData(IOlkDspDemodulator* d, uint32_t stage, const OlkDspTapRecord* tap) override {
      if (stage != 1) return;
      ++outputs;
      last = static_cast<const float*>(tap->data)[tap->count - 1];
      if (release) d->Release();
    }
    void OnChange(IOlkDspDemodulator*, uint32_t) override {}
  } counter;
  IOlkDspDemodulator* fm = Create<IOlkDspDemodulator>(OLKDSP_CLASS_DEMOD_DIRECT);
  ASSERT_NE(nullptr, fm);
  fm->SetCallback(&counter);
  EXPECT_EQ(1u, fm->SetFlags(fm->GetFlags() | OLKDSP_DEMOD_THREADS));
  std::vector<float> x(2 * 1024 * 8);
  for (size_t i = 0; i < x.size() / 2; ++i) {  // a tone 1200 Hz above centre
    x[2 * i] = float(0.5 * cos(2 * 3.141592653589793 * 1200 * double(i) / 48000));
    x[2 * i + 1] = float(0.5 * sin(2 * 3.141592653589793 * 1200 * double(i) / 48000));
  }
  fm->FeedComplexFloat(x.data(), 1024 * 8);
  EXPECT_EQ(6, counter.outputs);  // two blocks still in the pipeline
  EXPECT_NEAR(0.025, counter.last, 1e-4);
  counter.release = true;
  fm->FeedComplexFloat(x.data(), 1024);
  EXPECT_TRUE(LinesAtUnload(module_).empty());
}

// The second carrier-tracking id is counted under the first, with every object built inside.
TEST_F(OlkDspDll, UnloadReportCountsDemodulatorParts) {
  Create<IOlkDspDemodulator>(OLKDSP_CLASS_DEMOD_CARRIER_TRACK2);  // leaked on purpose
  const std::vector<std::string> expected = {
      "OLKDSP: 9 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00010000       3\r\n",  // discriminator, noise and Hilbert filters
      "     0x00010001       4\r\n",  // pre-filter, resampler, channel and notch filters
      "     0x00020001       1\r\n",  "     0x00030000       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, LinesAtUnload(module_));
}

// The digital-radio bridge through the export, its decoder library (the TEST DOUBLE beside
// this program) found through the registry value "Path": helper started, folder accepted,
// the double's tone delivered at 32000 Hz, nothing left after the release; without the
// library the class is refused with 126 and nothing starts.
struct ToneCollector : IOlkDspDemodulatorCallback {
  std::vector<float> audio;
  void OnData(IOlkDspDemodulator*, uint32_t stage, const OlkDspTapRecord* tap) override {
    const float* f = static_cast<const float*>(tap->data);
    if (stage == 1) audio.insert(audio.end(), f, f + tap->count);
  }
  void OnChange(IOlkDspDemodulator*, uint32_t) override {}
};

TEST_F(OlkDspDll, DigitalRadioBridge) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder.resize(folder.find_last_of(L"\\/") + 1);
  HKEY key;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrevan\\Quiravel", 0, nullptr,
                               0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(0, RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                              DWORD(2 * (folder.size() + 1))));
  RegCloseKey(key);
  SetEnvironmentVariableA("ZENTHAR_DOUBLE", "tone");

  IOlkDspDemodulator* bridge = Create<IOlkDspDemodulator>(0x20009);
  ASSERT_NE(nullptr, bridge);
  EXPECT_EQ(0x20009u, bridge->GetClassId());
  const wchar_t data[] = L"C:\\drm data";
  EXPECT_TRUE(bridge->SetParameter(6, data, sizeof data));
  ToneCollector c;
  bridge->SetCallback(&c);
  std::vector<float> x(2 * 48000);
  for (size_t i = 0; i < 48000; ++i) x[2 * i] = float(0.2 * cos(0.3 * double(i)));
  bridge->FeedComplexFloat(x.data(), 48000);
  ASSERT_GT(c.audio.size(), 20000u);
  float peak = 0;
  for (size_t i = 2000; i < c.audio.size(); ++i) peak = std::max(peak, fabsf(c.audio[i]));
  EXPECT_NEAR(8000 / 32768.0, peak, 0.01);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring program = std::wstring(temp) + L"olkdsp\\olkdsp_tests-DRM.exe";
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(program.c_str()));
  EXPECT_EQ(0u, bridge->Release());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(program.c_str()));

  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Ostrevan\\Quiravel");
  SetEnvironmentVariableA("ZENTHAR_DOUBLE", nullptr);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(126u, create_(0x20009, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(program.c_str()));
}

}  // namespace
