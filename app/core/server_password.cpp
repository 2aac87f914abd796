/*
 * Implements SHA-1 and uses it to derive the digest of the command server's password. Sha1 runs
 * Sha1Block over each full 64-byte block, then pads the remaining bytes with 0x80, zeros and the
 * bit length into one or two final blocks. HashServerPassword places the password between the two
 * salt strings, hashes the joined text, and copies the state words out byte by byte.
 */
#include "core/server_password.h"

#include <cstring>

namespace {

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Sha1Block(const uint8_t* p, uint32_t h[5]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void Sha1(const uint8_t* data, uint32_t length, uint32_t state[5]) {
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
  uint32_t done = 0;
  for (; length - done >= 64; done += 64) Sha1Block(data + done, state);
  uint8_t tail[128] = {};
  const uint32_t rest = length - done;
  std::memcpy(tail, data + done, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes after the data: 55 leftover bytes fit in one
  // block (exactly 64), while 56 need two.
  const uint32_t blocks = rest + 9 > 64 ? 2 : 1;
  const uint64_t bits = uint64_t(length) * 8;
  // The bit length goes big-endian into the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
  for (uint32_t i = 0; i < blocks; ++i) Sha1Block(tail + 64 * i, state);
}

bool HashServerPassword(uint8_t* digest, uint32_t size, const char* password) {
  if (!password || std::strlen(password) > kServerPasswordMaxLength) return false;
  // Large enough for the longest accepted input: 2 + 251 + 4 = 257 characters plus the terminator.
  char salted[260];
  const int length = static_cast<int>(std::strlen(kServerPasswordSaltHead) + std::strlen(password) +
                                      std::strlen(kServerPasswordSaltTail));
  std::strcpy(salted, kServerPasswordSaltHead);
  std::strcat(salted, password);
  std::strcat(salted, kServerPasswordSaltTail);
  uint32_t state[5];
  Sha1(reinterpret_cast<const uint8_t*>(salted), static_cast<uint32_t>(length), state);
  uint8_t bytes[kServerPasswordDigestSize];
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = uint8_t(state[i] >> (8 * j));
  // A size above 20 still copies only 20 bytes.
  std::memcpy(digest, bytes, size < kServerPasswordDigestSize ? size : kServerPasswordDigestSize);
  return true;
}
