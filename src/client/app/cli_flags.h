#pragma once
// A small command-line flag parser: long flags ("--name", "--name=value",
// "--name value"), one-letter short forms ("-v", "-e local", "-elocal",
// "-e=local", grouped switches "-vh"), hidden flags, flags and positional
// arguments in any order, "--" ending the flags.
//
// A FlagSet is owned by the command-line driver and used on its task only.
// Several sets may fill the same variables.

#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::client {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void IntVar(int* target, const std::string& name, char shorthand, int def, const std::string& usage);
  void BoolVar(bool* target, const std::string& name, char shorthand, bool def, const std::string& usage);
  void StringVar(std::string* target, const std::string& name, char shorthand, const std::string& def,
                 const std::string& usage);
  // Leaves the flag out of the flag list.
  void MarkHidden(const std::string& name);

  // Parses the arguments (without the program path). Sets the flags' values
  // and the positional arguments; the error text says what was wrong.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }

  // The flag list: one line per visible flag, sorted by name, in two columns.
  std::string FlagUsages() const;
  // "Usage of <name>:\n" and the flag list.
  std::string UsageText() const { return "Usage of " + name_ + ":\n" + FlagUsages(); }

 private:
  enum class Kind { kInt, kBool, kString };
  struct Flag {
    std::string name;
    char shorthand = 0;
    Kind kind = Kind::kBool;
    void* target = nullptr;
    std::string def_text;
    std::string usage;
    bool hidden = false;
  };
  Flag* find(const std::string& name);
  Flag* findShort(char c);
  Status set(Flag& f, const std::string& value, const std::string& shown);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

// The list without its first element equal to `item` (unchanged when none is).
std::vector<std::string> RemoveFromList(std::vector<std::string> list, const std::string& item);

}  // namespace brindlemo::client
