#pragma once
// The git, gh and search-program calls of one shell command, found without
// running anything: the command is tokenized and walked once, following its
// directory changes (cd, pushd, popd), subshell parentheses and simple
// variable assignments. What depends on run-time values is marked unresolved.
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hook/shell_tokens.h"

namespace quorvel::hook {

struct CommandInvocation {
  // git: the subcommand ("grep" is "git grep"); gh: "gh " + subcommand;
  // rg, ag, ack, grep, egrep, fgrep: "grep".
  std::string name;
  std::vector<std::string> args;  // after the subcommand (the program for searches), no output markers
  // The directory the call runs in as far as the command changed it; absent
  // means the event's working directory, a relative text is relative to it.
  std::optional<std::string> cwd;
  bool output_redirected = false;  // to a file or into a pipe
  bool cwd_unresolved = false;     // the directory cannot be known; `cwd` is not to be trusted
};

std::vector<CommandInvocation> extract_command_invocations(std::string_view command);

// The arguments of one call as the walk meets it: the tokens of its simple
// command after the subcommand (after the program for searches), output
// markers left out. A view into the walk's tokens, read in order.
class CallArgs {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using reference = std::string_view;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    iterator(const ShellTokenList* tokens, size_t at, size_t end) : tokens_(tokens), at_(at), end_(end) { skip_markers(); }
    std::string_view operator*() const { return (*tokens_)[at_]; }
    iterator& operator++() {
      ++at_;
      skip_markers();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    void skip_markers() {
      while (at_ < end_ && (*tokens_)[at_] == kOutputFileMarker) ++at_;
    }
    const ShellTokenList* tokens_ = nullptr;
    size_t at_ = 0;
    size_t end_ = 0;
  };

  CallArgs(const ShellTokenList& tokens, size_t from, size_t end) : tokens_(&tokens), from_(from), end_(end) {}
  iterator begin() const { return iterator(tokens_, from_, end_); }
  iterator end() const { return iterator(tokens_, end_, end_); }
  bool empty() const { return begin() == end(); }

 private:
  const ShellTokenList* tokens_;
  size_t from_;
  size_t end_;
};

// One recognised call, as `CommandInvocation` has it, while the walk is at
// it: its texts live only for the visit.
struct InvocationView {
  std::string_view name;
  CallArgs args;
  const std::optional<std::string>& cwd;
  bool output_redirected = false;
  bool cwd_unresolved = false;
};

// Calls `visit` with each call of the command in command order, until it
// returns false. Nothing is kept from one call to the next, so a long
// command costs its tokens and no more. The walk polls the calling thread's
// run and stops once the hook's time is spent.
void visit_command_invocations(std::string_view command, const std::function<bool(const InvocationView&)>& visit);

using ShellVariables = std::unordered_map<std::string, std::string>;

// `$NAME` and `${NAME}` references to known variables replaced by their
// values; the expansion stops early once the text is longer than 4096 bytes
// (the walk has no use for a text that long).
std::string expand_known_variables(std::string_view text, const ShellVariables& variables);
// "~" and "~/rest" with HOME (trailing '/' removed); anything else unchanged.
std::string expand_home(std::string_view text);
// `path` under `base` (trailing '/' of the base removed); the path itself
// without a base or when it is absolute. Nothing is normalised.
std::string join_directory(const std::optional<std::string>& base, std::string_view path);

}  // namespace quorvel::hook
