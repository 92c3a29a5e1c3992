// libFuzzer target for the reply parser: never crashes, and agrees with itself on prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/resp/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  orvex::resp::Reply r;
  auto whole = orvex::resp::ParseReply(in, r);
  if (whole.status != orvex::resp::ParseStatus::kOk) return 0;
  if (whole.consumed == 0 || whole.consumed > size) std::abort();
  // A reply cut short must ask for more bytes, as a partial read would.
  auto cut = orvex::resp::ParseReply(in.substr(0, whole.consumed - 1), r);
  if (cut.status != orvex::resp::ParseStatus::kIncomplete) std::abort();
  return 0;
}
