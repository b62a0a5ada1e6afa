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

// Whether a terminal or a log reader could take `rune` as control rather than
// text: the C0 controls (U+0000..U+001F), DEL (U+007F), the C1 controls
// (U+0080..U+009F, U+009B being a terminal's CSI), the line and paragraph
// separators U+2028 and U+2029 (line ends to JavaScript and some viewers), and
// the bidirectional controls that reorder what follows them (U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069).
bool IsTerminalControl(char32_t rune);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_PRINTABLE_H_
