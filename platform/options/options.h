// A command-line option parser for long options.
//
// An App holds a program's name, its description and its options. Six options
// exist from the start, ahead of any defined later: "help" (shown in help
// text) and the hidden "help-long", "help-man", "completion-bash",
// "completion-script-bash" and "completion-script-zsh". Each further option
// takes one value, has a help text and a default, and stores through a Value
// that it owns.
//
// Reading the words: "--name=value" or "--name value" (the next word only when
// it is a plain argument), "--no-name" for the built-in switches, "--" ends
// option reading, "@file" is replaced in place by the lines of the file (lines
// beginning with "#" skipped, a trailing carriage return dropped, at most
// 65535 bytes a line). Short options and plain arguments are errors.
//
// Parse() and Usage() do not touch the process: they return the bytes meant
// for standard output and standard error and, when the process is to end now,
// the exit status; the caller writes them and ends the process. OutputWidth()
// gives the widths to pass in.
//
// An App is used from one thread. Its Values write to targets that the caller
// owns and that must outlive the App's parsing.

#ifndef SCOPEGATE_PLATFORM_OPTIONS_OPTIONS_H_
#define SCOPEGATE_PLATFORM_OPTIONS_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::options {

// Where an option's value text goes.
class Value {
 public:
  virtual ~Value() = default;

  // Stores the value that `text` denotes. On failure returns the message and
  // leaves the target as it was.
  virtual platform::Result<void> Set(std::string_view text) = 0;

  // True when help text shows the default in double quotes (text values).
  virtual bool QuotedPlaceholder() const { return false; }
};

// Text: any word, the empty word included, stored unchanged into *target.
std::unique_ptr<Value> TextValue(std::string* target);

// Integer: the word is read as a double (ReadFloat) and truncated toward zero.
// Infinities and values beyond the int64 range saturate to INT64_MAX or
// INT64_MIN; not-a-number stores 0.
std::unique_ptr<Value> IntValue(int64_t* target);

// A value with its own setter; the setter follows Value::Set's contract.
std::unique_ptr<Value> CustomValue(std::function<platform::Result<void>(std::string_view)> set);

// Reads `text` as a 64-bit floating-point number: optional sign, decimal
// digits with optional fraction and exponent, a hexadecimal mantissa with a
// mandatory binary exponent ("0x1p4"), or "inf", "infinity", "nan" in any case
// ("nan" unsigned). Digit separators are not accepted. Returns false with
// `strconv.ParseFloat: parsing "<text>": invalid syntax` or, for a finite
// number too large for a double, `...: value out of range`.
platform::Result<double> ReadFloat(std::string_view text);

// Truncates toward zero into int64, saturating as described at IntValue.
int64_t TruncateToInt64(double v);

// Breaks `text` (words are runs of non-blank characters) into lines for a
// width `width`, minimising the summed weight pair of each line: a line of n
// characters that is not the last adds (0, (width-n)^2 + p) when n <= width,
// ((n-width)^2, p) otherwise; the last line adds nothing when n <= width. p is
// 0 when the line ends in '.', ',', ':' or ';', else 64. A width of 0 counts as
// 80; a negative width puts all words on one line. Of equal-weight breakings
// the one with the longer earlier lines is chosen.
std::vector<std::string> Wrap(std::string_view text, int width);

// Output widths used for help text: what goes to standard output and to
// standard error.
struct Widths {
  int out = 80;
  int err = 80;
};

// The width for text written to `fd`: the environment variable COLUMNS when it
// holds an integer, else the terminal's width when `fd` is a terminal, else 80.
int OutputWidth(int fd);

enum class ErrorKind {
  kReading,  // the words cannot be read; Usage() cannot read them either
  kValues,   // the words were read but a value could not be stored
};

struct CommandLineError {
  ErrorKind kind;
  std::string message;
};

// The outcome of Parse() or Usage().
struct CommandLineOutcome {
  std::string out;                        // bytes for standard output
  std::string err;                        // bytes for standard error
  std::optional<int> exit_status;         // set: write out/err, then end with this status
  std::optional<CommandLineError> error;  // set: the parse failed (exit_status unset)
};

class App {
 public:
  // REQUIRES: `name` is the program's name as shown in help text.
  App(std::string name, std::string description);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Defines an option that takes a value. Options appear in help text in the
  // order of definition, after "--help".
  // REQUIRES: `name` is not yet defined and does not begin with "-"; `value`
  // is not null.
  void Flag(std::string name, std::string help, std::string default_value,
            std::unique_ptr<Value> value);

  // Reads `args` (the words after the program path; "@file" words read that
  // file) and stores every option's value: defaults first for options not
  // given, then the given values in word order, a repeated option being an
  // error. Then, in this order of precedence:
  //  - "--completion-bash" among the words read: the candidates on `out`,
  //    exit_status 0, whatever failed;
  //  - the first of "--help-long" (usage at widths.out), "--help-man" or a
  //    completion-script option among the words read: its text on `out`,
  //    exit_status 0, even when a later word could not be read;
  //  - a reading failure: error of kind kReading;
  //  - "--help" among the words: the usage text (at widths.err) on `err`,
  //    exit_status 0, even when a value could not be stored;
  //  - a value failure: error of kind kValues;
  //  - otherwise success: error and exit_status unset, out and err empty.
  CommandLineOutcome Parse(const std::vector<std::string>& args, const Widths& widths);

  // After a failed Parse() of the same `args`: when they can be read, err
  // holds the usage text and exit_status is unset; otherwise err holds
  // "<name>: error: <message>" and a line end, and exit_status is 1.
  CommandLineOutcome Usage(const std::vector<std::string>& args, const Widths& widths) const;

  // The texts that the built-in options print.
  std::string UsageText(int width) const;
  std::string ManPage() const;
  std::string BashScript() const;
  std::string ZshScript() const;
  // Completion candidates for `args` (the words after the program path, the
  // first of which is not considered), joined by line ends.
  std::string Completions(const std::vector<std::string>& args) const;

 private:
  enum class Builtin {
    kNone,
    kHelp,
    kHelpLong,
    kHelpMan,
    kCompletionBash,
    kScriptBash,
    kScriptZsh,
  };
  struct Option {
    std::string name;
    std::string help;
    std::string default_value;
    std::unique_ptr<Value> value;  // null for the built-in switches, which take no value
    Builtin builtin = Builtin::kNone;
    bool hidden = false;
  };
  struct Read;

  // "--name", and for an option with a value "=" and its placeholder.
  std::string LeftColumn(const Option& o) const;

  const Option* Find(std::string_view name) const;
  Read ReadWords(const std::vector<std::string>& args) const;

  std::string name_;
  std::string description_;
  std::vector<std::unique_ptr<Option>> options_;
};

}  // namespace platform::options

#endif  // SCOPEGATE_PLATFORM_OPTIONS_OPTIONS_H_
