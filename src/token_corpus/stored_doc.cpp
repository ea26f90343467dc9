// The cache entry format: compact JSON written here, read back by a strict
// parser of its own (an entry is trusted only when it is exactly what a
// writer could have produced, up to member order, white space and unknown
// members).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "token_corpus/corpus.h"
#include "token_corpus/corpus_internal.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvel {

std::string serialize_stored_doc(const CorpusDoc& doc) {
  std::string out = "{\"len\":" + std::to_string(doc.length) + ",\"terms\":[";
  for (size_t i = 0; i < doc.terms.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, doc.terms.term(i));
    out += ',';
    out += std::to_string(doc.terms.count_at(i));
    out += ']';
  }
  out += "]}";
  return out;
}

uint64_t max_stored_doc_bytes(uint64_t blob_size) {
  // Every distinct term has an occurrence of its own of at least the minimum
  // term length in the text, so there are at most size / min_len of them and
  // their source bytes add up to at most the size. A term is written as
  // `["term",count],`: 16 bytes of frame and count at most, and its bytes,
  // which lower-casing grows by half at most (no character of an identifier
  // needs a JSON escape) and a replaced invalid byte by 3. The object's frame
  // with its length takes 29 more.
  constexpr uint64_t kFrame = 29, kPerTerm = 16, kPerByte = 3;
  const uint64_t terms = blob_size / std::max<size_t>(corpus_min_term_len(), 1);
  if (blob_size > (UINT64_MAX - kFrame) / (kPerByte + kPerTerm)) return UINT64_MAX;
  return kFrame + kPerByte * blob_size + kPerTerm * terms;
}

namespace {

// Nesting deeper than this inside an unknown member makes the entry invalid
// rather than recursing further.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ == s_.size(); }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        // Fast path: no escapes.
        out.assign(s_.substr(start, i_ - start));
        ++i_;
        return is_valid_utf8(out);
      }
      if (c == '\\') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      ++i_;
    }
    out.assign(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return is_valid_utf8(out);
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // An unsigned 32-bit integer written as a JSON integer; a fraction, an
  // exponent, a sign or a larger value is refused.
  bool u32(uint32_t& out) {
    ws();
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') return false;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
      if (v > UINT32_MAX) return false;
      ++i_;
    }
    const size_t digits = i_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  // Any JSON value, checked and passed over.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    const char c = peek();
    std::string scratch;
    switch (c) {
      case '"': return string(scratch);
      case '{': {
        ++i_;
        if (eat('}')) return true;
        do {
          if (!string(scratch) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++i_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool terms(TermCounts& out) {
    if (!eat('[')) return false;
    if (eat(']')) {
      out.finish();
      return true;
    }
    std::string term;
    do {
      uint32_t count;
      if (!eat('[') || !string(term) || !eat(',') || !u32(count) || !eat(']')) return false;
      out.add(term, count);
    } while (eat(','));
    out.finish();
    return eat(']');
  }

 private:
  bool hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9')
        out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        out |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0')
      ++i_;
    else if (!digits())
      return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<CorpusDoc> parse_stored_doc(std::string_view text, std::string path) {
  Reader r(text);
  CorpusDoc doc;
  doc.path = std::move(path);
  bool have_len = false, have_terms = false;
  if (r.peek() == '[') {
    r.eat('[');
    if (!r.u32(doc.length) || !r.eat(',') || !r.terms(doc.terms) || !r.eat(']')) return std::nullopt;
    have_len = have_terms = true;
  } else {
    if (!r.eat('{')) return std::nullopt;
    if (!r.eat('}')) {
      std::string key;
      do {
        if (!r.string(key) || !r.eat(':')) return std::nullopt;
        if (key == "len") {
          if (have_len || !r.u32(doc.length)) return std::nullopt;
          have_len = true;
        } else if (key == "terms") {
          if (have_terms || !r.terms(doc.terms)) return std::nullopt;
          have_terms = true;
        } else if (!r.skip_value(1)) {
          return std::nullopt;
        }
      } while (r.eat(','));
      if (!r.eat('}')) return std::nullopt;
    }
  }
  r.ws();
  if (!have_len || !have_terms || !r.at_end()) return std::nullopt;
  return doc;
}

}  // namespace quorvel
