// The prompt template language: substitution, conditionals, falsy values, no escaping, parse errors.
#include "ai/prompts/template.h"

#include <gtest/gtest.h>

namespace {

using ai::prompts::Data;
using ai::prompts::Template;

// A parse failure is recorded without stopping the test, and the marker text it returns then fails
// the caller's comparison too. The conditional in the message keeps error() from being read on a
// template that parsed.
std::string Render(std::string_view text, const Data& data) {
  auto t = Template::Parse("t", text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  if (!t) return "<parse error>";
  auto out = t->Execute(data);
  EXPECT_TRUE(out.has_value());
  return out.value_or("<exec error>");
}

TEST(TemplateTest, SubstitutesValuesAsTheyAre) {
  // The name holds quotes, an ampersand and angle brackets, so any escaping would change the
  // expected text.
  Data d = {{"Name", "林\"晚\" & 'x' + <b>"}, {"N", 5}, {"Neg", -12}, {"R", 2.5}, {"Whole", 3.0}, {"B", true},
            {"L", Data::array({"a", "b"})}};
  EXPECT_EQ(Render("[{{.Name}}]", d), "[林\"晚\" & 'x' + <b>]");
  // Whole shows that 3.0 prints as 3 while 2.5 keeps its fraction; a list prints its elements in
  // brackets with a space between.
  EXPECT_EQ(Render("{{.N}}/{{.Neg}}/{{.R}}/{{.Whole}}/{{.B}}/{{.L}}", d), "5/-12/2.5/3/true/[a b]");
  EXPECT_EQ(Render("a{{ .N }}b", d), "a5b");
  // A key the data lacks renders as nothing, also with no data at all.
  EXPECT_EQ(Render("<{{.Missing}}>", d), "<>");
  // nullptr becomes a JSON null here, which Execute must take like an empty object, although it
  // refuses an array.
  EXPECT_EQ(Render("<{{.Missing}}>", nullptr), "<>");
  // Text that only looks like markup stays.
  EXPECT_EQ(Render("{ROLE} {.N} }} {", d), "{ROLE} {.N} }} {");
}

TEST(TemplateTest, ConditionalBranches) {
  // A single end closes the whole chain, however many else-if branches it has, and the first true
  // condition wins even when later ones hold too.
  const char* src = "{{if .A}}a{{else if .B}}b{{else if .C}}c{{else}}none{{end}}";
  struct Case {
    Data data;
    const char* want;
  } cases[] = {
      {{{"A", 1}, {"B", 1}}, "a"},
      {{{"B", "x"}, {"C", 1}}, "b"},
      {{{"C", true}}, "c"},
      {Data::object(), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(src, c.data), c.want) << c.data.dump();
  EXPECT_EQ(Render("{{if .A}}yes{{end}}|", Data::object()), "|");
  // The else belongs to the innermost open if: A is set and B is not, so the inner else gives "a".
  EXPECT_EQ(Render("{{if .A}}{{if .B}}ab{{else}}a{{end}}{{end}}", {{"A", 1}}), "a");
}

TEST(TemplateTest, FalsyAndTruthyValues) {
  const char* src = "{{if .V}}T{{else}}F{{end}}";
  // Emptiness decides for strings and lists, not content: "0" and a list of one empty string are
  // both true. Numbers are false just at zero, so -1 and 0.5 are true.
  const std::pair<Data, const char*> cases[] = {
      {Data::object(), "F"},
      {{{"V", nullptr}}, "F"},
      {{{"V", ""}}, "F"},
      {{{"V", 0}}, "F"},
      {{{"V", 0.0}}, "F"},
      {{{"V", false}}, "F"},
      {{{"V", Data::array()}}, "F"},
      {{{"V", Data::object()}}, "F"},
      {{{"V", "0"}}, "T"},
      {{{"V", " "}}, "T"},
      {{{"V", -1}}, "T"},
      {{{"V", 0.5}}, "T"},
      {{{"V", true}}, "T"},
      {{{"V", Data::array({""})}}, "T"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(Render(src, data), want) << data.dump();
}

TEST(TemplateTest, ParseErrorsNameTheTemplateAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\n{{.X", "template: t:2: unclosed action"},
      {"{{if .X}}a", "template: t:1: unexpected EOF: {{if}} without {{end}}"},
      {"a\n\nb{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{if .X}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}} after {{else}}"},
      {"{{range .X}}{{end}}", "template: t:1: function \"range\" not defined"},
      {"{{printf \"%d\" .X}}", "template: t:1: function \"printf\" not defined"},
      {"{{if}}x{{end}}", "template: t:1: missing value for if"},
      {"{{if X}}x{{end}}", "template: t:1: unexpected \"X\" in command"},
      {"{{.}}", "template: t:1: unexpected \".\" in command"},
      {"{{.A.B}}", "template: t:1: unexpected \".A.B\" in command"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{- .X}}", "template: t:1: function \"-\" not defined"},
  };
  for (const auto& [src, want] : cases) {
    auto t = Template::Parse("t", src);
    // The assertion leaves the test here if the source parsed, since error() may be read just on a
    // failure.
    ASSERT_FALSE(t.has_value()) << src;
    EXPECT_EQ(t.error().message, want) << src;
  }
}

TEST(TemplateTest, FallbackDataFillsOnlyMissingKeys) {
  auto t = Template::Parse("t", "{{.A}}-{{.B}}");
  ASSERT_TRUE(t);
  Data vars = {{"A", "var"}, {"B", "var"}};
  // A is in both objects and the given value wins; B is found in the fallback alone.
  EXPECT_EQ(t->Execute({{"A", "given"}}, &vars).value(), "given-var");
  // This error comes from executing, so it names the template but no line.
  auto bad = t->Execute(Data::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "template: t: data must be an object, got array");
}

}  // namespace
