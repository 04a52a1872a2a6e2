/*
 * Replaces secrets in free text, links, JSON and header values with kRedacted. RedactText runs
 * three passes, each scanning its input once and building a new string: link fragments,
 * authorization schemes, then key and value pairs. RedactBody walks a body that parses as JSON by
 * key and sends its remaining strings through RedactText, which also handles a body that does not
 * parse. IsSecretKey decides which names count as secret for text, JSON and headers alike.
 */
#include "utils/redact.h"

#include <array>
#include <cctype>
#include <vector>

#include "utils/json.h"
#include "utils/text.h"

namespace brindlemo::utils {

namespace {

// The cast matters because std::tolower is undefined for a negative char, which bytes above 127
// can be.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// '-' and '_' belong to a word, so X-Upload-Token reaches IsSecretKey whole and not as three
// words.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Where a link ends inside free text or an escaped JSON string.
bool EndsLink(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '\\' || c == '`';
}

// Where an unquoted value ends.
bool EndsValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == ',' || c == ';' || c == '}' ||
         c == ']' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

// Drops the "#..." part of every link ("scheme://...").
std::string StripLinkFragments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    size_t end = sep + 3;
    while (end < text.size() && !EndsLink(text[end])) ++end;
    size_t hash = text.find('#', sep + 3);
    if (hash != std::string_view::npos && hash < end) {
      out.append(text.substr(i, hash - i));
    } else {
      out.append(text.substr(i, end - i));
    }
    // Skips the fragment but not the character that ended the link, which is copied with the text
    // that follows.
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Replaces the credential after an authorization scheme word.
std::string RedactAuthSchemes(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kSchemes = {"bearer", "basic"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsWordChar(text[i]) || (i > 0 && IsWordChar(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    out.append(word);
    i = end;
    bool scheme = false;
    for (auto s : kSchemes) scheme = scheme || EqualsIgnoreCase(word, s);
    if (!scheme || i >= text.size() || !IsSpace(text[i])) continue;
    size_t v = i;
    while (v < text.size() && IsSpace(text[v])) ++v;
    size_t vend = v;
    while (vend < text.size() && !EndsValue(text[vend])) ++vend;
    // A scheme word with no value after its blanks is left alone; the blanks are still at i and
    // get copied by the main loop.
    if (vend == v) continue;
    out.append(text.substr(i, v - i));
    out.append(kRedacted);
    i = vend;
  }
  return out;
}

// Replaces the value after each secret key followed by ":" or "=".
std::string RedactKeyValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsWordChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsWordChar(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    out.append(word);
    i = end;
    if (!IsSecretKey(word)) continue;

    // The key's closing quote (possibly escaped), blanks, then ":" or "=".
    size_t p = i;
    // An escaped quote appears when JSON is itself held in a JSON string, as in \"token\":\"abc\".
    // Key and value both accept this form, and the quotes stay in the output.
    if (text.substr(p).starts_with("\\\"")) {
      p += 2;
    } else if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
      ++p;
    }
    while (p < text.size() && IsSpace(text[p])) ++p;
    // No separator means the word is not used as a key. i still points just after it, so the quote
    // and blanks skipped by p are copied as they are.
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) continue;
    ++p;
    while (p < text.size() && IsSpace(text[p])) ++p;

    size_t vstart = p;
    size_t vend = p;
    size_t resume = p;
    if (text.substr(p).starts_with("\\\"")) {
      vstart = p + 2;
      size_t close = text.find("\\\"", vstart);
      // Without a closing quote, the rest of the text counts as the value, so a cut-off message
      // does not show part of the secret. The plain quote branch below does likewise.
      vend = close == std::string_view::npos ? text.size() : close;
      resume = vend;
    } else if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
      char q = text[p];
      vstart = p + 1;
      vend = vstart;
      while (vend < text.size() && text[vend] != q) vend += (text[vend] == '\\' && vend + 1 < text.size()) ? 2 : 1;
      vend = std::min(vend, text.size());
      resume = vend;
    } else {
      while (vend < text.size() && !EndsValue(text[vend])) ++vend;
      resume = vend;
    }
    out.append(text.substr(i, vstart - i));
    // An empty value stays empty, which shows that no secret was set.
    if (vend > vstart) out.append(kRedacted);
    i = resume;
  }
  return out;
}

bool IsEmptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

// Compares without case, '-' or '_', so Key-Fragment becomes "keyfragment" and matches. The token
// test looks at the end only: "br_token" counts, "token_count" does not.
bool IsSecretKey(std::string_view key) {
  std::string norm;
  for (char c : key) {
    if (c != '-' && c != '_') norm.push_back(Lower(c));
  }
  // Covers token, uploader_token, cloud_upload_token, X-Upload-Token, br_token.
  if (norm.ends_with("token")) return true;
  return norm == "keyfragment" || norm == "credential" || norm == "credentials";
}

std::string RedactText(std::string_view text) {
  // Schemes must go before keys. In "token: Bearer abc" the scheme pass replaces abc and the key
  // pass then replaces Bearer; the other way round, the key pass would take Bearer as the value
  // and leave abc standing.
  return RedactKeyValues(RedactAuthSchemes(StripLinkFragments(text)));
}

std::string RedactLink(std::string_view link) {
  auto hash = link.find('#');
  // With no '#', hash is npos and substr returns the whole link.
  return std::string(link.substr(0, hash));
}

void RedactJson(Json& root) {
  // A list of values still to visit rather than recursion: how deeply a
  // logged document nests is up to whoever sent it.
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json& j = *todo.back();
    todo.pop_back();
    if (j.is_object()) {
      for (auto& [key, value] : j.items()) {
        if (IsSecretKey(key)) {
          if (!IsEmptyValue(value)) value = std::string(kRedacted);
        } else {
          todo.push_back(&value);
        }
      }
    } else if (j.is_array()) {
      for (auto& v : j) todo.push_back(&v);
    } else if (j.is_string()) {
      j = RedactText(j.get_ref<const std::string&>());
    }
  }
}

std::string RedactBody(std::string_view body) {
  auto parsed = JsonParse(ValidUtf8(body));
  if (!parsed.ok()) return RedactText(body);
  RedactJson(*parsed);
  return JsonDump(*parsed);
}

std::string RedactHeaderValue(std::string_view name, std::string_view value) {
  if (EqualsIgnoreCase(name, "authorization") || EqualsIgnoreCase(name, "proxy-authorization")) {
    size_t sp = value.find(' ');
    // With no blank there is no telling a scheme from a credential, so all of it goes. Otherwise
    // the scheme stays: "Basic abc" keeps "Basic".
    if (sp == std::string_view::npos) return std::string(kRedacted);
    return std::string(value.substr(0, sp)) + " " + std::string(kRedacted);
  }
  if (IsSecretKey(name) || EqualsIgnoreCase(name, "cookie") || EqualsIgnoreCase(name, "set-cookie")) {
    return value.empty() ? std::string() : std::string(kRedacted);
  }
  // Other headers may still carry a link or a key and value pair, so they get the free text
  // passes.
  return RedactText(value);
}

}  // namespace brindlemo::utils
