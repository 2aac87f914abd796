// System information: processor, memory, Windows version, drives and folders, modules, threads
// and code addresses, error texts, and a few numeric and sample routines.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "foundation/myStringList.h"

HMODULE Kernel32Handle();
TmyString CpuVendorString();
TmyString CpuBrandString();
TmyString CpuName(TmyString vendor, int family, int revision);
uint64_t MeasureCpuClock(uint64_t divisor, uint32_t milliseconds);
uint64_t AvailablePhysicalMemory();
uint64_t TotalPhysicalMemory();
uint64_t UsedPageFile();
uint64_t TotalVirtualMemory();
int WindowsVersionCode(const OSVERSIONINFOEXA* info);
TmyString WindowsVersionName(const OSVERSIONINFOEXA* info);
BOOL IsWow64();
BOOL EnableWow64FsRedirection(BOOL enable);
uint32_t NativePageSize();
int FullScreenWidth();
int FullScreenHeight();
int MonitorWorkLeft(POINT point);
int MonitorWorkTop(POINT point);
int MonitorWorkRight(POINT point);
int MonitorWorkBottom(POINT point);

TmyString DriveLetters();
uint64_t DriveTotalBytes(char letter);
uint64_t DriveFreeBytes(char letter);
UINT DriveType(char letter, TmyString* name);
TmyString WindowsDirectory();
TmyString SystemDirectory();
TmyString ShellFolderPath(int csidl);
TmyString EnvironmentValue(const char* name);
TmyString ModuleFileName(HMODULE module);

BOOL ListProcessThreads(TmyDwordList* threads);
BOOL ListModules(TmyStringList* list);
// Size of the region holding the address (0 when it belongs to no allocation).
SIZE_T ModuleOfAddress(const void* address, uintptr_t* base, uintptr_t* offset, TmyString* name);
TmyString DescribeAddress(const void* address, bool fullPath);
TmyString NearestExportName(const IMAGE_NT_HEADERS* headers, const uint8_t* imageBase,
                            uintptr_t* offset, bool loaded);
// The address list is a TmyList of pointer-sized addresses.
BOOL ListModuleExports(HMODULE base, TmyStringList* names, TmyList* addresses);
IMAGE_NT_HEADERS* MapImageFile(TmyString path, HANDLE* file, HANDLE* mapping, void** view);
void UnmapImageFile(HANDLE file, HANDLE mapping, void* view);
// Lists frame and return addresses of a frame-pointer chain, innermost first.
void WalkFramePointers(void* frame, TmyList* frames, TmyList* returns);
// The same walk into a caller's array: up to `capacity` return addresses, innermost first; the
// count. It allocates nothing, so it may run while a thread that could hold the heap or the
// loader lock is suspended.
uint32_t CaptureReturnAddresses(void* frame, void** returns, uint32_t capacity);
TmyString ExceptionName(uint32_t code);
TmyString ErrorText(DWORD code);
HANDLE StartThread(LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags);

int64_t RoundToSignificantDigits(int64_t value, int digits);
// n / d approximating b / a (n x a ~ d x b); returns the relative error.
double FindRatio(double a, double b, int* n, int* d, int limit, double tolerance);
void Int32HighToInt16(int16_t* destination, const int32_t* source, uint32_t count);
void CopyBlocks32(void* destination, const void* source, uint32_t bytes);
void ScaleFloatToInt32(int32_t* destination, const float* source, uint32_t count, float factor);
void ScaleFloatToInt16(int16_t* destination, const float* source, uint32_t count, float factor);
void ScaleInt32ToFloat(float* destination, const int32_t* source, uint32_t count, float factor);
void ScaleInt16ToFloat(float* destination, const int16_t* source, uint32_t count, float factor);
