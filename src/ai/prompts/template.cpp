/*
 * Turns template text into a tree of nodes and renders that tree against JSON data. Parse drives
 * the Parser, which cuts the source into text and action tokens and then builds nodes by recursive
 * descent; the finished tree sits behind a shared pointer to const, so copies of a Template share
 * it. Execute goes through ExecuteTo, which checks the kinds of data and fallback before Run walks
 * the nodes, looks keys up and appends values. Syntax errors therefore surface at parse time with
 * a line number, while rendering treats a missing key as empty.
 */
#include "ai/prompts/template.h"

#include <fmt/format.h>

#include <vector>

namespace ai::prompts {

struct Template::Node {
  enum class Kind { Text, Field, If } kind = Kind::Text;
  std::string text;  // Text: the bytes; Field: the key
  struct Branch {
    std::string key;  // empty for the else branch
    std::vector<Node> body;
  };
  // Kept in source order, and the first true one is rendered: "{{if .A}}x{{else if
  // .B}}y{{else}}z{{end}}" gives the keys "A", "B" and "".
  std::vector<Branch> branches;  // If
};

struct Template::Tree {
  std::string name;
  std::vector<Node> nodes;
};

namespace {

using Node = Template::Node;

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }
// Bytes from 0x80 up are accepted so that keys may hold UTF-8 letters; the cast is needed because
// plain char may be signed and would then never compare as that large.
bool IsIdentChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
         static_cast<unsigned char>(ch) >= 0x80;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// One lexed piece: a run of text or one action with its line.
struct Token {
  enum class Kind { Text, Action } kind;
  std::string text;  // the text, or the action's words without braces and trim marks
  // Text tokens carry 0 here, since errors are reported for actions.
  int line = 1;
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // ParseList also returns at an "end" or "else" word, which at this outermost level has no open
  // {{if}} to belong to, so "a{{end}}" fails with "unexpected {{end}}".
  util::Result<std::vector<Node>> Run() {
    if (auto st = Lex(); !st) return std::unexpected(st.error());
    std::vector<Node> nodes;
    std::string stop;
    int stop_line = 0;
    if (auto st = ParseList(nodes, stop, stop_line); !st) return std::unexpected(st.error());
    if (!stop.empty()) return Fail(stop_line, fmt::format("unexpected {{{{{}}}}}", stop));
    return nodes;
  }

 private:
  std::unexpected<util::Error> Fail(int line, const std::string& what) const {
    return util::Fail(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  util::Status Lex() {
    size_t pos = 0;
    size_t counted = 0;
    int line = 1;
    // Counts newlines onward from where the previous call stopped, so the whole source is scanned
    // once. Positions must not decrease from call to call.
    auto line_at = [&](size_t p) {
      for (; counted < p && counted < src_.size(); ++counted) {
        if (src_[counted] == '\n') ++line;
      }
      return line;
    };
    for (;;) {
      const size_t open = src_.find("{{", pos);
      const size_t text_end = open == std::string_view::npos ? src_.size() : open;
      if (text_end > pos)
        tokens_.push_back({Token::Kind::Text, std::string(src_.substr(pos, text_end - pos)), 0});
      if (open == std::string_view::npos) break;
      const int action_line = line_at(open);
      // Starting past the opening braces lets "{{}}" lex as an action with no words, which
      // ParseList then rejects.
      const size_t close = src_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(action_line, "unclosed action");
      // Trimming here is what makes "{{ end }}" equal to "end" when ParseList compares the words.
      tokens_.push_back({Token::Kind::Action, std::string(TrimSpace(src_.substr(open + 2, close - open - 2))),
                         action_line});
      pos = close + 2;
    }
    return {};
  }

  // ".Key" -> "Key", or an error.
  util::Result<std::string> FieldKey(const Token& t, std::string_view arg) const {
    arg = TrimSpace(arg);
    if (arg.empty()) return Fail(t.line, fmt::format("missing value for {}", t.text));
    if (arg.front() != '.' || arg.size() < 2) {
      return Fail(t.line, fmt::format("unexpected \"{}\" in command", arg));
    }
    std::string_view key = arg.substr(1);
    // A dot is not a key character, so a path such as ".A.B" is an error rather than a nested
    // lookup. A key that passes is never empty, which leaves the empty key free to mark the else
    // branch.
    for (char ch : key) {
      if (!IsIdentChar(ch)) return Fail(t.line, fmt::format("unexpected \"{}\" in command", arg));
    }
    return std::string(key);
  }

  // Parses nodes until {{end}} or {{else...}} (whose words land in `stop`) or the end of input
  // (`stop` empty).
  util::Status ParseList(std::vector<Node>& out, std::string& stop, int& stop_line) {
    while (next_ < tokens_.size()) {
      // The reference stays valid through the nested calls below because tokens_ no longer changes
      // once Lex is done. Those calls share next_, so after an inner list ends this loop goes on
      // behind its closing word.
      const Token& t = tokens_[next_++];
      if (t.kind == Token::Kind::Text) {
        Node n;
        n.kind = Node::Kind::Text;
        n.text = t.text;
        out.push_back(std::move(n));
        continue;
      }
      std::string_view words = t.text;
      if (words == "end" || words == "else" || words.starts_with("else ")) {
        stop = t.text;
        stop_line = t.line;
        return {};
      }
      if (words.starts_with("if ") || words == "if") {
        Node n;
        n.kind = Node::Kind::If;
        auto key = FieldKey(t, words.substr(2));
        if (!key) return std::unexpected(key.error());
        std::string branch_key = *key;
        const int if_line = t.line;
        // Each pass parses one branch body, and the word that ended it decides what follows: "end"
        // leaves the loop, "else" or "else if" sets the key for the next pass.
        for (;;) {
          Node::Branch b;
          b.key = branch_key;
          std::string inner_stop;
          int inner_line = 0;
          if (auto st = ParseList(b.body, inner_stop, inner_line); !st) return st;
          // Has to be read before b is moved into the list on the next line.
          const bool is_else = b.key.empty();
          n.branches.push_back(std::move(b));
          // An empty stop word means the tokens ran out; the line reported is that of the opening
          // {{if}}, not the end of the text.
          if (inner_stop.empty()) return Fail(if_line, "unexpected EOF: {{if}} without {{end}}");
          if (inner_stop == "end") break;
          if (is_else)
            return Fail(inner_line, fmt::format("unexpected {{{{{}}}}} after {{{{else}}}}", inner_stop));
          if (inner_stop == "else") {
            branch_key.clear();
            continue;
          }
          // Drops "else", so "else if .B" becomes "if .B", and cutting two more characters below
          // leaves ".B" for FieldKey.
          std::string_view rest = TrimSpace(std::string_view(inner_stop).substr(4));
          if (!rest.starts_with("if ") && rest != "if") {
            return Fail(inner_line, fmt::format("unexpected \"{}\" in else", rest));
          }
          // A token made for FieldKey so that its errors name the line of this {{else if}} and not
          // that of the opening {{if}}.
          Token tt{Token::Kind::Action, inner_stop, inner_line};
          auto k2 = FieldKey(tt, rest.substr(2));
          if (!k2) return std::unexpected(k2.error());
          branch_key = *k2;
        }
        out.push_back(std::move(n));
        continue;
      }
      if (words.empty()) return Fail(t.line, "missing value for command");
      if (words.front() == '.') {
        auto key = FieldKey(t, words);
        if (!key) return std::unexpected(key.error());
        Node n;
        n.kind = Node::Kind::Field;
        n.text = *key;
        out.push_back(std::move(n));
        continue;
      }
      // Only the first word is named: "{{range .Items}}" fails with: function "range" not defined.
      std::string_view first = words.substr(0, words.find_first_of(" \t\r\n"));
      return Fail(t.line, fmt::format("function \"{}\" not defined", first));
    }
    stop.clear();
    return {};
  }

  // Views of the caller's text, valid only while Parse runs. Tokens and nodes copy what they keep,
  // so the tree does not depend on the source.
  std::string_view name_;
  std::string_view src_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
};

// A key present in data wins even when its value is null, so an explicit null hides the fallback's
// value. The result points into data or fallback and is null when neither has the key.
const Data* Lookup(const std::string& key, const Data& data, const Data* fallback) {
  if (data.is_object()) {
    auto it = data.find(key);
    if (it != data.end()) return &*it;
  }
  if (fallback && fallback->is_object()) {
    auto it = fallback->find(key);
    if (it != fallback->end()) return &*it;
  }
  return nullptr;
}

void Run(std::string& out, const std::vector<Node>& nodes, const Data& data, const Data* fallback) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
        out.append(n.text);
        break;
      case Node::Kind::Field:
        if (const Data* v = Lookup(n.text, data, fallback)) AppendValue(out, *v);
        break;
      case Node::Kind::If:
        for (const auto& b : n.branches) {
          if (b.key.empty() || Truthy(Lookup(b.key, data, fallback))) {
            Run(out, b.body, data, fallback);
            // Leaves the loop over branches, so at most one body is rendered.
            break;
          }
        }
        break;
    }
  }
}

}  // namespace

// A null pointer stands for a missing key. Truth differs from rendered text for some values: 0 is
// written as "0" and false as "false", yet both skip their {{if}} block.
bool Truthy(const Data* v) {
  if (!v) return false;
  switch (v->type()) {
    case Data::value_t::null:
    case Data::value_t::discarded:
      return false;
    case Data::value_t::boolean:
      return v->get<bool>();
    case Data::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case Data::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case Data::value_t::number_float:
      return v->get<double>() != 0;
    case Data::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case Data::value_t::array:
    case Data::value_t::object:
    case Data::value_t::binary:
      return !v->empty();
  }
  return false;
}

void AppendValue(std::string& out, const Data& v) {
  switch (v.type()) {
    case Data::value_t::string:
      out.append(v.get_ref<const std::string&>());
      return;
    case Data::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    case Data::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case Data::value_t::number_float:
      out.append(util::json::FormatDouble(v.get<double>()));
      return;
    case Data::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Data::value_t::null:
    case Data::value_t::discarded:
      return;
    case Data::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        // The separator is written before the element is looked at, so a null element still takes
        // a place: [1, null, "b"] becomes "[1  b]" with two spaces.
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case Data::value_t::object:
    case Data::value_t::binary:
      out.append(util::json::Dump(v));
      return;
  }
}

util::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Parser p(name, text);
  auto nodes = p.Run();
  if (!nodes) return std::unexpected(nodes.error());
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  tree->nodes = std::move(*nodes);
  return Template(std::move(tree));
}

const std::string& Template::Name() const { return tree_->name; }

// Both kinds are checked before anything is appended, so a failure leaves out as it was. Null
// passes for either argument and acts as an object without keys, since Lookup searches objects
// only.
util::Status Template::ExecuteTo(std::string& out, const Data& data, const Data* fallback) const {
  if (!data.is_object() && !data.is_null()) {
    return util::Fail(
        fmt::format("template: {}: data must be an object, got {}", tree_->name, util::json::KindName(data)));
  }
  if (fallback && !fallback->is_object() && !fallback->is_null()) {
    return util::Fail(fmt::format("template: {}: variables must be an object, got {}", tree_->name,
                                  util::json::KindName(*fallback)));
  }
  Run(out, tree_->nodes, data, fallback);
  return {};
}

util::Result<std::string> Template::Execute(const Data& data, const Data* fallback) const {
  std::string out;
  if (auto st = ExecuteTo(out, data, fallback); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace ai::prompts
