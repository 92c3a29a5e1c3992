/*
 * Checks request framing in three separate ways: by the Transfer-Encoding values, by how header
 * lines begin, and by walking a chunked body. The last two accept input cut at arbitrary points,
 * so they carry state between calls: HasFold in its caller's flag, ChunkBounds in its fields. Scan
 * therefore needs the body's bytes in order, each of them once.
 */
#include "pkg/web/framing.hpp"

#include "pkg/text/ascii.hpp"

namespace orvex::web {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool FramingIsClear(unsigned version, size_t codings, bool chunked, std::string_view value) {
  if (codings == 0) return true;
  if (version < 11 || codings != 1 || !chunked) return false;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return text::EqualFoldASCII(value, "chunked");
}

bool HasFold(std::string_view taken, bool& after_lf) {
  bool found = false;
  for (char c : taken) {
    if (after_lf && (c == ' ' || c == '\t')) found = true;
    after_lf = c == '\n';
  }
  return found;
}

size_t ChunkBounds::Scan(std::string_view in, Crossed& crossed) {
  crossed = Crossed::kNone;
  size_t i = 0;
  while (i < in.size() && state_ != State::kDone) {
    char c = in[i];
    switch (state_) {
      case State::kLine:
        if (c == '\r') {
          state_ = State::kLineEnd;
          break;
        }
        // The byte that goes over the limit is not counted as accepted: with a limit of 16, the
        // seventeenth byte stops the scan and 16 is returned.
        if (++line_ > line_limit_) {
          crossed = Crossed::kLine;
          return i;
        }
        if (digits_) {
          int d = Hex(c);
          if (d < 0) {
            // The first non-digit ends the size. In "3;ext" the size stays 3, and the rest counts
            // only towards the line limit.
            digits_ = false;
          } else if (size_ > (UINT64_MAX >> 4)) {
            state_ = State::kDone;  // the parser refuses the size
          } else {
            size_ = size_ * 16 + uint64_t(d);
            has_size_ = true;
          }
        }
        break;
      case State::kLineEnd:
        if (c != '\n' || !has_size_) {
          state_ = State::kDone;
        } else if (size_ == 0) {
          state_ = State::kTrailer;
        } else {
          state_ = State::kData;
        }
        break;
      case State::kData: {
        // A chunk may span several reads, so only the part present here is taken off. size_ is
        // thus back at 0 before the next size line adds digits to it.
        size_t take = size_t(std::min<uint64_t>(size_, in.size() - i));
        size_ -= take;
        i += take;
        if (size_ == 0) state_ = State::kDataCR;
        continue;
      }
      case State::kDataCR:
        state_ = c == '\r' ? State::kDataLF : State::kDone;
        break;
      case State::kDataLF:
        if (c == '\n') {
          state_ = State::kLine;
          line_ = 0;
          digits_ = true;
          has_size_ = false;
        } else {
          state_ = State::kDone;
        }
        break;
      case State::kTrailer:
        if (++trailer_ > trailer_limit_) {
          crossed = Crossed::kTrailer;
          return i;
        }
        // prev_ outlives the call, so a CRLF split between two reads still ends its line.
        if (c == '\n' && prev_ == '\r') {
          if (field_ == 0) state_ = State::kDone;  // the empty line: the request is whole
          field_ = 0;
        } else if (c != '\r') {
          ++field_;
        }
        prev_ = c;
        break;
      case State::kDone:
        break;
    }
    ++i;
  }
  return in.size();
}

}  // namespace orvex::web
