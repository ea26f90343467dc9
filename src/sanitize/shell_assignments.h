#pragma once
// The values a shell script assigns to its variables, found as the shell
// reads the script's words rather than line by line.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace quorvel {

// Bytes [begin, end) of a script: the value of one assignment.
struct ShellValue {
  size_t begin;
  size_t end;
};

// The values that the script `text` assigns, in text order and disjoint:
// - of every assignment word ("NAME=value", "NAME+=value", "NAME[i]=value")
//   where the shell takes it as one: before a command's name (at a line's
//   start, after an operator such as ";", "&&", "||", "|", "(" or ")", or a
//   reserved word such as "then", "do", "!" or "time"), among the arguments
//   of export, declare, typeset, local and readonly (after any number of
//   option words, and in quotes too), and before the command that env runs;
// - of every "${NAME=value}" and "${NAME:=value}" expansion, wherever it
//   stands outside single quotes.
// A value runs to the end of its word, over line breaks inside its quotes,
// parentheses or expansions. A word that is a command's argument ("echo
// NAME=value", "[ "$A" == "b" ]") assigns nothing. The script is read as
// the shell reads it, and again with each line read afresh unless a value
// or a line continuation runs on to it, so that a quote taken wrongly (an
// apostrophe in a here-document) hides no later line's values; nesting
// past a bound masks the rest of its line. `stopped` is asked once per
// line: when it answers true the reading ends.
std::vector<ShellValue> shell_assigned_values(std::string_view text, const std::function<bool()>& stopped);

}  // namespace quorvel
