#include "Expiration.h"

#include "qel_util/simple_parser.h"

namespace holmd {

int32_t parseExpiration(const std::string& text) { return qel_util::parseInt32Saturating(text); }

}  // namespace holmd
