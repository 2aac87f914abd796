// The DLL as a client binds it: LoadLibrary, GetProcAddress "CreateInstance", class ids.
#include <cstdlib>

#include <vector>

#include "core/sample_format.h"
#include "test_support.h"

using namespace olkwave_test;

TEST(OlkwaveDll, CreateInstanceHandsOutCountedObjects) {
  const char* env = getenv("OLKWAVE_DLL");
  std::string path = env ? env : "olkwave.dll";
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  HMODULE dll = LoadLibraryA(path.c_str());
  ASSERT_NE(dll, nullptr) << path;
  auto create = reinterpret_cast<OlkWaveCreateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateInstance")));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))), reinterpret_cast<void*>(create));

  void* object = reinterpret_cast<void*>(0x1234);
  EXPECT_FALSE(create(0x7604, &object));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
  EXPECT_FALSE(create(0x7601, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  for (DWORD id : {0x7601u, 0x7602u, 0x7603u}) {
    object = nullptr;
    SetLastError(5);
    ASSERT_TRUE(create(id, &object)) << id;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    auto* base = static_cast<IOlkWaveBase*>(object);
    EXPECT_EQ(base->AddRef(), 2u);
    EXPECT_EQ(base->Release(), 1u);
    EXPECT_EQ(base->Release(), 0u);
  }

  // Reference counts hold under concurrent AddRef/Release from several threads.
  ASSERT_TRUE(create(0x7602, &object));
  auto* reader = static_cast<IOlkWaveFileReader*>(object);
  HANDLE threads[4];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
      auto* r = static_cast<IOlkWaveFileReader*>(p);
      for (int i = 0; i < 100000; ++i) { r->AddRef(); r->Release(); }
      return 0;
    }, reader, 0, nullptr);
  }
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(reader->AddRef(), 2u);
  reader->Release();
  EXPECT_EQ(reader->Release(), 0u);
  FreeLibrary(dll);
}

// Out of memory at any allocation of the objects' entries is an error code, never an exception
// that leaves the entry: a reader indexing an OKF recording and a writer recording one are run
// with the n-th allocation failing, for every n until a run needs no more.
TEST(OlkwaveEntries, OutOfMemoryIsAnErrorCodeAtEveryEntry) {
  const std::wstring path = ScratchDir() + L"\\oom.okf";
  const TOlkWaveFormat format = olkwave::MakeFormat(false, 2, 16, 8000);
  const TOlkWaveSampleFormat client = {0, 16};
  std::vector<int16_t> audio(2 * 8000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = int16_t(i * 13);
  const uint64_t hz = 146500000;

  // Each step: the entry's result, and its error when it failed.
  auto outOfMemory = [](DWORD e) { return e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_OUTOFMEMORY; };
  auto write = [&, outOfMemory]() {
    void* object = nullptr;
    if (!olkwave::CreateObject(OLKWAVE_CLSID_WRITER, &object)) return;
    IOlkWaveFileWriter* w = static_cast<IOlkWaveFileWriter*>(object);
    if (w->SetFormat(0, 0, 0x7F, &format, &client) && w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE)) {
      for (int k = 0; k < 4; ++k) {
        w->SetInfo(InfoFrequency, &hz, 8);
        if (!w->Write(&audio[size_t(k) * 4000], 2000, 0)) {
          EXPECT_TRUE(outOfMemory(GetLastError())) << GetLastError();
        }
      }
    }
    w->Close();
    w->Release();
  };
  auto read = [&]() -> DWORD {
    void* object = nullptr;
    if (!olkwave::CreateObject(OLKWAVE_CLSID_READER, &object)) return GetLastError();
    IOlkWaveFileReader* r = static_cast<IOlkWaveFileReader*>(object);
    DWORD error = 0;
    if (!r->Open(path.c_str(), 1)) error = GetLastError();
    int16_t buffer[2 * 500];
    DWORD done = 0, status = 0;
    if (!error && r->StartSegment(0, &client)) r->Read(buffer, 500, &done, &status);
    r->Release();
    return error;
  };

  write();  // the recording the reader indexes, made without failures
  ASSERT_EQ(read(), 0u);
  int runs = 0;
  for (long n = 1; n < 2000; ++n) {
    FailAllocation(n);
    DWORD error = 0;
    try {
      error = read();
    } catch (...) {
      FailAllocation(0);
      ADD_FAILURE() << "an exception left the reader at allocation " << n;
      break;
    }
    const bool failed = AllocationFailed();
    FailAllocation(0);
    if (!failed) break;
    ++runs;
    if (error) {
      EXPECT_TRUE(outOfMemory(error)) << "allocation " << n << ": error " << error;
    }
  }
  EXPECT_GT(runs, 3);
  runs = 0;
  for (long n = 1; n < 2000; ++n) {
    FailAllocation(n);
    try {
      write();
    } catch (...) {
      FailAllocation(0);
      ADD_FAILURE() << "an exception left the writer at allocation " << n;
      break;
    }
    const bool failed = AllocationFailed();
    FailAllocation(0);
    if (!failed) break;
    ++runs;
  }
  EXPECT_GT(runs, 20);
  // Whatever failed before, a recording made afterwards reads back.
  write();
  EXPECT_EQ(read(), 0u);
}
