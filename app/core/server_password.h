// Digest of the command server's password as stored in ServerConfig.
#pragma once

#include <cstdint>

constexpr uint32_t kServerPasswordDigestSize = 20;
constexpr uint32_t kServerPasswordMaxLength = 251;
// Salt around the password: 2 characters before it, 4 after it.
constexpr char kServerPasswordSaltHead[] = "o#";
constexpr char kServerPasswordSaltTail[] = "#VrK";

// SHA-1 of the data: the five state words H0..H4.
void Sha1(const uint8_t* data, uint32_t length, uint32_t state[5]);
// SHA-1 over the salted password, the state words each stored least-significant byte first;
// size bytes (at most 20) are copied out. False when the password is too long or null.
bool HashServerPassword(uint8_t* digest, uint32_t size, const char* password);
