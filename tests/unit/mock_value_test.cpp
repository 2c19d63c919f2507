// Text forms of decoded values: the comparison/substitution text and the body encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mock/value.hpp"

using kestrove::mock::encodeJson;
using kestrove::mock::Value;
using kestrove::mock::valueText;

namespace {

struct NumCase {
  double in;
  const char* text;
};

// The fixed form covers 0.0001 up to below 1000000: 999999 is written out, 1000000 becomes "1e+06"
// and 0.00001 becomes "1e-05". The exponent has at least two digits. The digits are the fewest
// that read back as the same double, hence sixteen threes for 1/3.
TEST(ValueText, NumbersUseShortestFormWithExponentOutsideTheUsualRange) {
  const NumCase cases[] = {
      {100, "100"},         {250000, "250000"},      {1000000, "1e+06"},    {2500000, "2.5e+06"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},      {2.5, "2.5"},          {0, "0"},
      {-1.5, "-1.5"},       {123456, "123456"},      {999999, "999999"},    {1234567, "1.234567e+06"},
      {1e21, "1e+21"},      {1e100, "1e+100"},       {0.1, "0.1"},          {-0.00001234, "-1.234e-05"},
      {7, "7"},             {12.0, "12"},            {0.000123, "0.000123"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueText(Value(c.in)), c.text) << c.in;
}

TEST(ValueText, OtherKinds) {
  EXPECT_EQ(valueText(Value("abc")), "abc");
  EXPECT_EQ(valueText(Value(int64_t(42))), "42");
  EXPECT_EQ(valueText(Value(int64_t(-7))), "-7");
  EXPECT_EQ(valueText(Value(true)), "true");
  EXPECT_EQ(valueText(Value(false)), "false");
  EXPECT_EQ(valueText(Value(nullptr)), "<nil>");
  // Lists and maps are written with spaces between items and no quotes around strings. Map keys
  // come out sorted, and nested numbers follow the same rule as single ones, so 1.0 gives "1".
  EXPECT_EQ(valueText(Value::parse(R"(["a", 1.0])")), "[a 1]");
  EXPECT_EQ(valueText(Value::parse(R"({"b": 2.0, "a": "x", "c": [true, null]})")), "map[a:x b:2 c:[true <nil>]]");
  EXPECT_EQ(valueText(Value::array()), "[]");
  EXPECT_EQ(valueText(Value::object()), "map[]");
}

TEST(EncodeJson, SortedCompactEscapedWithNumberForms) {
  struct Case {
    Value in;
    const char* out;
  };
  // JSON numbers switch form elsewhere than valueText does: 1e20 is written out and 1e21 is not,
  // and 1e-7 has an unpadded exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so integers must not pass through one.
  const Case cases[] = {
      {Value::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
      {Value("<a>&\"\\\n\t\x01"), R"("\u003ca\u003e\u0026\"\\\n\t\u0001")"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(0.000001), "0.000001"},
      {Value(0.0000001), "1e-7"},
      {Value(12345678901234567890.0), "12345678901234567000"},
      {Value(2.5), "2.5"},
      {Value(3.0), "3"},
      {Value(int64_t(9007199254740993)), "9007199254740993"},
      {Value::parse(R"([1, "x", null, true, {}, []])"), R"([1,"x",null,true,{},[]])"},
      {Value("é\u2028"), "\"é\\u2028\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(encodeJson(c.in, out));
    EXPECT_EQ(out, c.out);
  }
}

TEST(EncodeJson, InvalidUtf8IsReplacedAndNaNRefused) {
  std::string out;
  // The literal is split because "\xffb" would be read as one longer hex escape. The stray byte
  // becomes the escape for U+FFFD.
  ASSERT_TRUE(encodeJson(Value(std::string("a\xff") + "b"), out));
  EXPECT_EQ(out, "\"a\\ufffdb\"");
  out.clear();
  // JSON has no form for NaN, so encoding reports failure.
  EXPECT_FALSE(encodeJson(Value(std::numeric_limits<double>::quiet_NaN()), out));
}

}  // namespace
