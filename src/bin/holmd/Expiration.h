// Expiration times: 32-bit signed seconds since the epoch, 0 = never.
//
// They travel as 32-bit values on the wire and in the files; they are always
// compared against the 64-bit current time.
#ifndef HOLMD_EXPIRATION_H_
#define HOLMD_EXPIRATION_H_

#include <cstdint>
#include <string>

namespace holmd {

// True when `expiration` is not 0 and `now` has reached it (so a negative
// expiration is always expired, and one equal to `now` already is).
inline bool isExpired(int32_t expiration, int64_t now) {
  return expiration != 0 && now >= static_cast<int64_t>(expiration);
}

// Reads an expiration field: leading white space, an optional sign, then the
// decimal digits up to the first other character; the rest is ignored. A text
// without digits gives 0. Values beyond 32 bits are clamped to the range.
int32_t parseExpiration(const std::string& text);

}  // namespace holmd

#endif  // HOLMD_EXPIRATION_H_
