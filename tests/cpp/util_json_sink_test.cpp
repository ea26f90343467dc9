// A document written through the sinks: the text sink writes the bytes that
// dump_json writes of the model sink's result, and a full sink stops a list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_sink.h"

namespace quorvel {
namespace {

// Nested objects and arrays, empty ones, every kind of value, a part given
// as a model, text that needs escaping and text that is not UTF-8.
void write_sample(JsonSink& sink) {
  sink.begin_object();
  put_string(sink, "name", "caf\xc3\xa9 \"q\"\n\x01 raw\xff");
  put_count(sink, "count", 18446744073709551615ull);
  put_real(sink, "ratio", 0.1);
  put_real(sink, "big", 2.5e16);
  put_real(sink, "nan", std::nan(""));
  put_real(sink, "inf", std::numeric_limits<double>::infinity());
  put_bool(sink, "yes", true);
  sink.key("nothing");
  sink.null();
  put_strings(sink, "empty", {});
  put_strings(sink, "files", {"a.py", "b/c.py"});
  sink.key("entries");
  sink.begin_array(2);
  sink.begin_object();
  sink.end_object();
  sink.begin_object();
  put_string(sink, "path", "x");
  sink.key("nested");
  sink.begin_array(0);
  sink.begin_array(1);
  sink.unsigned_number(3);
  sink.end_array();
  sink.end_array();
  sink.end_object();
  sink.end_array();
  sink.key("part");
  sink.value(Json{{"k", {1, 2.0, "s"}}});
  sink.end_object();
}

TEST(JsonSink, TextIsTheDumpOfTheModel) {
  JsonModelSink model;
  write_sample(model);
  std::string text;
  JsonTextSink sink(text);
  write_sample(sink);
  EXPECT_EQ(text, dump_json(model.result()));
  EXPECT_NE(text.find("\"nan\":null,\"inf\":null"), std::string::npos);
  EXPECT_NE(text.find("\"entries\":[{},{\"path\":\"x\",\"nested\":[[3]]}]"), std::string::npos);
}

TEST(JsonSink, AFullTextSinkEndsItsListEarly) {
  std::string text;
  JsonTextSink sink(text, [](const std::string& written) { return written.size() > 12; });
  sink.begin_object();
  put_strings(sink, "files", {"aaaa", "bbbb", "cccc", "dddd"});
  sink.end_object();
  EXPECT_EQ(text, "{\"files\":[\"aaaa\"]}");
  EXPECT_TRUE(sink.full());
}

}  // namespace
}  // namespace quorvel
