// Lexical terms, file classes, language profiles and lexical similarity edges.
// The builder's postings-based similarity is checked against a dense TF-IDF
// cosine computed here in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "edges/similarity/lexical.h"
#include "edges/similarity/lexical_internal.h"
#include "types/fragment.h"

namespace quorvel {
namespace {

// The fragment covers the single line start, so path and start together form its identity. Callers
// that put several fragments in one file must give each its own start.
Fragment fragment(const std::string& path, uint32_t start, const std::string& content) {
  Fragment f;
  f.id = FragmentId::make(path, start, start);
  f.content = make_shared_text(content);
  return f;
}

// ---- Terms and profiles ----

TEST(EdgesLexicalTerms, FileClasses) {
  // The extension is looked at before the name: license.py is code, while privacy.html and
  // EULA.pdf fall through to the legal words in their names. Directories do not count, so
  // legal/readme.rst is docs. A leading dot does not begin an extension, which makes .env generic
  // although local.env is data.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"src/app.py", "code"},       {"README.md", "docs"},          {"notes.txt", "docs"},
      {"paper.tex", "docs"},        {"guide.MARKDOWN", "docs"},     {"config.yml", "data"},
      {"data.jsonl", "data"},       {"local.env", "data"},          {".env", "generic"},
      {"LICENSE", "legal"},         {"COPYING-LICENSE", "legal"},   {"Terms_of_Use", "legal"},
      {"privacy.html", "legal"},    {"docs/EULA.pdf", "legal"},     {"Makefile", "generic"},
      {"legal/readme.rst", "docs"}, {"src/license.py", "code"},
  };
  for (const auto& [path, cls] : cases) EXPECT_EQ(lexical_file_class_text(lexical_file_class(path)), cls) << path;
}

TEST(EdgesLexicalTerms, StopListsFollowTheClass) {
  // The sizes are pinned so that a word added to or lost from either list shows up here; such a
  // change alters the terms of many fragments at once.
  EXPECT_EQ(lexical_stop_words().size(), 107u);
  EXPECT_EQ(code_stop_words().size(), 821u);
  auto terms = [](const std::string& path, const std::string& content) {
    const std::vector<Fragment> fs = {fragment(path, 1, content)};
    return lexical_terms_per_fragment(fs).at(0);
  };
  using V = std::vector<std::string>;
  // The same words fare differently by class: self and return vanish from Python code but survive
  // in JSON, and section is dropped from Markdown but kept in JSON.
  EXPECT_EQ(terms("a.py", "def __init__(self): return parse_config(x, ab)"), (V{"parse_config"}));
  EXPECT_EQ(terms("README.md", "A section on how to parse things"), (V{"parse", "things"}));
  EXPECT_EQ(terms("conf.json", "{\"self\": \"return\", \"section\": 1}"), (V{"self", "return", "section"}));
  // Terms are lowercased and repeats are kept, because the number of occurrences is the term
  // frequency used for the similarity.
  EXPECT_EQ(terms("notes.json", "Foo foo FOO"), (V{"foo", "foo", "foo"}));
  // Lowercasing leaves ß alone, so straße and strasse remain two different terms.
  EXPECT_EQ(terms("a.md", "Straße STRASSE straße"), (V{"straße", "strasse", "straße"}));
  // The minimum length is inclusive: with 3, abc stays and ab goes in both classes. The word class
  // is a stop word for code only, not for data.
  EXPECT_EQ(filter_lexical_terms({"ab", "abc", "class"}, 3, LexicalFileClass::Code), (V{"abc"}));
  EXPECT_EQ(filter_lexical_terms({"ab", "abc", "class"}, 3, LexicalFileClass::Data), (V{"abc", "class"}));
}

TEST(EdgesLexicalTerms, ProfilesAndPairWeights) {
  struct Case {
    std::string path;
    double floor, ceiling;
  };
  const std::vector<Case> cases = {
      {"a.py", 0.1, 0.2},   {"a.rs", 0.05, 0.1}, {"a.sh", 0.1, 0.18},  {"a.ps1", 0.1, 0.18},
      {"a.tsx", 0.1, 0.18}, {"a.css", 0.08, 0.15}, {"Makefile", 0.08, 0.15}, {".bashrc", 0.08, 0.15},
      {"a.H", 0.08, 0.15},  {"a.kt", 0.05, 0.12},
  };
  for (const Case& c : cases) {
    const LexicalProfile p = lexical_profile(c.path);
    EXPECT_DOUBLE_EQ(p.floor, c.floor) << c.path;
    EXPECT_DOUBLE_EQ(p.ceiling, c.ceiling) << c.path;
  }
  // The weight rises in a straight line from the floor at similarity 0.3 to the ceiling at 1. For
  // Python, 0.65 is halfway, (0.65 - 0.3) / 0.7 = 0.5, so the result is 0.1 + 0.5 * 0.1 = 0.15.
  // Below 0.3 it is 0.
  EXPECT_NEAR(lexical_weight_for_pair("a.py", "b.py", 0.65), 0.15, 1e-12);
  EXPECT_EQ(lexical_weight_for_pair("a.py", "b.py", 0.29), 0.0);
  EXPECT_NEAR(lexical_weight_for_pair("a.py", "b.py", 0.3), 0.1, 1e-12);
  // With mixed languages the higher profile applies whichever file comes first: Python and Rust
  // reach 0.2 at the top and start from 0.1, while two Rust files stay at 0.1 even for similarity
  // 1.
  EXPECT_NEAR(lexical_weight_for_pair("a.py", "b.rs", 1.0), 0.2, 1e-12);
  EXPECT_NEAR(lexical_weight_for_pair("a.rs", "b.py", 0.3), 0.1, 1e-12);
  EXPECT_NEAR(lexical_weight_for_pair("a.rs", "b.rs", 1.0), 0.1, 1e-12);
}

// ---- Builder ----

// Filler fragments whose terms are their own.
void add_filler(std::vector<Fragment>& fs, size_t n) {
  for (size_t i = 0; i < n; ++i) fs.push_back(fragment("filler" + std::to_string(i) + ".py", 1, "zqfill" + std::to_string(i)));
}

// A term may be held by at most floor(0.15 * n) fragments, and by one at the least. With 13
// fragments that is floor(1.95) = 1, so no term can be shared; 14 give floor(2.1) = 2, the first
// size at which a pair can have a term in common.
TEST(EdgesLexical, FewerThanFourteenFragmentsGiveNoEdges) {
  std::vector<Fragment> fs = {fragment("a.py", 1, "alphaword betaword"), fragment("b.py", 1, "alphaword betaword")};
  add_filler(fs, 11);
  EXPECT_TRUE(LexicalEdgeBuilder().build(fs, std::nullopt).empty());
  EXPECT_TRUE(LexicalEdgeBuilder().build(std::span<const Fragment>(), std::nullopt).empty());
}

TEST(EdgesLexical, IdenticalFragmentsGetTheCeiling) {
  // Two fragments of one file with the same kept terms: similarity 1, so the
  // earlier offers the ceiling and the later half of it.
  std::vector<Fragment> fs = {fragment("a.py", 1, "alphaword betaword alphaword"),
                              fragment("a.py", 9, "betaword alphaword alphaword return")};
  add_filler(fs, 14);
  // Both texts count alphaword twice and betaword once. Their order has no effect, and return is a
  // stop word, so the vectors are equal.
  const EdgeMap edges = LexicalEdgeBuilder().build(fs, std::nullopt);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_NEAR(*edges.weight(fs[0].id, fs[1].id), 0.2, 1e-6);
  EXPECT_NEAR(*edges.weight(fs[1].id, fs[0].id), 0.1, 1e-6);
}

TEST(EdgesLexical, TermsHeldByMoreThanOneHundredFragmentsAddNothing) {
  // In a corpus of 700 the frequency limit is 105, which admits a term held by 100 or by 101
  // fragments. The difference between the two rounds therefore comes from the separate limit of
  // 100 holders.
  for (size_t sharing : {100u, 101u}) {
    std::vector<Fragment> fs;
    for (size_t i = 0; i < sharing; ++i) fs.push_back(fragment("s" + std::to_string(i) + ".py", 1, "sharedword"));
    add_filler(fs, 700 - sharing);
    const EdgeMap edges = LexicalEdgeBuilder().build(fs, std::nullopt);
    if (sharing == 100) {
      EXPECT_EQ(edges.size(), 100u * 5u) << "each sharing fragment keeps its five best";
    } else {
      EXPECT_TRUE(edges.empty());
    }
  }
}

// The dense oracle: TF-IDF vectors over the kept terms, cosine over the terms
// held by 2 to 100 fragments, then the candidate lists and the top five.
using EdgeList = std::map<std::pair<size_t, size_t>, double>;

// Returns the weight for each (source, target) pair of indexes into docs. max_candidates receives
// the length of the longest neighbour list before the cut to five, so the caller can tell whether
// the cut was exercised.
EdgeList dense_oracle(const std::vector<std::vector<std::string>>& docs, const std::vector<std::string>& paths,
                      size_t* max_candidates) {
  const size_t n = docs.size();
  std::map<std::string, size_t> df;
  std::vector<std::map<std::string, double>> tf(n);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& t : docs[i]) tf[i][t] += 1.0;
    for (const auto& [t, c] : tf[i]) ++df[t];
  }
  // For the 60 documents of the test this is 9. A term in 9 of them has an idf of ln(61 / 10) + 1,
  // about 2.81, and passes the minimum of 2 as well.
  const double max_df = std::floor(std::max(0.15 * static_cast<double>(n), 1.0));
  std::vector<std::map<std::string, double>> vec(n);
  for (size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (const auto& [t, c] : tf[i]) {
      const double idf = std::log((n + 1.0) / (static_cast<double>(df[t]) + 1.0)) + 1.0;
      if (static_cast<double>(df[t]) > max_df || idf < 2.0) continue;
      vec[i][t] = idf * c;
      // Only terms that pass the filter enter the norm. If none does, the vector is empty and the
      // loop below has nothing to divide by the zero norm.
      norm += idf * c * idf * c;
    }
    for (auto& [t, w] : vec[i]) w /= std::sqrt(norm);
  }
  std::map<std::string, size_t> holders;
  for (const auto& v : vec) {
    for (const auto& [t, w] : v) ++holders[t];
  }
  std::vector<std::vector<std::pair<double, size_t>>> lists(n);
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = a + 1; b < n; ++b) {
      double s = 0.0;
      for (const auto& [t, w] : vec[a]) {
        auto it = vec[b].find(t);
        // A term with more than 100 holders is left out of the product but remains in the norm, so
        // it lowers the similarity instead of vanishing without trace.
        if (it != vec[b].end() && holders[t] <= 100) s += w * it->second;
      }
      if (s < 0.3) continue;
      // The builder need not agree with double precision to the last digit. A pair this close to
      // 0.3 could fall on different sides in the two computations, so such a corpus is rejected.
      EXPECT_GT(std::abs(s - 0.3), 1e-4) << "corpus too close to the threshold";
      const double w = lexical_weight_for_pair(paths[a], paths[b], s);
      lists[a].push_back({w, b});
      // Since a comes before b, the earlier fragment offers the full weight and the later one half
      // of it. The lists are cut separately, so one direction of a pair may survive without the
      // other.
      lists[b].push_back({w * 0.5, a});
    }
  }
  EdgeList out;
  *max_candidates = 0;
  for (size_t a = 0; a < n; ++a) {
    auto& l = lists[a];
    *max_candidates = std::max(*max_candidates, l.size());
    // Best weight first, and the lower index on a tie, which makes the order fully determined.
    std::sort(l.begin(), l.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    if (l.size() > 5) {
      // Entries 4 and 5 are the fifth and sixth best. Were they nearly equal, rounding could
      // decide which one is kept, and the comparison with the builder would be unreliable.
      EXPECT_GT(l[4].first - l[5].first, 1e-5) << "corpus has a near tie at the five-neighbour cut";
    }
    for (size_t k = 0; k < std::min<size_t>(5, l.size()); ++k) out[{a, l[k].second}] = l[k].first;
  }
  return out;
}

// The builder's edges on `fs` are `want`, and the same on a second run.
void check_lexical_edges(const std::vector<Fragment>& fs, const EdgeList& want) {
  const EdgeMap edges = LexicalEdgeBuilder().build(fs, std::nullopt);
  EdgeList got;
  for (const auto& [pair, w] : edges) {
    EXPECT_GT(w, 0.0);
    // Turns a fragment id back into its index, which works only if fragment i was created with
    // start line i + 1. The path would not do, since several fragments share one.
    got[{pair.source.start_line - 1, pair.target.start_line - 1}] = w;
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, w] : want) {
    auto it = got.find(k);
    ASSERT_NE(it, got.end()) << k.first << " -> " << k.second;
    EXPECT_NEAR(it->second, w, 1e-5) << k.first << " -> " << k.second;
  }
  // The result does not depend on scheduling.
  const EdgeMap again = LexicalEdgeBuilder().build(fs, std::nullopt);
  ASSERT_EQ(again.size(), edges.size());
  // The second run is compared exactly, without a tolerance, so even a different order of
  // summation that changed the last bit would fail here.
  for (const auto& [pair, w] : edges) EXPECT_EQ(again.weight(pair.source, pair.target), w);
}

TEST(EdgesLexical, MatchesADenseCosineOracle) {
  // Six clusters of ten fragments; each fragment draws four words of its
  // cluster's eight with counts 1 to 3, and now and then a word of the next
  // cluster. Half the files are Python, half Rust.
  std::mt19937 rng(20240611);
  std::vector<std::vector<std::string>> docs;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (size_t c = 0; c < 6; ++c) {
    for (size_t k = 0; k < 10; ++k) {
      std::vector<std::string> words;
      std::set<size_t> picked;
      while (picked.size() < 4) picked.insert(rng() % 8);
      for (size_t w : picked) {
        const size_t count = 1 + rng() % 3;
        for (size_t r = 0; r < count; ++r) words.push_back("zqc" + std::to_string(c) + "w" + std::to_string(w));
      }
      // The stray word links neighbouring clusters, with the last one wrapping round to the first:
      // (5 + 1) % 6 = 0.
      if (rng() % 4 == 0) words.push_back("zqc" + std::to_string((c + 1) % 6) + "w" + std::to_string(rng() % 8));
      // How std::shuffle draws from the generator is left to the standard library, so the corpus
      // may differ between platforms. The margin checks in dense_oracle and the assertions on its
      // result tell when a corpus does not suit the test.
      std::shuffle(words.begin(), words.end(), rng);
      std::string content;
      for (const auto& w : words) content += w + " ";
      const std::string path = "m" + std::to_string(docs.size() % 7) + ((docs.size() % 2) ? ".rs" : ".py");
      contents.push_back(content);
      docs.push_back(words);
      paths.push_back(path);
    }
  }
  size_t max_candidates = 0;
  const EdgeList want = dense_oracle(docs, paths, &max_candidates);
  ASSERT_GT(max_candidates, 5u) << "the corpus must exercise the five-neighbour cap";
  ASSERT_FALSE(want.empty());

  // As they are, and each after 600 KB of a stop word: more text than the
  // builder reads in one batch.
  for (const size_t padding : {size_t{0}, size_t{600'000}}) {
    SCOPED_TRACE(padding);
    std::vector<Fragment> fs;
    for (size_t i = 0; i < docs.size(); ++i) {
      std::string text;
      // Each repetition takes 5 bytes, so 600,000 bytes need 120,000 of them. As self is dropped
      // from code, the terms stay the same and the edges computed without padding still apply.
      for (size_t k = 0; k < padding / 5; ++k) text += "self ";
      fs.push_back(fragment(paths[i], static_cast<uint32_t>(i + 1), text + contents[i]));
    }
    check_lexical_edges(fs, want);
  }
}

TEST(EdgesLexical, NameAndKinds) {
  LexicalEdgeBuilder b;
  EXPECT_EQ(b.name(), "lexical");
  EXPECT_EQ(b.category(), std::nullopt);
  EXPECT_FALSE(b.is_fallback());
  EXPECT_TRUE(b.emitted_kinds().empty());
  EXPECT_EQ(make_lexical_edge_builder()->name(), "lexical");
}

}  // namespace
}  // namespace quorvel
