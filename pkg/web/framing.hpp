#pragma once
// Checks on how a request frames its body, on bytes and header values alone: no HTTP library
// here, so that they compile quickly and can be read (and fuzzed) on their own. The server runs
// them beside its parser, which still judges the syntax.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex::web {

// Only one lone "chunked" coding in HTTP/1.1 frames a body here. Anything else (chunked not
// last, other or unknown codings, Transfer-Encoding in HTTP/1.0) leaves the body length open to
// a different reading by a proxy in front, which is how requests get smuggled. `codings`: how
// many Transfer-Encoding fields the request has, `value` the one's value, `chunked` whether the
// parser reads the body as chunked.
bool FramingIsClear(unsigned version, size_t codings, bool chunked, std::string_view value);

// A header line that begins with SP or HTAB continues the previous one (obs-fold): a proxy that
// passes it on may read the header block differently, so it is refused rather than joined.
// `taken`: the header block's next bytes; `after_lf` carries whether the last byte before them
// was LF.
bool HasFold(std::string_view taken, bool& after_lf);

// Follows a chunked body ahead of the parser, which holds a chunk line or the trailer section in
// memory whole until it ends: a client could otherwise grow either without bound. The parser
// still judges the syntax; where it would refuse, this one stops following.
class ChunkBounds {
 public:
  enum class Crossed { kNone, kLine, kTrailer };

  ChunkBounds(size_t line_limit, size_t trailer_limit) : line_limit_(line_limit), trailer_limit_(trailer_limit) {}

  // Reads the body's next bytes; returns how many of them come before a bound is crossed (all of
  // them when none is), and which bound.
  size_t Scan(std::string_view in, Crossed& crossed);

 private:
  enum class State { kLine, kLineEnd, kData, kDataCR, kDataLF, kTrailer, kDone };
  size_t line_limit_, trailer_limit_;
  State state_ = State::kLine;
  size_t line_ = 0;  // bytes of the chunk line before its CRLF
  bool digits_ = true, has_size_ = false;
  uint64_t size_ = 0;   // of the chunk: while in kData, what is left of it
  size_t trailer_ = 0;  // bytes of the trailer section so far
  size_t field_ = 0;    // of the current trailer line
  char prev_ = 0;
};

}  // namespace orvex::web
