// Every language builder polls the run while it links: a run that expires
// mid-way keeps the edges of the fragments handled so far.
#include <gtest/gtest.h>

#include <functional>

#include "edges/semantic/dart.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/jvm.h"
#include "edges/semantic/php.h"
#include "edges/semantic/ruby.h"
#include "edges/semantic/swift.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

// The fragments form a chain in which each one names the next, so an edge from f(i) to f(i+1)
// shows that fragment i was handled. Comparing an early link with a late one tells how far a
// stopped build came.
TEST(LanguageBuilders, StopWhenTheRunExpires) {
  struct Case {
    // Owning the builder makes the struct move-only, so the cases are pushed one by one; an
    // initializer list would have to copy them.
    std::unique_ptr<EdgeBuilder> builder;
    std::string extension;
    // The text of fragment i, which names fragment i + 1.
    std::function<std::string(const std::string&, const std::string&)> text;
  };
  std::vector<Case> cases;
  cases.push_back({make_jvm_edge_builder(), ".java",
                   [](const std::string& a, const std::string& b) { return "class C" + a + " extends C" + b + " {}\n"; }});
  cases.push_back({make_php_edge_builder(), ".php",
                   [](const std::string& a, const std::string& b) { return "class C" + a + " extends C" + b + " {}\n"; }});
  cases.push_back({make_dart_edge_builder(), ".dart",
                   [](const std::string& a, const std::string& b) { return "class C" + a + " extends C" + b + " {}\n"; }});
  cases.push_back({make_dotnet_edge_builder(), ".cs",
                   [](const std::string& a, const std::string& b) { return "class C" + a + " : C" + b + "\n"; }});
  // Ruby constants hold no digits.
  cases.push_back({make_ruby_edge_builder(), ".rb", [](std::string a, std::string b) {
                     // Turns each digit into a letter, 0 to a and 9 to j, so 12 gives the class
                     // Cbc. The lambda takes its strings by value because it rewrites them.
                     for (std::string* s : {&a, &b})
                       for (char& ch : *s) ch = static_cast<char>('a' + (ch - '0'));
                     return "class C" + a + " < C" + b + "\nend\n";
                   }});
  cases.push_back({make_swift_edge_builder(), ".swift",
                   [](const std::string& a, const std::string& b) { return "class C" + a + ": C" + b + " {}\n"; }});
  for (const Case& c : cases) {
    std::vector<semantic_test::Row> rows;
    // The chain has to be long enough for the stop to fall after f0 is linked and before f500 is.
    // The last fragment names C600, which nothing declares.
    for (int i = 0; i < 600; ++i)
      rows.push_back({"f" + std::to_string(i) + c.extension, c.text(std::to_string(i), std::to_string(i + 1))});
    const std::vector<Fragment> frags = semantic_test::fragments(rows);
    const EdgeMap full = c.builder->build(frags, std::nullopt);
    const EdgeMap stopped = semantic_test::build_stopping_at_poll(*c.builder, frags, 2);
    const std::string first = "f0" + c.extension, second = "f1" + c.extension;
    EXPECT_TRUE(semantic_test::weight(stopped, first, second).has_value()) << c.builder->name();
    EXPECT_FALSE(semantic_test::weight(stopped, "f500" + c.extension, "f501" + c.extension).has_value())
        << c.builder->name();
    // The control: the late link exists in an unstopped build, so its absence above is due to the
    // stop.
    EXPECT_TRUE(semantic_test::weight(full, "f500" + c.extension, "f501" + c.extension).has_value())
        << c.builder->name();
  }
}

}  // namespace
}  // namespace quorvel
