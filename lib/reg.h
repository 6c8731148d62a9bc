// Pattern expressions: the program's one text-extraction language.
//
// A program is a comma-separated list of steps, each a POSIX extended regular
// expression between slashes:
//   /re/  or  m/re/   match step: the working text becomes its first match
//   s/re/text/        substitution: the first match is replaced by text
//                     (taken literally, no back-references)
// Blanks (space, tab) may surround steps; a trailing comma is accepted. There
// is no escape for "/": the first "/" always ends a field.
//
// The regular expressions are case-sensitive; a line feed is an ordinary
// character ("." and "[^0-9]" match it, "^"/"$" anchor the whole text).
// The leftmost-longest match is taken; an empty match counts as no match.
#pragma once

// Largest working text, step field and result, in characters.
#define LIB3G_REG_MAX 2047

// Runs program over input and delivers the working text into out.
//   0: the program ran to its end, or stopped at a format error (the text as
//      transformed so far is delivered), or a match step found nothing (out
//      is left exactly as it was).
//  -1: a regular expression does not compile, or the regular expression
//      library could not compile or search it in bounded time (out is left
//      as it was): adjacent repetition operators ("a+*", "()++"),
//      back-references, an anchor (^ $ \b \B \< \> \` \') in a repeated
//      part that can match the empty text ("($)+"), more than 16 anchors, or
//      repetitions of repetitions that make an automaton of more than 4096
//      copies of its atoms (repeated parts that can match the empty text
//      count squared).
// outsize <= 0 copies the whole result with its terminator; a positive outsize
// copies at most outsize characters (terminated only when shorter), so callers
// clear the buffer and pass one less than its size. out may be input itself.
int lib3g_reg_exec(const char *input, const char *program, char *out, int outsize);
