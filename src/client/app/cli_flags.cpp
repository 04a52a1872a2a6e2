/*
 * Keeps a table of flags, each bound to a variable the caller owns, and fills those variables from
 * an argument list. Registering a flag writes its default at once. Parse then walks the arguments,
 * looks each flag up by name or letter and passes its text to set, which converts it by the flag's
 * kind and writes through the stored pointer. The variables must therefore outlive the last Parse
 * that can reach them, and flags must be registered before parsing. The help text is built from
 * the same table.
 */
#include "client/app/cli_flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "utils/text.h"

namespace brindlemo::client {

void FlagSet::IntVar(int* target, const std::string& name, char shorthand, int def, const std::string& usage) {
  *target = def;
  flags_.push_back({name, shorthand, Kind::kInt, target, std::to_string(def), usage, false});
}

void FlagSet::BoolVar(bool* target, const std::string& name, char shorthand, bool def, const std::string& usage) {
  *target = def;
  // The kind is the only record of what the untyped target points to; set casts by it, so the two
  // must match.
  flags_.push_back({name, shorthand, Kind::kBool, target, def ? "true" : "false", usage, false});
}

void FlagSet::StringVar(std::string* target, const std::string& name, char shorthand, const std::string& def,
                        const std::string& usage) {
  *target = def;
  flags_.push_back({name, shorthand, Kind::kString, target, def, usage, false});
}

void FlagSet::MarkHidden(const std::string& name) {
  // An unknown name is ignored, and a hidden flag can still be parsed.
  if (Flag* f = find(name)) f->hidden = true;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::findShort(char c) {
  for (auto& f : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

// Writes the target only after the whole value has been accepted, so a failed call leaves the
// earlier value in place.
Status FlagSet::set(Flag& f, const std::string& value, const std::string& shown) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return Ok();
    case Kind::kBool: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* t : kTrue) {
        if (value == t) return *static_cast<bool*>(f.target) = true, Ok();
      }
      for (const char* t : kFalse) {
        if (value == t) return *static_cast<bool*>(f.target) = false, Ok();
      }
      return Error("invalid argument " + Quote(value) + " for " + Quote(shown) +
                   " flag: strconv.ParseBool: parsing " + Quote(value) + ": invalid syntax");
    }
    case Kind::kInt: {
      // strtoll signals overflow through errno and does not clear it on success.
      errno = 0;
      char* end = nullptr;
      // Base 0 goes by the prefix: "0x10" gives 16 and "010" gives 8. An empty value skips the
      // call and leaves end null, so the test below must check for empty before it reads *end.
      long long v = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return Error("invalid argument " + Quote(value) + " for " + Quote(shown) +
                     " flag: strconv.ParseInt: parsing " + Quote(value) + ": invalid syntax");
      }
      *static_cast<int*>(f.target) = static_cast<int>(v);
      return Ok();
    }
  }
  return Ok();
}

// Stops at the first error; flags set before it keep their new values. A second call starts a
// fresh positional list but does not restore defaults.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a[1] == '-') {
      std::string body = a.substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + a);
      // Only the first '=' splits, so "--a=b=c" gives the value "b=c"; with none, eq is npos and
      // substr takes the whole body.
      auto eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = find(name);
      if (!f) return Error("unknown flag: --" + name);
      const std::string shown = "--" + name;
      if (eq != std::string::npos) {
        BR_TRY(set(*f, body.substr(eq + 1), shown));
      } else if (f->kind == Kind::kBool) {
        // A switch does not take the next argument: "--x false" sets x to true and leaves "false"
        // as a positional.
        BR_TRY(set(*f, "true", shown));
      } else if (i + 1 < args.size()) {
        BR_TRY(set(*f, args[++i], shown));
      } else {
        return Error("flag needs an argument: " + shown);
      }
      continue;
    }
    // One or more short flags: "-vh", "-e local", "-elocal", "-e=local".
    std::string shorts = a.substr(1);
    // With v a switch and e a string, "-ve=local" sets v at k = 0, then finds "=local" after e at
    // k = 1, stores "local" and leaves the group.
    for (size_t k = 0; k < shorts.size(); ++k) {
      char c = shorts[k];
      Flag* f = findShort(c);
      if (!f) return Error(std::string("unknown shorthand flag: '") + c + "' in " + a);
      const std::string shown = std::string("-") + c;
      std::string rest = shorts.substr(k + 1);
      if (!rest.empty() && rest[0] == '=') {
        BR_TRY(set(*f, rest.substr(1), shown));
        break;
      }
      if (f->kind == Kind::kBool) {
        BR_TRY(set(*f, "true", shown));
        continue;
      }
      if (!rest.empty()) {
        BR_TRY(set(*f, rest, shown));
      } else if (i + 1 < args.size()) {
        BR_TRY(set(*f, args[++i], shown));
      } else {
        return Error("flag needs an argument: '" + std::string(1, c) + "' in " + a);
      }
      break;
    }
  }
  return Ok();
}

std::string FlagSet::FlagUsages() const {
  std::vector<const Flag*> shown;
  for (const auto& f : flags_) {
    if (!f.hidden) shown.push_back(&f);
  }
  std::sort(shown.begin(), shown.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : shown) {
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->kind == Kind::kInt) left += " int";
    if (f->kind == Kind::kString) left += " string";
    std::string right = f->usage;
    const bool zero = (f->kind == Kind::kBool && f->def_text == "false") || (f->kind == Kind::kInt && f->def_text == "0") ||
                      (f->kind == Kind::kString && f->def_text.empty());
    if (!zero) right += " (default " + (f->kind == Kind::kString ? Quote(f->def_text) : f->def_text) + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    // With width 20, a left part of 12 characters gets 11 spaces, so the right column starts at
    // offset 23 in each row.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

std::vector<std::string> RemoveFromList(std::vector<std::string> list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
  return list;
}

}  // namespace brindlemo::client
