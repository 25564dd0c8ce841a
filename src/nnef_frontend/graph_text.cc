// What the NNEF parser package cannot survive, checked before it runs: it kills
// the process on a statement whose left side is not a list of tensor names
// (`relu(x);`, `- y = ...`) and on a text literal that is not UTF-8 once the
// literal reaches Python (an operation's argument, a quantisation argument of a
// tensor), and its quantisation-file reader on an empty list given for a tensor.
// Files it accepts pass; what is refused here it refuses or crashes on, with the
// one exception of a non-UTF-8 literal in a fragment header that no operation uses.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/file_image.h"
#include "nnef_frontend/importer.h"
#include "core/text.h"

namespace ovm::nnef_frontend {

namespace {

// The parser descends once per bracket and per sign: deeper than this it could
// run out of stack, and no model nests so deep.
constexpr int kDeepest = 1000;

// Tokens as the parser's lexer forms them, reduced to what the checks need.
struct Token {
  enum class Kind { Name, Number, Text, Symbol, End } kind = Kind::End;
  std::string symbol;  // the operator's characters (Symbol), a name (Name) or a literal's content (Text)
  bool utf8 = true;    // Text only: whether the content is UTF-8
  int line = 1;
};

class Scanner {
 public:
  Scanner(const std::string& text, const std::string& file) : text_(text), file_(file) {}

  Token next() {
    Token t = read();
    const bool opens = is(t, "(") || is(t, "["), closes = is(t, ")") || is(t, "]"), sign = is(t, "-") || is(t, "!");
    if (opens) ++depth_;
    if (closes && depth_ > 0) --depth_;
    signs_ = sign ? signs_ + 1 : 0;
    if (depth_ > kDeepest || signs_ > kDeepest)
      refuse(t.line, "brackets or signs nested deeper than " + std::to_string(kDeepest) + " levels");
    return t;
  }

  [[noreturn]] void refuse(int line, const std::string& what) const {
    throw ValueError(file_ + ", line " + std::to_string(line) + ": " + what);
  }

 private:
  static bool is(const Token& t, const char* s) { return t.kind == Token::Kind::Symbol && t.symbol == s; }

  Token read() {
    skip_space_and_comments();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    const unsigned char c = byte();
    // The parser's lexer takes a control byte for the token its value numbers;
    // only these matter here.
    if (c == 0) {
      pos_ = text_.size();
      return t;
    }
    if (c == 3 || c == 4 || c == 5 || c == 6) {
      t.symbol = text_.substr(pos_++, 1);
      t.kind = c == 3 ? Token::Kind::Name : c == 4 ? Token::Kind::Text : Token::Kind::Number;
      return t;
    }
    if (c == '\'' || c == '"') {
      t.utf8 = read_text(static_cast<char>(c), t.symbol);
      t.kind = Token::Kind::Text;
    } else if (is_alpha(c) || c == '_') {
      const size_t begin = pos_;
      while (pos_ < text_.size() && (is_alnum(byte()) || byte() == '_')) ++pos_;
      t.kind = Token::Kind::Name;
      t.symbol = text_.substr(begin, pos_ - begin);
    } else if (c >= '0' && c <= '9') {
      const size_t begin = pos_;
      if (!read_number()) check_integer(text_.substr(begin, pos_ - begin));
      t.kind = Token::Kind::Number;
    } else {
      t.kind = Token::Kind::Symbol;
      t.symbol = c >= 0x80 ? read_utf8() : read_symbol();
    }
    return t;
  }

  unsigned char byte(size_t k = 0) const { return pos_ + k < text_.size() ? static_cast<unsigned char>(text_[pos_ + k]) : 0; }
  static bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_alnum(unsigned char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
  static bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  void skip_space_and_comments() {
    for (;;) {
      while (pos_ < text_.size() && is_space(byte())) {
        // "\r\n" counts once, a lone "\r" or "\n" once each.
        if (byte() == '\n' || (byte() == '\r' && byte(1) != '\n')) ++line_;
        ++pos_;
      }
      if (byte() != '#' || pos_ >= text_.size()) return;
      while (pos_ < text_.size() && byte() != '\n' && byte() != '\r') ++pos_;
    }
  }

  // A literal runs to the next delimiter of its kind; no escapes.
  bool read_text(char delim, std::string& content) {
    ++pos_;
    const size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != delim) {
      if (text_[pos_] == '\n' || (text_[pos_] == '\r' && byte(1) != '\n')) ++line_;
      ++pos_;
    }
    content = text_.substr(begin, pos_ - begin);
    if (pos_ < text_.size()) ++pos_;
    return valid_utf8(content.data(), content.size());
  }

  // The parser keeps an integer in 32 bits and wraps a larger one without a word
  // (4294967301 reads as 5), so a larger one is refused; 2147483648 only after a sign.
  void check_integer(const std::string& digits) const {
    const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    const std::string value = digits.substr(first);
    const std::string largest = signs_ > 0 ? "2147483648" : "2147483647";
    if (value.size() > largest.size() || (value.size() == largest.size() && value > largest))
      refuse(line_, "the integer " + (value.size() > 40 ? value.substr(0, 40) + "..." : value) +
                        " is larger than 2147483647, the largest the NNEF parser reads; it would read another number");
  }

  // Whether the number is real (a point or an exponent).
  bool read_number() {
    bool real = false;
    do {
      ++pos_;
      if (byte() == '.' && !real) {
        ++pos_;
        real = true;
      }
    } while (pos_ < text_.size() && byte() >= '0' && byte() <= '9');
    if (byte() == 'e' || byte() == 'E') {
      ++pos_;
      if (byte() == '+' || byte() == '-') ++pos_;
      while (pos_ < text_.size() && byte() >= '0' && byte() <= '9') ++pos_;
      real = true;
    }
    return real;
  }

  std::string read_symbol() {
    static const char* const pairs[] = {"->", "<=", ">=", "==", "!=", "&&", "||"};
    for (const char* p : pairs)
      if (text_.compare(pos_, 2, p) == 0) {
        pos_ += 2;
        return p;
      }
    return std::string(1, text_[pos_++]);
  }

  // A character past ASCII outside literals and comments: the parser refuses it
  // too, but with an error that cannot name the place when it is not UTF-8.
  std::string read_utf8() {
    size_t n = 1;
    while (pos_ + n < text_.size() && n < 4 && (byte(n) & 0xC0) == 0x80) ++n;
    if (!valid_utf8(text_.data() + pos_, n)) refuse(line_, "the text holds bytes that are not UTF-8");
    pos_ += n;
    return text_.substr(pos_ - n, n);
  }

  static bool valid_utf8(const char* s, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    for (size_t k = 0; k < n;) {
      const unsigned char c = p[k];
      size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (len == 0 || k + len > n) return false;
      uint32_t cp = len == 1 ? c : c & (0x7F >> len);
      for (size_t j = 1; j < len; ++j) {
        if ((p[k + j] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (p[k + j] & 0x3F);
      }
      // No overlong forms, surrogates or values past U+10FFFF: Python refuses them.
      static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      k += len;
    }
    return true;
  }

  const std::string& text_;
  const std::string& file_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;  // brackets open
  int signs_ = 0;  // signs in a row
};

bool is_symbol(const Token& t, const char* s) { return t.kind == Token::Kind::Symbol && t.symbol == s; }

// The left side of an assignment: tensor names, nested in brackets or
// parentheses, separated by commas, up to "=". Returns the "=" token's successor.
// Iterative, so no nesting depth can exhaust the stack.
Token check_assigned_names(Scanner& scan, Token t, std::unordered_set<std::string>* names) {
  const int line = t.line;
  const char* const what = "the statement does not begin with the names of the tensors it assigns ('name = operation(...);')";
  std::vector<char> open;  // the closing symbol of every open bracket
  bool want_item = true;   // a name or an opening bracket comes next
  for (;; t = scan.next()) {
    if (want_item) {
      if (t.kind == Token::Kind::Name) {
        if (names) names->insert(t.symbol);
        want_item = false;
      } else if (is_symbol(t, "[") || is_symbol(t, "(")) {
        open.push_back(t.symbol == "[" ? ']' : ')');
      } else if (is_symbol(t, "]") && !open.empty() && open.back() == ']') {
        open.pop_back();  // an empty list
        want_item = false;
      } else {
        scan.refuse(line, what);
      }
      continue;
    }
    if (is_symbol(t, ",")) {
      want_item = true;
    } else if (!open.empty() && t.kind == Token::Kind::Symbol && t.symbol.size() == 1 && t.symbol[0] == open.back()) {
      open.pop_back();
    } else if (open.empty() && is_symbol(t, "=")) {
      return scan.next();
    } else {
      scan.refuse(line, what);
    }
  }
}

constexpr const char* kNotUtf8 = "a text literal holds bytes that are not UTF-8";

// What the graph file declares that the quantisation file depends on.
struct GraphNames {
  std::unordered_set<std::string> tensors;
  // Fragment parameters in order, each with whether its type is an array ("[]").
  std::map<std::string, std::vector<std::pair<std::string, bool>>> fragments;
};

void check_literal(Scanner& scan, const Token& t) {
  if (t.kind == Token::Kind::Text && !t.utf8) scan.refuse(t.line, kNotUtf8);
}

// The parser reads a parameter's default value as a whole expression once a sign
// is in it, and a name in that expression kills the parser while it looks it up.
constexpr const char* kSignedName = "a parameter's default value names something after a sign";

// "fragment name<...>( p: type = default, ... )": records the parameters and
// returns the token after the list (or where the header stops making sense).
Token read_fragment_header(Scanner& scan, GraphNames& names) {
  Token t = scan.next();
  if (t.kind != Token::Kind::Name) return t;
  auto& params = names.fragments[t.symbol];
  params.clear();
  t = scan.next();
  if (is_symbol(t, "<"))
    while (t.kind != Token::Kind::End && !is_symbol(t, ">")) t = scan.next();
  if (is_symbol(t, ">")) t = scan.next();
  if (!is_symbol(t, "(")) return t;
  int depth = 1;
  bool in_type = false;
  std::vector<std::string> type;  // the last symbols of the current type
  auto finish = [&] {
    if (!params.empty() && in_type)
      params.back().second = type.size() >= 2 && type[type.size() - 2] == "[" && type.back() == "]";
    in_type = false;
    type.clear();
  };
  for (t = scan.next(); t.kind != Token::Kind::End; t = scan.next()) {
    check_literal(scan, t);
    if (depth == 1 && t.kind == Token::Kind::Name && !in_type) {
      params.emplace_back(t.symbol, false);
      continue;
    }
    if (depth == 1 && is_symbol(t, ":")) {
      in_type = true;
      continue;
    }
    if (depth == 1 && (is_symbol(t, "=") || is_symbol(t, ",") || is_symbol(t, ")"))) {
      finish();
      if (is_symbol(t, ")")) return scan.next();
      if (is_symbol(t, "=")) {
        // Skip the default value up to the next parameter.
        bool signed_value = false;
        for (t = scan.next(); t.kind != Token::Kind::End; t = scan.next()) {
          check_literal(scan, t);
          if (is_symbol(t, "-")) signed_value = true;
          if (signed_value && t.kind == Token::Kind::Name) scan.refuse(t.line, kSignedName);
          if (is_symbol(t, "(") || is_symbol(t, "[")) ++depth;
          if ((is_symbol(t, ")") || is_symbol(t, "]")) && depth > 1) --depth;
          else if (depth == 1 && (is_symbol(t, ",") || is_symbol(t, ")"))) break;
        }
        if (is_symbol(t, ")")) return scan.next();
      }
      continue;
    }
    if (is_symbol(t, "(") || is_symbol(t, "[")) ++depth;
    if ((is_symbol(t, ")") || is_symbol(t, "]")) && depth > 1) --depth;
    if (in_type && t.kind == Token::Kind::Symbol) type.push_back(t.symbol);
    if (in_type && t.kind != Token::Kind::Symbol) type.clear();
  }
  return t;
}

// The same for a default value in the graph's parameter list.
struct GraphDefault {
  bool open = false, signed_value = false;
};

void check_graph_default(Scanner& scan, const Token& t, int nesting, GraphDefault& d) {
  if (nesting == 1 && is_symbol(t, "=")) {
    d = {true, false};
  } else if (nesting == 1 && (is_symbol(t, ",") || is_symbol(t, ")"))) {
    d = {};
  } else if (d.open && is_symbol(t, "-")) {
    d.signed_value = true;
  } else if (d.signed_value && t.kind == Token::Kind::Name) {
    scan.refuse(t.line, kSignedName);
  }
}

// Walks the statements of every body ("{ ... }"), checks their left sides and the
// literals that reach Python, and collects the tensor names the graph assigns.
GraphNames check_statements(Scanner& scan) {
  GraphNames names;
  bool in_body = false;
  bool graph_body = false;  // the body of the graph rather than of a fragment
  bool in_graph_header = false;
  bool at_start = false;    // the next token begins a statement
  int nesting = 0;          // brackets open within the current statement
  GraphDefault graph_default;
  for (Token t = scan.next(); t.kind != Token::Kind::End;) {
    if (!(in_body && !graph_body)) check_literal(scan, t);
    if (in_graph_header && !in_body) check_graph_default(scan, t, nesting, graph_default);
    if (!in_body && t.kind == Token::Kind::Name && (t.symbol == "graph" || t.symbol == "fragment")) {
      in_graph_header = t.symbol == "graph";
      if (!in_graph_header) {
        t = read_fragment_header(scan, names);
        continue;
      }
    }
    if (is_symbol(t, "{")) {
      in_body = true;
      graph_body = in_graph_header;
      at_start = true;
      nesting = 0;
    } else if (is_symbol(t, "}") && nesting == 0) {
      in_body = at_start = false;
    } else if (in_body && at_start) {
      at_start = false;
      t = check_assigned_names(scan, t, graph_body ? &names.tensors : nullptr);
      continue;
    } else if (is_symbol(t, "(") || is_symbol(t, "[")) {
      ++nesting;
    } else if ((is_symbol(t, ")") || is_symbol(t, "]")) && nesting > 0) {
      --nesting;
    } else if (is_symbol(t, ";") && nesting == 0 && in_body) {
      at_start = true;
    }
    t = scan.next();
  }
  return names;
}

constexpr const char* kEmptyList = "an empty list where the quantisation takes a tensor";

// Whether parameter `param` (a name, or the position `index`) of the quantisation
// operation `op` takes a tensor, so that an empty list given for it is refused:
// the parser dies on one. The standard quantisation operations take no arrays;
// fragments of the graph file say what they take; other operations are let be.
bool takes_tensor(const GraphNames& names, const std::string& op, const std::string& param, size_t index) {
  static const std::unordered_set<std::string> standard = {"linear_quantize", "min_max_linear_quantize",
                                                           "zero_point_linear_quantize", "logarithmic_quantize"};
  if (standard.count(op)) return true;
  auto it = names.fragments.find(op);
  if (it == names.fragments.end()) return false;
  for (size_t k = 0; k < it->second.size(); ++k)
    if (param.empty() ? k == index : it->second[k].first == param) return !it->second[k].second;
  return true;  // no such parameter: the parser refuses the entry anyway
}

// Entries '"tensor": operation(arguments);'. The parser reads every entry's
// arguments, and hands those of an entry for a tensor of the graph to Python.
void check_quantisation(Scanner& scan, const GraphNames& names) {
  std::string key, op, param;
  int bad_text = 0, empty_list = 0;
  int nesting = 0;
  size_t index = 0;
  Token previous;
  auto end_argument = [&] {
    if (empty_list != 0 && takes_tensor(names, op, param, index)) scan.refuse(empty_list, kEmptyList);
    empty_list = 0;
    param.clear();
    ++index;
  };
  // The parser names a tensor given twice in its error, which cannot be told
  // when the name is not UTF-8.
  std::unordered_set<std::string> odd_keys;
  for (Token t = scan.next(); t.kind != Token::Kind::End; previous = t, t = scan.next()) {
    if (t.kind == Token::Kind::Text && nesting == 0 && !t.utf8 && !odd_keys.insert(t.symbol).second)
      scan.refuse(t.line, kNotUtf8);
    if (t.kind == Token::Kind::Text && nesting == 0) key = t.symbol;
    if (t.kind == Token::Kind::Name && nesting == 0) op = t.symbol;
    if (t.kind == Token::Kind::Text && nesting > 0 && !t.utf8 && bad_text == 0) bad_text = t.line;
    if (nesting == 1 && is_symbol(t, "=") && previous.kind == Token::Kind::Name) param = previous.symbol;
    if (nesting > 0 && is_symbol(t, "]") && is_symbol(previous, "[") && empty_list == 0) empty_list = t.line;
    if (nesting == 1 && (is_symbol(t, ",") || is_symbol(t, ")"))) end_argument();
    if (is_symbol(t, "(") || is_symbol(t, "[")) ++nesting;
    if ((is_symbol(t, ")") || is_symbol(t, "]")) && nesting > 0) --nesting;
    if (is_symbol(t, ";") && nesting == 0) {
      if (bad_text != 0 && names.tensors.count(key)) scan.refuse(bad_text, kNotUtf8);
      bad_text = 0;
      index = 0;
      key.clear();
      op.clear();
    }
  }
  if (bad_text != 0 && names.tensors.count(key)) scan.refuse(bad_text, kNotUtf8);
}

// The file `relative` names inside the model folder, judged by the name alone:
// one that climbs out with ".." or is absolute is nullopt. Links the folder
// holds are the user's own (stores such as git-annex link every file) and are
// followed when the file is opened.
std::optional<std::filesystem::path> inside_folder(const std::string& folder, const std::string& relative) {
  const std::filesystem::path name = std::filesystem::path(relative).lexically_normal();
  if (name.empty() || name.has_root_path() || name == "." || *name.begin() == "..") return std::nullopt;
  return std::filesystem::path(folder) / name;
}

// The whole text of a file, read only when it is a regular file; `found` is
// false when nothing exists at the path.
std::string read_file(const std::string& file, bool& found) {
  std::error_code ec;
  found = std::filesystem::exists(file, ec);
  if (!found) return std::string();
  const FileImage image = FileImage::read_file(file);
  return std::string(reinterpret_cast<const char*>(image.data), image.size);
}

}  // namespace

std::vector<std::string> check_model_text(const std::string& path) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(path, ec);
  // The folder's own files are read where its links lead.
  const std::string graph_file = folder ? path + "/graph.nnef" : path;
  bool found = false;
  const std::string text = read_file(graph_file, found);
  if (!found) return {};  // the parser reports what it cannot open
  Scanner graph_scan(text, graph_file);
  const GraphNames names = check_statements(graph_scan);
  std::vector<std::string> fragments;
  for (const auto& entry : names.fragments) fragments.push_back(entry.first);
  if (!folder) return fragments;
  const std::string quant_file = path + "/graph.quant";
  const std::string quant = read_file(quant_file, found);
  if (!found) return fragments;
  Scanner quant_scan(quant, quant_file);
  check_quantisation(quant_scan, names);
  return fragments;
}

std::string weight_file(const std::string& folder, const std::string& label) {
  namespace fs = std::filesystem;
  const std::string quoted = "'" + label + "'";
  if (label.find('\0') != std::string::npos) throw ValueError("weight label " + quoted + " holds a NUL character");
  // A leading "/" is the folder itself, as the parser package writes labels.
  std::string relative = label + ".dat";
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  const std::optional<fs::path> file = inside_folder(folder, relative);
  if (!file)
    throw ValueError("weight label " + quoted + " leads outside the model folder " + folder +
                     "; labels name files inside it");
  return file->string();
}

// The parser package sizes its read by the header's extents before it reads, so a
// header whose extents outgrow its data would allocate them: refused here first.
void check_weight_header(const std::string& file, const std::string& variable) {
  // The parser reads its fields without looking at the file's size first.
  constexpr size_t kHeader = 128;
  FileReader reader(file);
  if (reader.size() < kHeader)
    throw ValueError("variable " + shown_name(variable) + " (file " + file + ") holds " +
        std::to_string(reader.size()) +
                     " bytes, fewer than the " + std::to_string(kHeader) + " bytes of an NNEF tensor file's header");
  uint8_t h[52];
  if (reader.read(h, sizeof h) < sizeof h) return;  // the parser reports a file cut short since
  if (h[0] != 0x4E || h[1] != 0xEF) return;
  const auto u32 = [&](size_t at) {
    return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
  };
  const uint32_t data_length = u32(4), rank = u32(8), bits = u32(44);
  if (rank > 8) return;  // the parser refuses it
  IntList shape;
  using u128 = unsigned __int128;
  const u128 cap = u128{1} << 64;
  u128 count = 1;
  for (uint32_t i = 0; i < rank; ++i) {
    shape.push_back(u32(12 + 4 * i));
    // Held at 2^64 (far past any data length) so the next factor below 2^32 still fits.
    count = std::min<u128>(count * static_cast<u128>(shape.back()), cap);
  }
  const u128 bytes = bits == 1 ? (count + 7) / 8 : count * (bits / 8);
  if (bytes > data_length)
    throw ValueError("variable file " + file + " declares the shape " + int_list_text(shape) + " of " +
                     std::to_string(bits) + "-bit items, more than its " + std::to_string(data_length) +
                     " data bytes hold");
}

}  // namespace ovm::nnef_frontend
