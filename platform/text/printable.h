// Which characters print as themselves.
//
// The rule is Go's unicode.IsPrint: letters, marks, numbers, punctuation and
// symbols (Unicode categories L, M, N, P, S) and the ASCII space print;
// controls, format characters, separators other than the ASCII space,
// surrogates, private-use and unassigned code points do not. Above U+007F the
// answer comes from nonprintable_table.inc, generated from the Unicode
// database by gen_nonprintable.py beside it (the file names the Unicode
// version). Pure function; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_PRINTABLE_H_
#define SCOPEGATE_PLATFORM_TEXT_PRINTABLE_H_

namespace platform {

// Whether `rune` prints as itself (see above). Values above U+10FFFF do not.
bool IsPrintable(char32_t rune);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_PRINTABLE_H_
