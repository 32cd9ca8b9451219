// The program's command-line arguments in UTF-8, the encoding every text of the program is in.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brannoc::cli {

// The arguments of this process, program name first, as texts this value owns, in the argc/argv
// form the option parser takes. On POSIX systems they are main's argv bytes as they are: a file's
// name there is bytes and need not be UTF-8. On Windows main's argv is in the ANSI code page, which
// turns every character outside it into another or into '?'; they are read from the system's
// UTF-16 command line instead.
class Utf8Arguments {
 public:
  // From main's own `argc` and `argv`; nothing here points into them afterwards.
  Utf8Arguments(int argc, const char* const* argv);
  // Values() points into the texts: the value stays where it was made.
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;

  int Count() const { return static_cast<int>(texts_.size()); }
  // Count() texts followed by a null pointer, as main's argv; valid while this value lives.
  const char* const* Values() const { return values_.data(); }

 private:
  explicit Utf8Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (const std::string& text : texts_) values_.push_back(text.c_str());
    values_.push_back(nullptr);
  }

  std::vector<std::string> texts_;
  std::vector<const char*> values_;
};

}  // namespace brannoc::cli
