/*
 * Parses request targets and carries one request at a time through its handler chain while the
 * response takes shape. Reset installs the request and clears the previous one's state, keeping
 * small buffers; Next then walks the chain, whose steps read through the lookups and answer
 * through JSON or Data. Both of these end in StartAnswer, which sets the written flag that turns
 * later answers and status changes into no-ops. SetHeader and AddHeader store names in one
 * canonical spelling, which lets SetHeader compare them exactly.
 */
#include "pkg/web/context.hpp"

#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>

#include "pkg/text/ascii.hpp"
#include "pkg/web/router.hpp"

namespace orvex::web {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, "%XX" a byte; a broken escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%') {
      // Both digits must lie inside s: "%4" has size 2 and fails, while "%41" has size 3 and gives
      // 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

// Unlike QueryUnescape this leaves "+" alone. The control check looks at the raw text, so "%00"
// passes and becomes a NUL byte in out.
bool DecodePath(std::string_view raw, std::string& out) {
  for (char ch : raw)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return false;
  // Into out's own buffer, kept from the connection's previous request.
  pct->decode({}, boost::urls::string_token::assign_to(out));
  return true;
}

}  // namespace

bool SplitTarget(Request& req) {
  std::string_view t = req.target;
  if (t.empty()) return false;
  // Cleared up front because the "*" and CONNECT returns, and a target without "?", do not assign
  // it.
  req.raw_query.clear();
  if (t == "*") {
    req.path = "*";
    return true;
  }
  if (t.front() != '/') {
    auto scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
      for (char ch : t.substr(0, scheme_end))
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
      auto rest = t.substr(scheme_end + 3);
      auto slash = rest.find_first_of("/?");
      // Drops scheme and authority, so an absolute target goes on as "/h?q=1", the same shape as
      // the origin form.
      t = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (req.method == "CONNECT") {
      req.path.clear();
      return true;
    } else {
      return false;
    }
  }
  auto q = t.find('?');
  // Split before decoding, so an escaped "%3F" stays part of the path. The query stays encoded
  // here, and Query decodes it pair by pair.
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) req.raw_query.assign(t.substr(q + 1));
  for (char ch : req.raw_query)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  return DecodePath(raw_path, req.path);
}

namespace {

// Writes the canonical form of name into out (same length).
void Canonicalize(std::string_view name, char* out) {
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (upper && ch >= 'a' && ch <= 'z')
      ch = char(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z')
      ch = char(ch - 'A' + 'a');
    out[i] = ch;
    // A dash calls for a capital next, so "x--y" becomes "X--Y"; a digit uses that turn up, so
    // "1a-b2" becomes "1a-B2".
    upper = ch == '-';
  }
}

// Largest body buffer a context or an encoding thread keeps for the next answer, and largest
// header whose strings are reused.
constexpr size_t kKeptBody = 16 << 10;
constexpr size_t kSpareHeaderBytes = 512;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  Canonicalize(name, out.data());
  return out;
}

void Context::Reset(Request req, const Router* router) {
  req_ = std::move(req);
  resp_.status = 200;
  spare_headers_.clear();
  // Walked backwards because PushHeader takes spares from the back: the old first header then
  // serves the new first one. This must come before the clear below, which would free the strings.
  for (auto it = resp_.headers.rbegin(); it != resp_.headers.rend(); ++it)
    if (it->name.capacity() + it->value.capacity() <= kSpareHeaderBytes) spare_headers_.push_back(std::move(*it));
  resp_.headers.clear();
  // A large answer's buffer is not kept for the next one.
  if (resp_.body.capacity() > kKeptBody)
    std::string().swap(resp_.body);
  else
    resp_.body.clear();
  resp_.written = false;
  router_ = router;
  chain_ = nullptr;
  // Next increments before it reads, so -1 starts the chain at step 0.
  index_ = -1;
  aborted_ = false;
  params_.clear();
  route_path_ = {};
  store_.clear();
  errors_.clear();
  client_ip_.reset();
}

std::string_view Context::Header(std::string_view name) const {
  for (const auto& h : req_.headers)
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  for (const auto& h : req_.headers)
    if (text::EqualFoldASCII(h.name, name)) return true;
  return false;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = req_.raw_query;
  // Pairs are tried left to right, and names are compared after decoding. A skipped pair does not
  // end the search, so in "a=%zz&a=2" the key "a" gives "2"; a bare "a" gives an empty string, not
  // nullopt.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair holding ";" is refused as a whole, like an undecodable one.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::string Context::ClientIP() const {
  static const TrustedProxies kNone;
  // Several steps ask; the request's headers and peer don't change while it runs.
  if (!client_ip_) client_ip_ = ClientAddress(req_.peer, *this, router_ ? router_->Trusted() : kNone);
  return *client_ip_;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  // Canonical names are short: formed on the stack, copied only when a header is added.
  char stack[64];
  std::string heap;
  std::string_view key;
  if (name.size() <= sizeof stack) {
    Canonicalize(name, stack);
    key = std::string_view(stack, name.size());
  } else {
    heap = CanonicalHeaderKey(name);
    key = heap;
  }
  auto& hs = resp_.headers;
  bool placed = false;
  // The first match is overwritten where it stands, keeping its position, and further matches are
  // erased. With an empty value placed stays false, so all matches go and nothing is added.
  for (auto it = hs.begin(); it != hs.end();) {
    if (it->name == key) {
      if (!placed && !value.empty()) {
        it->value.assign(value);
        placed = true;
        ++it;
      } else {
        it = hs.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed && !value.empty()) PushHeader(key, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  char stack[64];
  if (name.size() > sizeof stack) {
    PushHeader(CanonicalHeaderKey(name), value);
    return;
  }
  Canonicalize(name, stack);
  PushHeader(std::string_view(stack, name.size()), value);
}

void Context::PushHeader(std::string_view name, std::string_view value) {
  if (spare_headers_.empty()) {
    resp_.headers.push_back({std::string(name), std::string(value)});
    return;
  }
  auto& h = resp_.headers.emplace_back(std::move(spare_headers_.back()));
  spare_headers_.pop_back();
  h.name.assign(name);
  h.value.assign(value);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const auto& h : resp_.headers)
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  return {};
}

void Context::JSON(int status, const json::Value& body) {
  if (resp_.written) return;
  // Encoded first (it may throw) and then into the answer's own buffer, which the context keeps
  // from one request to the next: a string of its own would be one allocation more.
  thread_local std::string text;
  // An encoding that threw earlier on this thread may have left partial text behind.
  text.clear();
  json::Append(text, body);
  if (StartAnswer(status, "application/json; charset=utf-8")) resp_.body.assign(text);
  if (text.capacity() > kKeptBody) std::string().swap(text);
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (resp_.written) return;
  if (StartAnswer(status, content_type)) resp_.body = std::move(body);
}

// Does not look at written itself, so callers must test it first, or a second answer would replace
// the status.
bool Context::StartAnswer(int status, std::string_view content_type) {
  if (ResponseHeader("Content-Type").empty() && !content_type.empty()) SetHeader("Content-Type", content_type);
  resp_.status = status;
  resp_.written = true;
  return BodyAllowed(status);
}

void Context::WriteHeaderNow() { resp_.written = true; }

Task<void> Context::Next() {
  ++index_;
  // Nested Next calls share index_. With two steps, the outer call runs step 0, whose own Next
  // runs step 1 and leaves index_ at 2; back outside it becomes 3 and the loop ends. After a step
  // that returns without calling Next, the loop still goes on to the following one unless aborted_
  // is set.
  while (!aborted_ && chain_ != nullptr && index_ < static_cast<int>(chain_->size())) {
    co_await (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Growth may move the entries, so a pointer from an earlier Get or Value must not be used after
  // a new name is added.
  store_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : store_)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace orvex::web
