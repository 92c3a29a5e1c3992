/*
 * Runs the framing checks on literal bytes, without a server or parser. The chunk cases go through
 * ScanInPieces, which feeds one ChunkBounds object piece by piece and adds up the accepted bytes,
 * so that the result can be compared across different cuts of the same body. The header checks are
 * called directly.
 */
#include "pkg/web/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvex::web {
namespace {

using Crossed = ChunkBounds::Crossed;

struct ScanResult {
  size_t accepted = 0;  // bytes taken before a bound was crossed
  Crossed crossed = Crossed::kNone;
};

// Feeds `body` in pieces of `step` bytes, as reads deliver it, until a bound is crossed.
ScanResult ScanInPieces(std::string_view body, size_t step, size_t line_limit, size_t trailer_limit) {
  ChunkBounds bounds(line_limit, trailer_limit);
  ScanResult r;
  // The last piece may be shorter than step, since substr stops at the end of the body.
  for (size_t at = 0; at < body.size(); at += step) {
    std::string_view piece = body.substr(at, step);
    size_t ok = bounds.Scan(piece, r.crossed);
    r.accepted += ok;
    // Stopping here keeps r.crossed, which the next Scan would reset.
    if (r.crossed != Crossed::kNone) break;
  }
  return r;
}

TEST(ChunkBoundsTest, BoundsHoldHoweverTheBodyArrives) {
  struct Case {
    const char* name;
    std::string body;
    size_t line_limit, trailer_limit;
    ScanResult want;
  };
  const std::string ext(40, 'x');
  // The accepted count is the offset of the first byte over a bound. In "long second chunk line"
  // the first chunk takes 8 bytes and the second line may use 16, giving 24. In "long trailer" the
  // trailer starts after 9 bytes and may use 20, giving 29. A size is hexadecimal, so "10"
  // announces 16 data bytes.
  const Case cases[] = {
      {"plain body", "3\r\nabc\r\n0\r\n\r\n", 8, 8, {13, Crossed::kNone}},
      {"data is not a line", "10\r\n" + std::string(16, 'z') + "\r\n0\r\n\r\n", 4, 8, {27, Crossed::kNone}},
      {"long chunk line", "3;" + ext + "\r\nabc\r\n0\r\n\r\n", 16, 64, {16, Crossed::kLine}},
      {"long second chunk line", "3\r\nabc\r\n1;" + ext + "\r\nz\r\n0\r\n\r\n", 16, 64, {24, Crossed::kLine}},
      {"long trailer", "1\r\nz\r\n0\r\nX-A: " + ext + "\r\n\r\n", 16, 20, {29, Crossed::kTrailer}},
      {"trailer within bound", "1\r\nz\r\n0\r\nX-A: 1\r\n\r\n", 16, 20, {19, Crossed::kNone}},
      // Where the parser refuses (no size, a bad CRLF), the bounds stop following.
      {"no size", "\r\n" + ext + ext, 16, 20, {82, Crossed::kNone}},
      {"data without CRLF", "1\r\nzQ" + ext, 16, 20, {45, Crossed::kNone}},
      {"oversized size", "fffffffffffffffffff" + ext, 32, 20, {59, Crossed::kNone}},
  };
  for (const auto& c : cases) {
    // Whole, byte by byte and in threes: single bytes split every CRLF and every size, so state
    // that was lost between calls would change the result.
    for (size_t step : {c.body.size(), size_t{1}, size_t{3}}) {
      ScanResult got = ScanInPieces(c.body, step, c.line_limit, c.trailer_limit);
      EXPECT_EQ(got.crossed, c.want.crossed) << c.name << ", pieces of " << step;
      EXPECT_EQ(got.accepted, c.want.accepted) << c.name << ", pieces of " << step;
    }
  }
}

TEST(FramingTest, OnlyALoneChunkedCodingInHttp11FramesABody) {
  struct Case {
    unsigned version;
    size_t codings;
    bool chunked;
    std::string_view value;
    bool clear;
  };
  // The value is compared after trimming spaces and tabs and without regard to case. With no
  // codings the answer is true whatever the version.
  const Case cases[] = {
      {11, 0, false, "", true},         {10, 0, false, "", true},
      {11, 1, true, "chunked", true},   {11, 1, true, " \tChunKed\t ", true},
      {10, 1, true, "chunked", false},  {11, 2, true, "chunked", false},
      {11, 1, false, "gzip", false},    {11, 1, true, "gzip, chunked", false},
      {11, 1, true, "chunked2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FramingIsClear(c.version, c.codings, c.chunked, c.value), c.clear)
        << c.version << " " << c.codings << " '" << c.value << "'";
}

TEST(FramingTest, FoldIsSeenAcrossReads) {
  bool after_lf = false;
  EXPECT_FALSE(HasFold("POST / HTTP/1.1\r\nHost: x a\r\n", after_lf));
  EXPECT_TRUE(after_lf);
  EXPECT_TRUE(HasFold("\tmore\r\n\r\n", after_lf));  // continues the Host line of the read before
  // The flag belongs to one header block, so it is reset before an unrelated request is scanned.
  after_lf = false;
  EXPECT_FALSE(HasFold("GET / HTTP/1.1\r\nHost: x\r\nA: b c\r\n\r\n", after_lf));
}

}  // namespace
}  // namespace orvex::web
