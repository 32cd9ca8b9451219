/*
 * Copies main's argument bytes unchanged, then delegates to the private constructor.
 */
#include "cli/program/utf8_arguments.h"

namespace brannoc::cli {

Utf8Arguments::Utf8Arguments(int argc, const char* const* argv)
    : Utf8Arguments(std::vector<std::string>(argv, argv + argc)) {}

}  // namespace brannoc::cli
