#pragma once
// Splits an agent's shell command into words, control operators and output
// markers by the quoting, escaping, comment, redirection and here-document
// rules of a POSIX shell, without expanding anything: `$`, backquotes and
// command substitutions stay in the words as written. It never fails.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::hook {

// A token: a word (after quote removal), an operator ("&&", "&", "||",
// "|&", "|", ";;", ";", "(", ")"; ";" also stands for an unquoted line feed)
// or the output marker. Never empty.
using ShellToken = std::string;

// Standard output of the current command goes to a file at this point.
inline constexpr std::string_view kOutputFileMarker = "\x01>file";

// The tokens of one command kept as one text and the end of each token in
// it, so that a long command costs a few bytes per token, not a string each.
// The text holds at most 4 GiB: a token that would pass that is refused.
class ShellTokenList {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  // False (and nothing kept) when the text would pass 4 GiB.
  bool push(std::string_view token) {
    if (token.size() > kMaxText - text_.size()) return false;
    text_.append(token);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    return true;
  }
  void reserve_text(size_t bytes) { text_.reserve(bytes < kMaxText ? bytes : kMaxText); }

 private:
  static constexpr size_t kMaxText = UINT32_MAX;
  std::string text_;
  std::deque<uint32_t> ends_;  // grows without copying what it holds
};

// The tokens of the command. The tokenizer polls the calling thread's run
// as it reads: once the hook's time is spent it stops, and the list holds
// the tokens found so far; so it does when the list is full (4 GiB of
// tokens, far more than the hook's time lets it read).
ShellTokenList shell_token_list(std::string_view command);

}  // namespace quorvel::hook
