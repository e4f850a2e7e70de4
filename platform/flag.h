// Command-line option parser.
//
// A `FlagSet` holds named options of two kinds, text and signed 64-bit
// integer, each with a default and a help text. `Parse` reads the arguments
// that follow the program path:
//   -name value   -name=value   --name value   --name=value
// Parsing stops at the first argument that is not an option ("-" alone or
// anything not starting with "-") or after a lone "--"; the arguments left
// over are available through `Args`. An option always takes a value, even
// one that starts with "-". "-h" and "-help" (also with two dashes) ask for
// help unless the set defines an option of that name.
//
// Integer values are read like a base-0 integer literal: an optional sign,
// then "0x"/"0X" (hex), "0o"/"0O" (octal), "0b"/"0B" (binary), a leading "0"
// (octal) or plain decimal; underscores may stand between digits or right
// after a base prefix.
//
// `Parse` never ends the process. On an error it writes the message, a line
// break and the set's usage form ("Usage of <name>:" and the option list) to
// the set's output and returns kError; on a help request it writes the usage
// form and returns kHelp. The caller turns the outcome into an exit status.
//
// Thread contract: a FlagSet and the process-wide values below are meant for
// start-up on one thread; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::flag {

enum class Outcome {
  kOk,     // all options read
  kHelp,   // -h or -help given and not defined
  kError,  // an option error; the message has been written
};

class FlagSet {
 public:
  // name is shown in "Usage of <name>:"; messages and the option list go
  // to err (standard error by default).
  explicit FlagSet(std::string name);
  FlagSet(std::string name, std::ostream& err);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option and return where its value lives; the pointer stays
  // valid as long as the set. Names must be unique, non-empty, and must
  // not start with "-" or contain "=".
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  std::int64_t* Int64(const std::string& name, std::int64_t value, const std::string& usage);

  Outcome Parse(const std::vector<std::string>& args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *out_; }
  void SetOutput(std::ostream& err) { out_ = &err; }

  // Writes the option list to Output(): the options in alphabetical order,
  // each as "  -name kind", a line break with four blanks and a tab, the
  // help text, " (default ...)" unless the default is empty or 0, and a
  // line break.
  void PrintDefaults() const;
  // Writes "Usage of <name>:" ("Usage:" without a name), a line break and
  // the option list to Output().
  void PrintUsage() const;

 private:
  enum class Kind { kString, kInt64 };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as shown in the option list
    std::string text;      // the value of a text option
    std::int64_t number = 0;  // the value of an integer option
  };

  Flag& define(const std::string& name, Kind kind, const std::string& usage);
  // Reads the argument at rest_[0]: false when parsing is over (with
  // *outcome telling why).
  bool parseOne(Outcome* outcome);
  // Its steps: takes the name (with "=value" if given) of the option at
  // rest_[0], false when parsing is over; the outcome of a name that is not
  // defined; the option set to value, false with *outcome on an error.
  bool takeName(std::string* name, Outcome* outcome);
  Outcome undefined(const std::string& name);
  bool set(Flag& f, const std::string& name, const std::string& value, Outcome* outcome);
  Outcome fail(const std::string& message);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag> flags_;  // ordered by name; nodes never move
  std::vector<std::string> rest_;
};

// The process-wide option set. Until SetCommandLine is called it is an
// empty set without a name.
FlagSet& CommandLine();
void SetCommandLine(std::unique_ptr<FlagSet> set);

// The process-wide usage printer. By default it writes the usage form of
// CommandLine(); a program replaces it with its own. Parse never calls it:
// each set prints its own usage form on errors and help requests.
std::function<void()>& Usage();

}  // namespace platform::flag
