// Reading the words of a command line and applying the values they carry.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/options/options.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace platform::options {

namespace {

// Longest line of an arguments file, without its line end.
constexpr size_t kMaxLineBytes = 65535;
// Argument files may name further argument files; a file that names itself
// must not loop for ever.
constexpr size_t kMaxFileNesting = 64;

// One classified word, or the end or a failure, handed from WordReader::Next to App::ReadWords. A
// default-made Token is kEnd, which is why Next can return {} once it has run out of words.
struct Token {
  enum Kind { kEnd, kLong, kShort, kArg, kError };
  Kind kind = kEnd;
  std::string
      text;  // kLong: the name; kShort: the flag as written; kArg: the word; kError: message
  // An absent value differs from an empty one: "--name" leaves this unset, so ReadWords takes the
  // next word as the value, while "--name=" sets it to the empty string and the next word stays
  // untouched.
  std::optional<std::string> value;  // kLong: the text after the first "="
};

// The system's reason for `err`, in lower case as it reads inside a message.
std::string Reason(int err) {
  char buf[256];
  // This takes the GNU form of strerror_r, which returns a pointer to the text. That pointer may
  // lead to a static string and not to buf, so the returned pointer is read and buf is not.
  std::string reason = strerror_r(err, buf, sizeof buf);
  if (!reason.empty()) reason[0] = platform::AsciiToLower(reason[0]);
  return reason;
}

// Reads the lines of an arguments file as words.
platform::Result<std::vector<std::string>> ReadArgumentsFile(const std::string& name) {
  // Each line is one whole word with its inner blanks kept, so a line holding --title=a b needs no
  // quotes and yields a single word.
  std::vector<std::string> words;
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    return platform::Fail("failed to open arguments file " + platform::Quote(name) + ": " +
                          Reason(errno));
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // The reason is saved before fclose, which may itself change errno.
  int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno != 0) {
    return platform::Fail("failed to read arguments from " + platform::Quote(name) + ": " +
                          Reason(read_errno));
  }
  size_t pos = 0;
  // A final newline adds no word, but a blank line between others does: "a\n\nb\n" gives "a", ""
  // and "b".
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > kMaxLineBytes) {
      return platform::Fail("failed to read arguments from " + platform::Quote(name) +
                            ": line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment needs its "#" in the first column; a line with a blank before the "#" is taken as
    // a word.
    if (!line.empty() && line[0] == '#') continue;
    words.emplace_back(line);
  }
  return words;
}

// Hands out the words of a command line one token at a time, expanding
// "@file" words in place and switching to plain arguments after "--".
class WordReader {
 public:
  // The command line itself is the bottom frame of the stack, and each argument file being read
  // lies on top of the one that named it.
  explicit WordReader(const std::vector<std::string>& args) { frames_.push_back({args, 0}); }

  Token Next() {
    for (;;) {
      // Several frames can run out together, for instance when "@file" was the last word of its
      // own file, hence a loop and not a single test. It also drops the frame of an empty file.
      while (!frames_.empty() && frames_.back().next == frames_.back().words.size()) {
        frames_.pop_back();
      }
      // With the stack empty, further calls keep returning kEnd, so a caller may ask again after
      // the end.
      if (frames_.empty()) return {};
      Frame& frame = frames_.back();
      // The word is copied out of the frame because a later push_back on frames_ can move the
      // frames and leave this reference dangling.
      std::string word = frame.words[frame.next++];
      // Tested before the prefixes, so that after "--" words such as "-5", "--x" or "@x" come out
      // unchanged as plain arguments.
      if (args_only_) return {Token::kArg, std::move(word), {}};
      if (word == "--") {
        // The switch belongs to the reader and not to the frame: a "--" inside an argument file
        // also governs the words that follow that file on the command line.
        args_only_ = true;
        continue;
      }
      if (word.starts_with("--")) {
        // The split is at the first "=", so in "--name=a=b" eq is 6, the name is the 4 characters
        // from index 2, and the value is "a=b".
        size_t eq = word.find('=');
        if (eq == std::string::npos) return {Token::kLong, word.substr(2), {}};
        return {Token::kLong, word.substr(2, eq - 2), word.substr(eq + 1)};
      }
      // Comes after the "--" test, since a long flag also starts with "-". A lone "-" lands here
      // too and is reported as a short flag, not as an argument.
      if (word.starts_with("-")) return {Token::kShort, ShortFlag(word), {}};
      if (word.starts_with("@")) {
        std::string name = word.substr(1);
        if (name.empty()) return {Token::kError, "expected @ file to expand arguments from", {}};
        // The command line takes up one frame, so with 64 files open the size is 65 and one more
        // is refused. A frame stays on the stack while its last word is being expanded, so a file
        // that names itself is counted on each round and reaches this limit.
        if (frames_.size() > kMaxFileNesting) {
          return {Token::kError,
                  "failed to read arguments from " + platform::Quote(name) +
                      ": argument files nested too deeply",
                  {}};
        }
        platform::Result<std::vector<std::string>> words = ReadArgumentsFile(name);
        if (!words) return {Token::kError, words.error().message(), {}};
        // The file's words are read before the remaining words of the frame below, which puts them
        // where "@file" stood.
        frames_.push_back({std::move(*words), 0});
        continue;
      }
      return {Token::kArg, std::move(word), {}};
    }
  }

 private:
  struct Frame {
    std::vector<std::string> words;
    size_t next;
  };

  // "-" and the first character (a whole UTF-8 sequence) of a short-option word.
  static std::string ShortFlag(const std::string& word) {
    // Counts the bytes of the character after the dash: "-abc" gives "-a", and a two-byte
    // character gives three bytes with its dash. Bytes of the form 10xxxxxx continue a UTF-8
    // sequence, and cutting before one would put broken text in the message.
    size_t len = 1;
    while (1 + len < word.size() && (static_cast<unsigned char>(word[1 + len]) & 0xc0) == 0x80) {
      ++len;
    }
    return word.size() == 1 ? word : word.substr(0, 1 + len);
  }

  std::vector<Frame> frames_;
  bool args_only_ = false;
};

}  // namespace

// What ReadWords understood of a command line, in the order of the words. Nothing is stored in the
// options' targets at this stage, which lets Usage check the words without changing them.
struct App::Read {
  struct Element {
    // Points at an Option owned by options_ through a unique_ptr, so the address holds even if the
    // vector grows, but not beyond the life of the App.
    const Option* option;
    bool negated;  // the "--no-" form of a switch
    std::string value;
  };
  std::vector<Element> elements;
  // When set, elements still holds what was read before the failure, and Parse acts on those
  // elements.
  std::optional<std::string> error;
};

App::App(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
  // Built-in options get no Value, and a null value is what marks an option as a switch in
  // ReadWords, Parse and LeftColumn. They are added before any call to Flag, so they lead the help
  // text and win in Find over a later option of the same name.
  auto builtin = [this](std::string name, std::string help, Builtin kind, bool hidden) {
    auto o = std::make_unique<Option>();
    o->name = std::move(name);
    o->help = std::move(help);
    o->builtin = kind;
    o->hidden = hidden;
    options_.push_back(std::move(o));
  };
  builtin("help", "Show context-sensitive help (also try --help-long and --help-man).",
          App::Builtin::kHelp, false);
  builtin("help-long", "Generate long help.", App::Builtin::kHelpLong, true);
  builtin("help-man", "Generate a man page.", App::Builtin::kHelpMan, true);
  builtin("completion-bash", "Output possible completions for the given args.",
          App::Builtin::kCompletionBash, true);
  builtin("completion-script-bash", "Generate completion script for bash.",
          App::Builtin::kScriptBash, true);
  builtin("completion-script-zsh", "Generate completion script for ZSH.", App::Builtin::kScriptZsh,
          true);
}

App::~App() = default;

void App::Flag(std::string name, std::string help, std::string default_value,
               std::unique_ptr<Value> value) {
  auto o = std::make_unique<Option>();
  o->name = std::move(name);
  o->help = std::move(help);
  o->default_value = std::move(default_value);
  o->value = std::move(value);
  options_.push_back(std::move(o));
}

// Exact match, first one wins; nothing here refuses a second option with a name already in use, it
// would just not be found.
const App::Option* App::Find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

App::Read App::ReadWords(const std::vector<std::string>& args) const {
  Read read;
  WordReader reader(args);
  for (;;) {
    Token t = reader.Next();
    switch (t.kind) {
      case Token::kEnd:
        return read;
      case Token::kError:
        read.error = std::move(t.text);
        return read;
      case Token::kArg:
        read.error = "unexpected " + t.text;
        return read;
      case Token::kShort:
        read.error = "unknown short flag '" + t.text + "'";
        return read;
      case Token::kLong:
        break;
    }
    const Option* o = Find(t.text);
    bool negated = false;
    // The full name is looked up first, so an option really called "no-x" takes precedence over
    // the negative form of a switch "x".
    if (o == nullptr && std::string_view(t.text).starts_with("no-")) {
      o = Find(std::string_view(t.text).substr(3));
      if (o != nullptr && o->value != nullptr) o = nullptr;  // only switches have a "--no-" form
      negated = o != nullptr;
    }
    if (o == nullptr) {
      read.error = "unknown long flag '--" + t.text + "'";
      return read;
    }
    if (o->value == nullptr) {
      // The element is recorded before the stray value is refused, so "--help-long=x" still prints
      // the long help: Parse looks at that switch ahead of the reading error.
      read.elements.push_back({o, negated, {}});
      if (t.value) {
        read.error = "unexpected " + *t.value;
        return read;
      }
      continue;
    }
    if (t.value) {
      read.elements.push_back({o, false, std::move(*t.value)});
      continue;
    }
    // The value comes through the same reader, so "--name @file" takes the first word of the file.
    // A word starting with "-" is not accepted here: "--name -5" fails, whereas "--name=-5" and
    // "--name -- -5" work.
    Token v = reader.Next();
    if (v.kind == Token::kArg) {
      read.elements.push_back({o, false, std::move(v.text)});
      continue;
    }
    read.error = v.kind == Token::kError ? std::move(v.text)
                                         : "expected argument for flag '--" + t.text + "'";
    return read;
  }
}

CommandLineOutcome App::Parse(const std::vector<std::string>& args, const Widths& widths) {
  Read read = ReadWords(args);

  bool completion = false;
  for (const auto& e : read.elements) {
    if (e.option->builtin == App::Builtin::kCompletionBash) completion = !e.negated;
  }

  // Defaults first, through the same value parsing as given values; then the
  // given values in the order of the words. The first failure is kept.
  std::optional<std::string> value_error;
  std::vector<const Option*> given;
  for (const auto& e : read.elements) given.push_back(e.option);
  auto was_given = [&](const Option* o) {
    for (const Option* g : given) {
      if (g == o) return true;
    }
    return false;
  };
  for (const auto& o : options_) {
    if (value_error || o->value == nullptr || was_given(o.get())) continue;
    if (platform::Result<void> set = o->value->Set(o->default_value); !set) {
      value_error = set.error().message();
    }
  }
  std::vector<const Option*> stored;
  for (const auto& e : read.elements) {
    if (value_error) break;
    bool repeated = false;
    for (const Option* s : stored) repeated = repeated || s == e.option;
    if (repeated) {
      value_error = "flag '" + e.option->name + "' cannot be repeated";
      break;
    }
    stored.push_back(e.option);
    if (e.option->value == nullptr) continue;
    if (platform::Result<void> set = e.option->value->Set(e.value); !set) {
      value_error = set.error().message();
    }
  }

  CommandLineOutcome result;
  if (completion) {
    result.out = Completions(args);
    result.exit_status = 0;
    return result;
  }
  for (const auto& e : read.elements) {
    switch (e.option->builtin) {
      case App::Builtin::kHelpLong:
        result.out = UsageText(widths.out);
        break;
      case App::Builtin::kHelpMan:
        result.out = ManPage();
        break;
      case App::Builtin::kScriptBash:
        result.out = BashScript();
        break;
      case App::Builtin::kScriptZsh:
        result.out = ZshScript();
        break;
      default:
        continue;
    }
    result.exit_status = 0;
    return result;
  }
  if (read.error) {
    result.error = CommandLineError{ErrorKind::kReading, std::move(*read.error)};
    return result;
  }
  for (const auto& e : read.elements) {
    if (e.option->builtin == App::Builtin::kHelp) {
      result.err = UsageText(widths.err);
      result.exit_status = 0;
      return result;
    }
  }
  if (value_error) result.error = CommandLineError{ErrorKind::kValues, std::move(*value_error)};
  return result;
}

CommandLineOutcome App::Usage(const std::vector<std::string>& args, const Widths& widths) const {
  CommandLineOutcome result;
  Read read = ReadWords(args);
  if (read.error) {
    result.err = name_ + ": error: " + *read.error + "\n";
    result.exit_status = 1;
    return result;
  }
  result.err = UsageText(widths.err);
  return result;
}

}  // namespace platform::options
