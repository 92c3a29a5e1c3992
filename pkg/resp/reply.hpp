#pragma once
// RESP2 replies: an incremental parser and the command encoder. No I/O here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::resp {

enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray, kNilArray };

struct Reply {
  Type type = Type::kNil;
  std::string str;  // status, error or bulk text
  int64_t integer = 0;
  std::vector<Reply> elements;
};

enum class ParseStatus { kOk, kIncomplete, kProtocolError };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  size_t consumed = 0;  // bytes of buf taken by the reply (kOk only)
  std::string error;    // kProtocolError only
};

// Limits that keep a hostile or broken peer from exhausting memory or the stack.
inline constexpr size_t kMaxLineLength = 64 * 1024;
inline constexpr int64_t kMaxBulkLength = 512LL * 1024 * 1024;
inline constexpr int kMaxDepth = 128;

// Parses one reply from the front of buf. kIncomplete means more bytes are needed; the caller
// appends them and parses again from the same start.
ParseResult ParseReply(std::string_view buf, Reply& out);

// A command as a RESP array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& args);
std::string EncodeCommand(const std::vector<std::string>& args);

}  // namespace orvex::resp
