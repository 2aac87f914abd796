// The simulated receiver as a user runs it: CreateInstance, Open with no serial number, power,
// N DDCs on N channels with 15680-sample blocks and audio at 64000 Hz, for a few seconds of
// real time (the simulated first stages are paced). Reports per second of signal: the process
// CPU time (GetProcessTimes) and its system part, the Wine server's CPU time, context switches
// of the process's threads and page faults (all three read from /proc, so only under Wine on
// Linux; "-" elsewhere; also the voluntary switches, that is the sleeps, of the median and of
// the busiest thread), the C++ allocations of the whole program (operator new is replaced
// here), and the audio rate reached per channel. The first stages alone are the baseline row.
#include "device/vorlik_api.h"
#include "device/vorlik_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

volatile LONG64 allocations = 0;

}  // namespace

void* operator new(size_t size)
{
    InterlockedIncrement64(&allocations);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    InterlockedIncrement64(&allocations);
    return std::malloc(size ? size : 1);
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void* operator new[](size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}

void* operator new(size_t size, std::align_val_t align)
{
    InterlockedIncrement64(&allocations);
    if (void* p = _aligned_malloc(size ? size : 1, size_t(align)))
        return p;
    throw std::bad_alloc();
}

void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    InterlockedIncrement64(&allocations);
    return _aligned_malloc(size ? size : 1, size_t(align));
}

void* operator new[](size_t size, std::align_val_t align)
{
    return operator new(size, align);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    _aligned_free(p);
}

void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    _aligned_free(p);
}

void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    _aligned_free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    _aligned_free(p);
}

void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    _aligned_free(p);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

struct quiet_client : IVORLIKDeviceCallback {
    volatile LONG64 audio = 0;
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32, UINT32 type, const float*, UINT32 count) override
    {
        if (type == 0)
            InterlockedAdd64(&audio, count);
    }
    void ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY*, UINT16) override {}
};

double filetime_seconds(const FILETIME& f)
{
    return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
}

// Linux files are reached through Wine's Z: drive, which maps the root.
std::string read_text(const std::string& unix_path)
{
    std::string path = "Z:" + unix_path;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Field `index` (1-based, as proc(5) counts them) of a /proc stat line.
double stat_field(const std::string& stat, int index)
{
    size_t p = stat.rfind(')');  // the command name may hold spaces
    if (p == std::string::npos)
        return -1;
    int field = 2;
    const char* s = stat.c_str() + p + 1;
    while (*s) {
        while (*s == ' ')
            ++s;
        if (++field == index)
            return std::atof(s);
        while (*s && *s != ' ')
            ++s;
    }
    return -1;
}

double status_field(const std::string& status, const char* key)
{
    size_t p = status.find(key);
    return p == std::string::npos ? 0.0 : std::atof(status.c_str() + p + std::strlen(key));
}

// A process of this Wine prefix by the start of its command name. Files are opened by the Wine
// server, so /proc/self would be the server itself.
std::string find_wine_process(const std::string& comm)
{
    char prefix[1024];
    if (!GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix))
        return {};
    const std::string wanted = std::string("WINEPREFIX=") + prefix;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("Z:\\proc\\*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return {};
    std::string result;
    do {
        if (found.cFileName[0] < '0' || found.cFileName[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + found.cFileName;
        if (read_text(dir + "/comm").rfind(comm, 0) != 0)
            continue;
        const std::string env = read_text(dir + "/environ");
        for (size_t p = 0; p < env.size(); p += std::strlen(env.c_str() + p) + 1) {
            if (std::strcmp(env.c_str() + p, wanted.c_str()) == 0) {
                result = dir;
                break;
            }
        }
    } while (result.empty() && FindNextFileA(search, &found));
    FindClose(search);
    return result;
}

// This program's Linux process: Linux keeps the first 15 characters of its name.
std::string find_self()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    std::string comm(name ? name + 1 : path);
    return find_wine_process(comm.substr(0, 15));
}

struct sample {
    double cpu = 0, system = 0;        // process, from GetProcessTimes
    double server = -1;                // Wine server CPU seconds, -1 unknown
    double switches = -1, faults = -1; // process totals, -1 unknown
    std::map<std::string, double> waits;  // voluntary switches by thread id
};

sample take_sample(const std::string& self, const std::string& server)
{
    sample s;
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    s.system = filetime_seconds(kernel);
    s.cpu = s.system + filetime_seconds(user);
    const double tick = 100.0;  // USER_HZ on every Linux we run on
    if (!server.empty()) {
        const std::string stat = read_text(server + "/stat");
        if (!stat.empty())
            s.server = (stat_field(stat, 14) + stat_field(stat, 15)) / tick;
    }
    if (self.empty())
        return s;
    const std::string stat = read_text(self + "/stat");
    if (!stat.empty())
        s.faults = stat_field(stat, 10) + stat_field(stat, 12);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(("Z:" + self + "/task/*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        s.switches = 0;
        do {
            if (found.cFileName[0] < '0' || found.cFileName[0] > '9')
                continue;
            const std::string status = read_text(self + "/task/" + found.cFileName + "/status");
            const double voluntary = status_field(status, "\nvoluntary_ctxt_switches:");
            s.switches += voluntary + status_field(status, "nonvoluntary_ctxt_switches:");
            // Not the main thread (its id is the process id): it takes these samples, and
            // every file it opens here is a round trip that puts it to sleep.
            if (self.compare(self.rfind('/') + 1, std::string::npos, found.cFileName) != 0)
                s.waits[found.cFileName] = voluntary;
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return s;
}

// Voluntary switches (the thread went to sleep) per second of the busiest worker thread that
// lived through the whole row, and of the median one; "-" unknown.
void print_waits(const sample& s0, const sample& s1, double wall)
{
    std::vector<double> rates;
    for (const auto& [tid, count] : s1.waits) {
        const auto before = s0.waits.find(tid);
        if (before != s0.waits.end())
            rates.push_back((count - before->second) / wall);
    }
    if (rates.empty()) {
        std::printf("%10s%10s", "-", "-");
        return;
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%10.0f%10.0f", rates[rates.size() / 2], rates.back());
}

void print_rate(double before, double after, double wall, const char* format)
{
    if (before < 0 || after < 0)
        std::printf(std::strstr(format, "10") ? "%10s" : "%12s", "-");
    else
        std::printf(format, (after - before) / wall);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    // A client's own audio block size changes the callback rate, so it is a knob here.
    const UINT32 audio_block = argc > 2 ? UINT32(std::atoi(argv[2])) : 4096;
    if (!library_attach(GetModuleHandleW(nullptr)))
        return 1;
    const std::string server = find_wine_process("wineserver");
    const std::string self = find_self();
    std::printf("simulated receiver, DDC blocks 15680, audio 64000 Hz in blocks of %u, %.1f s per row\n",
                unsigned(audio_block), seconds);
    std::printf("per second of signal; this process %s, Wine server %s\n\n", self.empty() ? "not found" : self.c_str(),
                server.empty() ? "not found" : server.c_str());
    std::printf("%9s%10s%10s%12s%10s%12s%12s%10s%10s%12s%12s%12s\n", "channels", "CPU", "system",
                "above base", "server", "total", "switches", "waits/th", "max/th", "faults", "allocs",
                "audio Hz");
    double baseline = 0;
    for (UINT32 n : {0u, 1u, 8u, 32u}) {
        void* result = nullptr;
        if (!create_instance(VORLIK_ID_DEVICE, &result))
            return 1;
        auto* device = static_cast<IVORLIKDevice*>(result);
        quiet_client client;
        device->SetCallback(&client);
        if (!device->Open(nullptr) || !device->SetPower(TRUE) || !device->SetAudioSampleRate(1))
            return 1;
        for (UINT32 i = 0; i < n; ++i) {
            UINT32 index = 0;
            if (!device->CreateDDC(&index) || !device->SetChannel(index, 32 + i % 68) ||
                !device->StartDDC(index, 15680) || !device->StartAudio(index, audio_block))
                return 1;
        }
        Sleep(500);  // settle
        const LONG64 audio0 = client.audio;
        const sample s0 = take_sample(self, server);
        LARGE_INTEGER f, t0, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        const LONG64 allocations0 = allocations;  // the samples above and below allocate
        Sleep(DWORD(seconds * 1000));
        const LONG64 allocations1 = allocations;
        QueryPerformanceCounter(&t1);
        const sample s1 = take_sample(self, server);
        const double wall = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
        const double audio_rate = n ? double(client.audio - audio0) / wall / n : 0.0;
        device->Close();
        device->Release();
        const double cpu = (s1.cpu - s0.cpu) / wall;
        if (n == 0)
            baseline = cpu;
        std::printf("%9u%10.3f%10.3f%12.3f", n, cpu, (s1.system - s0.system) / wall, cpu - baseline);
        print_rate(s0.server, s1.server, wall, "%10.3f");
        if (s0.server >= 0)
            std::printf("%12.3f", cpu + (s1.server - s0.server) / wall);
        else
            std::printf("%12s", "-");
        print_rate(s0.switches, s1.switches, wall, "%12.0f");
        print_waits(s0, s1, wall);
        print_rate(s0.faults, s1.faults, wall, "%12.0f");
        std::printf("%12.0f%12.0f\n", double(allocations1 - allocations0) / wall, audio_rate);
    }
    library_detach();
    return 0;
}
