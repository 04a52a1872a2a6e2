/*
 * Implements independent helpers for URL checks, time, rounding, random strings, a locked flag,
 * piece ranges and channel-bound contexts. The URL check splits its input into scheme, authority
 * and path and hands the parts to small character validators. Both piece-range functions wrap
 * their container in a callback that yields ascending numbers and share one run-building routine.
 * The channel context runs a thread of its own, which its destructor cancels and joins.
 */
#include "utils/misc.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace brindlemo::utils {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters allowed unescaped in a host name (RFC 3986 reg-name and
// sub-delims, plus the brackets and colon of address literals).
bool HostCharOk(unsigned char c) {
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool UserinfoCharOk(unsigned char c) {
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every "%" starts a two-digit hexadecimal escape.
bool EscapesValid(std::string_view s) {
  // With "%41" at index 0, both digits are tested and `i` moves to 2, so the loop resumes after
  // the escape. A "%" with fewer than two characters behind it fails the length test before either
  // is read.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// An empty port passes, so "host:" is accepted. Digits are tested, not the numeric range.
bool PortValid(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool AuthorityValid(std::string_view authority) {
  std::string_view host = authority;
  // Splitting at the last "@" lets the user part contain one itself: "a@b@host" yields "a@b" and
  // "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (unsigned char c : authority.substr(0, at)) {
      if (!UserinfoCharOk(c)) return false;
    }
    host = authority.substr(at + 1);
  }
  // Address literals come first because their own colons would mislead the port search below: in
  // "[::1]" the last colon would make "1]" look like a port.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !PortValid(after.substr(1))) return false;
    }
    return true;
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!PortValid(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  for (unsigned char c : host) {
    // "%" is let through here because EscapesValid then checks that it starts a proper escape.
    if (c != '%' && !HostCharOk(c)) return false;
  }
  return EscapesValid(host);
}

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

bool IsURL(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!IsAlpha(text.front())) return false;
  size_t i = 1;
  while (i < text.size() && (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return false;
  std::string_view rest = text.substr(i + 1);
  // This turns away "C:\paths" and magnet links, whose scheme parses but is not followed by a
  // slash.
  if (rest.empty() || rest.front() != '/') return false;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!AuthorityValid(authority)) return false;
    rest = path;
  }
  // The request form keeps the query inside the path, so check escapes over
  // all of it except a fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  return EscapesValid(rest);
}

int64_t CurrentTimeSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

double RoundTo(int places, double value) {
  // For 2 places the scale is 100, so 3.14159 becomes 314.159, rounds to 314 and returns 3.14.
  double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

std::string RandomString(size_t n) {
  std::string out;
  out.reserve(n);
  std::vector<unsigned char> buf(n);
  // Rejected bytes can leave a round short, so the whole buffer is drawn again until `n`
  // characters exist. For `n` of 0 the loop never runs and no random bytes are requested.
  while (out.size() < n) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      // Without a working random source no identifier or key is safe to
      // hand out; continuing would be worse than stopping.
      std::fputs("fatal: the cryptographically secure random source failed\n", stderr);
      std::abort();
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: dropping the bytes above keeps every character equally likely.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

bool AtomicBool::CompareAndSwap(bool expected, bool desired) {
  // The comparison and the write share one lock, so when several threads try to move the flag from
  // false to true, one of them gets true until the flag is reset.
  std::lock_guard lock(mu_);
  if (value_ != expected) return false;
  value_ = desired;
  return true;
}

bool AtomicBool::Load() const {
  std::lock_guard lock(mu_);
  return value_;
}

void AtomicBool::Store(bool v) {
  std::lock_guard lock(mu_);
  value_ = v;
}

namespace {

// Joins consecutive numbers into runs. `next` stores a number and returns true, or returns false
// at the end; numbers must arrive in ascending order without repeats. For 1, 2, 3, 5 the run grows
// to 1-3, then 5 does not equal 3 + 1, so "1-3" is written and a new run starts at 5.
template <class Next>
std::string Ranges(Next next) {
  std::string out;
  // -1 marks that no run is open. The signed 64-bit type keeps it distinct from piece numbers and
  // holds the full uint32_t range, even with 1 added.
  int64_t run_start = -1;
  int64_t run_end = -1;
  auto flush = [&] {
    if (run_start < 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(run_start);
    if (run_end != run_start) {
      out += '-';
      out += std::to_string(run_end);
    }
  };
  int64_t v;
  while (next(v)) {
    if (run_start >= 0 && v == run_end + 1) {
      run_end = v;
      continue;
    }
    flush();
    run_start = run_end = v;
  }
  // The last run is still open when the numbers end and would be lost without this call.
  flush();
  return out.empty() ? "(empty)" : out;
}

}  // namespace

std::string PrintBitmapRanges(const std::set<uint32_t>& pieces) {
  auto it = pieces.begin();
  return Ranges([&](int64_t& v) {
    if (it == pieces.end()) return false;
    v = *it++;
    return true;
  });
}

std::string PrintBitmapRanges(const std::vector<bool>& bits) {
  size_t i = 0;
  return Ranges([&](int64_t& v) {
    while (i < bits.size() && !bits[i]) ++i;
    if (i >= bits.size()) return false;
    // Moves past the bit just reported, otherwise the next call would return it again.
    v = static_cast<int64_t>(i++);
    return true;
  });
}

ChannelContext::ChannelContext(std::shared_ptr<Waitable> ready, std::function<void()> consume,
                               const std::shared_ptr<Context>& parent)
    : ctx_(Context::WithCancel(parent)) {
  // The task holds its own shared references to the waitable and the context, so the raw pointers
  // passed to WaitAny stay valid while it waits.
  task_ = std::thread([ready = std::move(ready), consume = std::move(consume), ctx = ctx_] {
    // Index 0 is `ready`. If the context ends first, through its parent or the destructor,
    // `consume` is not run.
    if (WaitAny({ready.get(), &ctx->Done()}) == 0) {
      // Runs before the cancellation, so the delivered value has been taken by the time this task
      // cancels the context.
      if (consume) consume();
      ctx->Cancel();
    }
  });
}

ChannelContext::~ChannelContext() {
  // Cancelling must come before the join: it wakes a task still waiting on a channel that may
  // never fire. The join is needed because destroying a joinable std::thread terminates the
  // process.
  ctx_->Cancel();
  if (task_.joinable()) task_.join();
}

}  // namespace brindlemo::utils
