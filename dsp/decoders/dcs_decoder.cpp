/*
 * Turns the 112 octal codes into 23-bit words at compile time and publishes them in kDcsCodeWords.
 * SetSampleRate sets up the decimating low-pass, the bit step and the hold time. Feed fills a
 * block through FeedBlock, and ProcessBlock filters each full block and clocks sign bits into
 * shift_register_, calling SearchRegister after every bit. At the end of each block its matches
 * are merged into the active list and stale codes are dropped; any addition or removal goes to the
 * callback.
 */
#include "decoders/dcs_decoder.h"

#include <math.h>

#include "util/aligned_buffer.h"

namespace olkdsp {

// The entries are octal literals (leading 0), so 0023 is code 023. Their order fixes the index
// shared with kDcsCodeWords and the static checks.
const int32_t kDcsCodeTable[kDcsCodeCount] = {
    0006, 0007, 0015, 0017, 0021, 0023, 0025, 0026, 0031, 0032, 0036, 0043, 0047, 0050,
    0051, 0053, 0054, 0065, 0071, 0072, 0073, 0074, 0114, 0115, 0116, 0122, 0125, 0131,
    0132, 0134, 0141, 0143, 0145, 0152, 0155, 0156, 0162, 0165, 0172, 0174, 0205, 0212,
    0214, 0223, 0225, 0226, 0243, 0244, 0245, 0246, 0251, 0252, 0255, 0261, 0263, 0265,
    0266, 0271, 0274, 0306, 0311, 0315, 0325, 0331, 0332, 0343, 0346, 0351, 0356, 0364,
    0365, 0371, 0411, 0412, 0413, 0423, 0431, 0432, 0445, 0446, 0452, 0454, 0455, 0462,
    0464, 0465, 0466, 0503, 0506, 0516, 0523, 0526, 0532, 0546, 0565, 0606, 0612, 0624,
    0627, 0631, 0632, 0654, 0662, 0664, 0703, 0712, 0723, 0731, 0732, 0734, 0743, 0754};

namespace {

// Parity bit 12+k is the parity of (code AND mask k); the inverted bits make every word a
// multiple of the Golay generator 0xC75 with information bit 11 set.
constexpr uint32_t kParityMasks[11] = {0x9F,  0x13E, 0xE3,  0x1C6, 0x113, 0xB9,
                                       0x1ED, 0x1DA, 0x1B4, 0x168, 0x4F};
constexpr uint32_t kParityInversion = 0x63A000;

constexpr uint32_t Parity(uint32_t v) {
  uint32_t p = 0;
  while (v) {
    p ^= v & 1;
    v >>= 1;
  }
  return p;
}

// Bits 0-8 carry the code, bit 11 is set, bits 12-22 take the eleven parities, and the inversion
// is applied last.
constexpr uint32_t CodeWord(uint32_t code) {
  uint32_t word = code | 0x800;
  for (uint32_t k = 0; k < 11; ++k) word |= Parity(code & kParityMasks[k]) << (12 + k);
  return word ^ kParityInversion;
}

struct CodeWords {
  uint32_t words[kDcsCodeCount];
};

constexpr CodeWords BuildCodeWords() {
  CodeWords w{};
  for (uint32_t i = 0; i < kDcsCodeCount; ++i) w.words[i] = CodeWord(uint32_t(kDcsCodeTable[i]));
  return w;
}

// The two static_asserts pin entries 5 and 111, so any change to the masks or the inversion that
// alters a word stops the build.
constexpr CodeWords kWords = BuildCodeWords();
static_assert(kWords.words[5] == 0x763813, "code 023");
static_assert(kWords.words[111] == 0x20F9EC, "code 754");

constexpr double kDecimationPerHz = 0.0007446016381236039;  // 1 / 1343
constexpr double kBitRate = 134.4;
constexpr uint32_t kSignBit0 = 0x400000;

}  // namespace

const uint32_t kDcsCodeWords[kDcsCodeCount] = {
#define W(i) kWords.words[i]
    W(0),  W(1),  W(2),  W(3),  W(4),  W(5),  W(6),  W(7),  W(8),  W(9),  W(10), W(11),
    W(12), W(13), W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21), W(22), W(23),
    W(24), W(25), W(26), W(27), W(28), W(29), W(30), W(31), W(32), W(33), W(34), W(35),
    W(36), W(37), W(38), W(39), W(40), W(41), W(42), W(43), W(44), W(45), W(46), W(47),
    W(48), W(49), W(50), W(51), W(52), W(53), W(54), W(55), W(56), W(57), W(58), W(59),
    W(60), W(61), W(62), W(63), W(64), W(65), W(66), W(67), W(68), W(69), W(70), W(71),
    W(72), W(73), W(74), W(75), W(76), W(77), W(78), W(79), W(80), W(81), W(82), W(83),
    W(84), W(85), W(86), W(87), W(88), W(89), W(90), W(91), W(92), W(93), W(94), W(95),
    W(96), W(97), W(98), W(99), W(100), W(101), W(102), W(103), W(104), W(105), W(106),
    W(107), W(108), W(109), W(110), W(111)
#undef W
};

TOlkDspDcsDecoder::TOlkDspDcsDecoder() : TOlkDspCountedObject(OLKDSP_CLASS_DCS_DECODER) {
  block_ = static_cast<float*>(AlignedAlloc(sizeof(float) * block_size_));
  code_filter_.SetFilterType(kFirLowPass);
  code_filter_.SetTaps(1256);
  SetSampleRate(48000.0);
  last_error_ = block_ ? 0 : kErrorOutOfMemory;
}

TOlkDspDcsDecoder::~TOlkDspDcsDecoder() { AlignedFree(block_); }

OlkBool TOlkDspDcsDecoder::SetSampleRate(double rate) {
  // NaN fails the first test; infinite and huge rates would ask the filter for a decimation
  // beyond what it can build.
  if (!(rate > 0) || !(trunc(rate * kDecimationPerHz) <= kMaxResampleFactor)) return Fail(kErrorInvalidParameter);
  last_error_ = 0;
  if (rate == sample_rate_) return 1;
  sample_rate_ = rate;
  // Decimation keeps the filtered rate at 1343 Hz or more: at 48000 Hz, d = trunc(35.7) = 35.
  // Rates under 1343 Hz give d = 0, which is raised to 1.
  uint32_t d = uint32_t(rate * kDecimationPerHz);
  if (d < 1) d = 1;
  code_filter_.SetSampleRate(rate);
  code_filter_.SetRatio(1, d);
  code_filter_.SetEdge1(300.0);
  const double r = code_filter_.GetOutputRate();
  block_fill_ = 0;
  previous_bit_ = 0;
  // bit_step_ is the fraction of a bit per filtered sample, so bit_phase_ gains 1 per 134.4 bit/s
  // bit. hold_ is 0.2 s counted in filtered samples. The active list survives a rate change.
  bit_step_ = float(kBitRate / r);
  hold_ = uint32_t(ceil(r * 0.2));
  return 1;
}

OlkBool TOlkDspDcsDecoder::SetBlockSize(uint32_t samples) {
  return ResizeBlock(samples, &block_, &block_size_, &block_fill_);
}

void TOlkDspDcsDecoder::Feed(InputFormat format, const void* in, uint32_t n) {
  if (!Usable() || !in) return;  // without a block the samples are refused
  FeedBlock(block_, block_size_, &block_fill_, format, in, n,
            [this](float* block) { ProcessBlock(block); });
}

// Compares the 23 rotations of the register with every word in both polarities and records
// each match in the block list (at most its room; further codes are ignored).
void TOlkDspDcsDecoder::SearchRegister(Seen* found, uint32_t* found_count) {
  // Works on a copy, so shift_register_ is unchanged. Each turn moves bit 0 up to bit 22, so all
  // 23 cyclic shifts are tried.
  uint32_t reg = shift_register_;
  for (int rotation = 0; rotation < 23; ++rotation) {
    int32_t match = 0;
    // Stops at the first word that matches; a negative code marks the inverted polarity.
    for (uint32_t i = 0; i < kDcsCodeCount && match == 0; ++i) {
      if (reg == kDcsCodeWords[i])
        match = kDcsCodeTable[i];
      else if (reg == (kDcsCodeWords[i] ^ kDcsWordMask))
        match = -kDcsCodeTable[i];
    }
    if (match != 0) {
      // A code already in the block list only has its time refreshed, so each code appears once.
      uint32_t j = 0;
      while (j < *found_count && found[j].code != match) ++j;
      if (j < *found_count)
        found[j].time = sample_counter_;
      else if (*found_count < kBlockListSize)
        found[(*found_count)++] = {match, sample_counter_};
    }
    reg = (reg >> 1) | ((reg & 1) << 22);
  }
}

void TOlkDspDcsDecoder::ProcessBlock(float* block) {
  const int32_t m = code_filter_.ProcessFloat(block, block, int32_t(block_size_));
  Seen found[kBlockListSize];
  uint32_t found_count = 0;
  for (int32_t i = 0; i < m; ++i) {
    const uint32_t b = signbit(block[i]) ? 0 : kSignBit0;
    // At each sign change the phase moves 1% of its distance toward 0.5. Bits are then taken half
    // a bit after the transitions, that is, mid-bit.
    if (b != previous_bit_) bit_phase_ = bit_phase_ - 0.01f * (bit_phase_ - 0.5f);
    if (bit_phase_ >= 1.0f) {
      // The newest bit enters at bit 22 and the oldest leaves from bit 0, so the register holds
      // the last 23 bits.
      shift_register_ = (shift_register_ >> 1) | b;
      SearchRegister(found, &found_count);
      bit_phase_ -= 1.0f;
    }
    bit_phase_ += bit_step_;
    ++sample_counter_;
    previous_bit_ = b;
  }
  bool changed = false;
  // Known codes get a new time without counting as a change. New codes are appended while there is
  // room, and each one counts as a change.
  for (uint32_t f = 0; f < found_count; ++f) {
    uint32_t j = 0;
    while (j < active_count_ && active_codes_[j] != found[f].code) ++j;
    if (j < active_count_) {
      last_seen_[j] = found[f].time;
    } else if (active_count_ < kActiveListSize) {
      active_codes_[active_count_] = found[f].code;
      last_seen_[active_count_] = found[f].time;
      ++active_count_;
      changed = true;
    }
  }
  uint32_t kept = 0;
  for (uint32_t j = 0; j < active_count_; ++j) {
    // The unsigned difference stays correct when sample_counter_ wraps. Kept codes are compacted
    // in their existing order.
    if (sample_counter_ - last_seen_[j] > hold_) {
      changed = true;
      continue;
    }
    active_codes_[kept] = active_codes_[j];
    last_seen_[kept] = last_seen_[j];
    ++kept;
  }
  active_count_ = kept;
  if (changed && callback_)
    callback_->CodesChanged(this, active_count_ ? active_codes_ : nullptr, active_count_);
}

// With a null pointer only the count is returned; otherwise codes needs room for up to
// kActiveListSize entries.
uint32_t TOlkDspDcsDecoder::GetActiveCodes(int32_t* codes) {
  if (codes)
    for (uint32_t j = 0; j < active_count_; ++j) codes[j] = active_codes_[j];
  return active_count_;
}

void TOlkDspDcsDecoder::Reset() {
  const bool had_codes = active_count_ != 0;
  bit_phase_ = 0;
  block_fill_ = 0;
  previous_bit_ = 0;
  sample_counter_ = 0;
  shift_register_ = 0;
  active_count_ = 0;
  if (callback_ && had_codes) callback_->CodesChanged(this, nullptr, 0);
}

// Setting the same callback again does nothing. A new callback is told the current list at once if
// the list is not empty.
void TOlkDspDcsDecoder::SetCallback(IOlkDspDcsCallback* callback) {
  if (callback == callback_) return;
  callback_ = callback;
  if (callback && active_count_) callback->CodesChanged(this, active_codes_, active_count_);
}

}  // namespace olkdsp
