// Putting a scope's cursor on the strongest spectrum value near a frequency.
#pragma once

#include <cstdint>

class LibScope;
class TmyScope;

// The number of bins around a frequency that are searched: round(ceil(bins / plot width) x 1.4).
uint32_t TmyScopePeakWindow(TmyScope* scope, uint32_t bins);
uint32_t LibScopePeakWindow(LibScope* scope, uint32_t bins);
// The cursor goes to the frequency with the highest of at most `window` values around the bin
// of the frequency (at least -150); nothing happens when the frequency lies outside the range.
void TmyScopePeakAt(TmyScope* scope, uint64_t frequency, const float* values, uint32_t count, uint32_t window);
void LibScopePeakAt(LibScope* scope, uint64_t frequency, const float* values, uint32_t count, uint32_t window);
