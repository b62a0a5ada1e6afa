/*
 * Builds the word from a copy, lower-casing from index 1 so the first byte keeps its case.
 */
#include "platform/text/method_word.h"

#include "platform/text/ascii.h"

namespace platform {

std::string MethodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 1; i < word.size(); ++i) word[i] = AsciiToLower(word[i]);
  return word;
}

}  // namespace platform
