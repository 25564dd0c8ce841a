/*
 * Appends a support vector machine classifier to a model being written: seven constant layers read
 * from raw float32 files, then three classifier layers that consume them and the model's own layer
 * named "output". The sizes come first, from "kld.json" through a small JSON reader, because they
 * fix the shape and thus the exact byte count of each parameter file. Layers go to an SvmTarget,
 * which records each under its name and hands back the index later layers use as input, so a layer
 * must be appended before another can name it. Bad input is reported by exceptions, and a static
 * initializer registers the entry point with the writer.
 */
#include "model_writer/svm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/regular_file.h"
#include "core/tensor.h"
#include "core/text.h"
#include "model_writer/encoding.h"
#include "model_writer/exporter.h"

namespace ovm {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;
// The builder helpers used here return plain uint32_t offsets; these aliases wrap them again in
// the typed offsets that LayerBuilder takes.
template <typename T>
using VectorOffset = flatbuffers::Offset<flatbuffers::Vector<T>>;
using TensorVector = VectorOffset<flatbuffers::Offset<ovmx::Tensor>>;

// Held as int64_t so that sizes are compared in 64 bits, before anything is narrowed to an int32
// extent.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// --- files -------------------------------------------------------------------------

// A file open for reading, closed when it goes out of scope (also on failure).
class InputFile {
 public:
  // Opens the file and notes its size. A constructor that throws gets no destructor call, so the
  // descriptor has to be closed by hand when fdopen fails.
  explicit InputFile(const std::string& path) : path_(path) {
    const int fd = open_regular_file(path);
    f_ = ::fdopen(fd, "rb");
    if (!f_) {
      // Saved first, since close may overwrite errno and the message would then give the wrong
      // reason.
      const int err = errno;
      ::close(fd);
      throw ValueError(os_error_text(err, path));
    }
    struct stat st {};
    // When fstat fails the size stays absent, and read_all then relies on its chunked loop alone.
    if (fstat(fileno(f_), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  // A copy would hold the same FILE pointer and close it a second time.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (f_) std::fclose(f_);
  }

  // The size of a regular file, known before reading.
  std::optional<uint64_t> size() const { return size_; }

  // Everything from the current position to the end.
  std::string read_all() {
    std::string out;
    // A regular file goes straight into its buffer in one read; anything that
    // is left (a file that grew meanwhile, a pipe) follows in chunks.
    if (size_) {
      out.resize(static_cast<size_t>(*size_));
      // Shrinks the buffer to what was really read, so a file that became shorter after fstat
      // leaves no zero bytes at the end.
      out.resize(std::fread(out.data(), 1, out.size(), f_));
    }
    char chunk[1 << 16];
    size_t got;
    while (!std::ferror(f_) && (got = std::fread(chunk, 1, sizeof chunk, f_)) > 0) out.append(chunk, got);
    // fread returns a short count both at the end of the file and on failure; only ferror tells
    // them apart, so partial data is not returned as the whole.
    if (std::ferror(f_)) throw ValueError("could not read '" + path_ + "'");
    return out;
  }

 private:
  std::string path_;
  std::FILE* f_;
  std::optional<uint64_t> size_;
};

// --- "kld.json" --------------------------------------------------------------------


void append_utf8(std::string& out, uint32_t cp) {
  // The thresholds choose one to four bytes, the lead byte telling how many. U+20AC takes the
  // three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. The caller has already
  // replaced surrogates, and a joined pair cannot exceed U+10FFFF, so four bytes suffice.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One JSON value as far as the head needs it: the kind, and an integer's value.
struct JsonValue {
  // Integer and Real are kept apart by spelling: 5 is an Integer, while 5.0 and 5e0 are Real and
  // are therefore refused as sizes.
  enum class Kind { Object, Array, String, Integer, Real, Bool, Null } kind = Kind::Null;
  std::optional<int64_t> integer;  // absent for an integer outside int64

  std::string kind_name() const {
    switch (kind) {
      case Kind::Object: return "an object";
      case Kind::Array: return "an array";
      case Kind::String: return "a string";
      case Kind::Integer: return "an integer";
      case Kind::Real: return "a real number";
      case Kind::Bool: return "a boolean";
      case Kind::Null: return "null";
    }
    return "a value";
  }
};

// A strict JSON reader (plus NaN and the infinities, which Python's reader takes).
// It keeps only the members of the top-level object; nested values are checked
// and dropped. Nesting is bounded so that a hostile file cannot exhaust the stack.
class JsonReader {
 public:
  // Only a reference to the text is kept, so the string must outlive the reader; `where` is the
  // prefix of its error messages.
  JsonReader(const std::string& text, std::string where) : text_(text), where_(std::move(where)) {}

  // Parses the whole document; `members` receives the top-level object's members
  // (a repeated name keeps its last value).
  JsonValue parse_document(std::map<std::string, JsonValue>& members) {
    // Parsing starts at pos_, which is not reset, so a reader serves one document. A top-level
    // value that is not an object leaves `members` empty; the caller has to look at the returned
    // kind.
    skip_ws();
    JsonValue v = parse_value(&members);
    skip_ws();
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void fail(const std::string& msg, size_t at) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < text_.size(); ++i)
      if (text_[i] == '\n') ++line, line_start = i + 1;
    throw ValueError(where_ + " is not valid JSON: " + msg + ": line " + std::to_string(line) + " column " +
                     std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no token, so text that stops early falls into the same error
  // branches as a wrong character.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // compare cuts the range at the end of the text, so a word that is only partly there does not
  // match. It needs pos_ to be at most the text's size.
  bool starts_with(std::string_view word) const { return text_.compare(pos_, word.size(), word) == 0; }

  void skip_ws() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Picks the parser from the first character, so whitespace must have been skipped already.
  // `members` is passed on to an object only.
  JsonValue parse_value(std::map<std::string, JsonValue>* members) {
    using Kind = JsonValue::Kind;
    const char c = peek();
    if (c == '{') return parse_object(members);
    if (c == '[') return parse_array();
    if (c == '"') {
      parse_string();
      return {Kind::String, std::nullopt};
    }
    // The words are tried before numbers because "-Infinity" begins with a minus sign that
    // parse_number would take and then refuse. What follows a word is not looked at here: in
    // "truex" the "x" is left for the caller's delimiter or end check.
    for (auto [word, kind] : {std::pair{std::string_view("true"), Kind::Bool}, {"false", Kind::Bool},
                              {"null", Kind::Null}, {"NaN", Kind::Real}, {"Infinity", Kind::Real},
                              {"-Infinity", Kind::Real}}) {
      if (starts_with(word)) {
        pos_ += word.size();
        return {kind, std::nullopt};
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    fail("Expecting value", pos_);
  }

  void enter() {
    // Every successful return from parse_object and parse_array takes the level off again, so
    // depth_ counts open brackets, not brackets seen. A failure need not restore it, as the
    // exception ends the parse.
    if (++depth_ > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", pos_);
  }

  JsonValue parse_object(std::map<std::string, JsonValue>* members) {
    enter();
    ++pos_;  // '{'
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return {JsonValue::Kind::Object, std::nullopt};
    }
    while (true) {
      // Also reached after a comma, so a trailing comma as in {"K":3,} is refused here.
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      // Passing nullptr keeps nested names out of the result: in {"K":3,"x":{"K":9}} the recorded
      // K stays 3.
      JsonValue v = parse_value(nullptr);
      if (members) (*members)[key] = v;
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
    --depth_;
    return {JsonValue::Kind::Object, std::nullopt};
  }

  JsonValue parse_array() {
    enter();
    ++pos_;  // '['
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return {JsonValue::Kind::Array, std::nullopt};
    }
    while (true) {
      // The element is parsed only for its syntax. After a comma a value is required, so [1,]
      // fails here with "Expecting value".
      parse_value(nullptr);
      skip_ws();
      if (peek() == ']') {
        ++pos_;
        break;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
    --depth_;
    return {JsonValue::Kind::Array, std::nullopt};
  }

  // Reads four hex digits starting at `at`, the place just after the "u"; errors point at the "u"
  // itself. "20aC" gives 0x20AC, as either letter case is taken.
  uint32_t hex4(size_t at) {
    if (at + 4 > text_.size()) fail("Invalid \\uXXXX escape", at - 1);
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char h = text_[i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  // Expects pos_ on the opening quote and leaves it just past the closing one. `start` is kept so
  // that an unterminated string is reported where it began.
  std::string parse_string() {
    const size_t start = pos_++;
    std::string out;
    while (true) {
      if (at_end()) fail("Unterminated string starting at", start);
      // Taken as unsigned because a byte of 0x80 or more could be negative as a char and would
      // then be refused as a control character.
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", start);
      const char e = text_[pos_ + 1];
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
          uint32_t cp = hex4(pos_ + 2);
          // Skips the four digits; the shared step of 2 after the switch covers the backslash and
          // the "u". From here pos_ + 2 is where a following escape would start and pos_ + 4 is
          // its first digit.
          pos_ += 4;
          // A surrogate pair spelled as two escapes is one code point; a lone
          // surrogate is kept as U+FFFD (it can name no key the head reads).
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.compare(pos_ + 2, 2, "\\u") == 0) {
            uint32_t low = hex4(pos_ + 4);
            // If the second escape is no low surrogate, pos_ is left alone, so that escape is read
            // again on the next round as a character of its own.
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default: fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Walks over the number to find its end and its kind; only an integer is then converted.
  JsonValue parse_number() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (peek() == '-') ++pos_;
    // A leading zero is the whole integer part. In "012" the number ends after the 0, and the
    // caller refuses the "1" that follows.
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      fail("Expecting value", start);
    }
    bool real = false;
    // A fraction or exponent counts only when digits follow, as in Python's reader.
    if (peek() == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      real = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      // With no digits after it, the exponent is given back: "1e+" is read as the integer 1, and
      // the caller then stops at the "e".
      size_t save = pos_++;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0)
        pos_ = save;
      else
        real = true;
    }
    if (real) return {JsonValue::Kind::Real, std::nullopt};
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, v);
    // A value beyond int64 makes from_chars report an error. It is still returned as an Integer,
    // without a value, so positive_size complains of its range and not of its type.
    if (ec == std::errc() && end == text_.data() + pos_) return {JsonValue::Kind::Integer, v};
    return {JsonValue::Kind::Integer, std::nullopt};
  }

  const std::string& text_;
  std::string where_;
  // Offset of the next unread byte, never past the end of the text.
  size_t pos_ = 0;
  int depth_ = 0;
};

// A size of the head: a positive integer that a layer extent (int32) can hold.
int64_t positive_size(const std::map<std::string, JsonValue>& members, const std::string& key,
                      const std::string& where) {
  auto it = members.find(key);
  if (it == members.end()) throw KeyError(key);
  const JsonValue& v = it->second;
  if (v.kind != JsonValue::Kind::Integer)
    throw TypeError(where + ": " + key + " must be an integer, not " + v.kind_name());
  // The missing value is tested first, which keeps the two comparisons from reading an empty
  // optional. 1 and 2147483647 pass; 0 and 2147483648 do not.
  if (!v.integer || *v.integer < 1 || *v.integer > kInt32Max)
    throw ValueError(where + ": " + key + " must be a positive integer of at most " + std::to_string(kInt32Max));
  return *v.integer;
}

// --- layers ------------------------------------------------------------------------

struct Parameter {
  // Names both the file and the layer: "sv" is read from "sv.bin" and written as "svm_sv".
  const char* key;
  int64_t rows;
  int64_t columns;
};

// One parameter array as a float32 tensor of its declared shape. The file must
// hold exactly rows x columns values; a file of another size is refused before
// it is read.
Tensor read_parameter(BetterBuilder& b, const std::string& path, int64_t rows, int64_t columns) {
  // Both factors are at most 2^31 - 1, so the product, its fourfold in bytes and the 64 added
  // below all fit in 64 bits.
  const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
  const uint64_t expected = count * sizeof(float);
  InputFile file(path);
  // Throws on both paths, so code after a call to it is not reached. For shape (2,3), which needs
  // 24 bytes, 20 bytes are reported as an array of size 5, while 22 are reported as no multiple of
  // 4.
  auto refuse = [&](uint64_t size) {
    if (size % sizeof(float) != 0)
      throw ValueError(path + ": file size " + std::to_string(size) + " is not a multiple of 4 bytes");
    throw ValueError(path + ": cannot reshape array of size " + std::to_string(size / sizeof(float)) +
                     " into shape (" + std::to_string(rows) + "," + std::to_string(columns) + ")");
  };
  if (file.size() && *file.size() != expected) refuse(*file.size());
  // Arrays the file format cannot address are refused before they are read.
  b.require_room(expected + 64);
  auto bytes = std::make_shared<std::string>(file.read_all());
  // Checked again on the bytes in hand, for a file whose size was unknown or changed between
  // opening and reading.
  if (bytes->size() != expected) refuse(bytes->size());
  // The values stay in the buffer they were read into: the tensor is a view on it.
  const void* data = bytes->data();
  // The shared_ptr points at the bytes but shares ownership of the string, so the buffer lives as
  // long as any copy of that pointer does.
  return Tensor::view(DType::Float32, {rows, columns}, data, std::shared_ptr<const void>(bytes, data));
}

uint32_t constant_layer(BetterBuilder& b, const std::string& dir, const Parameter& p, SvmTarget& target) {
  const std::string layer_name = std::string("svm_") + p.key;
  uint32_t name = b.CreateStringChecked(layer_name);
  uint32_t shape = int32_vector(b, {p.rows, p.columns});
  Tensor values = read_parameter(b, dir + p.key + ".bin", p.rows, p.columns);
  uint32_t data = export_tensor(b, "data", std::nullopt, TensorData::of_array(values));
  uint32_t params = offset_vector(b, {data});

  // Strings, vectors and the tensor are all finished before this point, because FlatBuffers does
  // not allow another object to be built while a table is open.
  ovmx::LayerBuilder lb(b);
  lb.add_type(ovmx::Op::constant);
  lb.add_name(StringOffset(name));
  lb.add_shape(VectorOffset<int32_t>(shape));
  lb.add_params(TensorVector(params));
  uint32_t layer = lb.Finish().o;
  target.append(layer_name, layer);
  return layer;
}

// One classifier layer: its type, name, shape and three inputs named by index.
void classifier_layer(BetterBuilder& b, SvmTarget& target, ovmx::Op op, const std::string& layer_name,
                      int64_t rows, int64_t columns, const char* const (&input_names)[3],
                      const std::map<std::string, uint32_t>& known) {
  uint32_t name = b.CreateStringChecked(layer_name);
  uint32_t shape = int32_vector(b, {rows, columns});
  std::vector<uint32_t> inputs;
  for (const char* input : input_names) {
    auto it = known.find(input);
    // Inputs are layer indices, not buffer offsets. Names missing from `known`, such as "output"
    // or the preceding classifier layer, are looked up in the target and must have been appended
    // by then.
    inputs.push_back(it != known.end() ? it->second : target.index_of(input));
  }
  uint32_t inputs_vec = uint32_vector(b, inputs);

  ovmx::LayerBuilder lb(b);
  lb.add_type(op);
  lb.add_name(StringOffset(name));
  lb.add_shape(VectorOffset<int32_t>(shape));
  lb.add_inputs(VectorOffset<uint32_t>(inputs_vec));
  target.append(layer_name, lb.Finish().o);
}

// run()'s table and list: an index is the position in the list.
class RunTarget final : public SvmTarget {
 public:
  // Holds references only, so the map, the list and the graph must outlive the target.
  RunTarget(LayersMap& map, std::vector<uint32_t>& layers, const Optimizer& graph)
      : map_(map), layers_(layers), graph_(graph) {}
  uint32_t index_of(const std::string& name) override {
    // The head is fed by a layer of a fixed name, which a model rarely has.
    if (name == "output" && !map_.contains(name)) throw KeyError(no_output_text());
    return map_.at(name);
  }
  void append(const std::string& name, uint32_t layer) override {
    // The index is taken before the push: with 12 layers in the list the new one gets 12, its
    // position once added.
    map_.set(name, static_cast<uint32_t>(layers_.size()));
    layers_.push_back(layer);
  }

 private:
  std::string no_output_text() const {
    const std::string head = "the SVM head reads the layer named 'output'";
    // Tells a layer that exists in the graph but did not reach the file from one that the model
    // never had, since the user has to act differently on each.
    if (graph_.graph && graph_.graph->has_node("output"))
      return head + ", which was left out of the file: its kind " +
             std::string(graph_.graph->attrs("output").op()) + " has no writer";
    std::string outputs;
    for (const std::string& o : graph_.orig_outputs) outputs += (outputs.empty() ? "" : ", ") + o;
    return head + ", and the model has none (" + (outputs.empty() ? "nor any output" : "its outputs are " + outputs) +
           "); name the layer whose features the head classifies 'output' in the model";
  }

  LayersMap& map_;
  std::vector<uint32_t>& layers_;
  const Optimizer& graph_;
};

void export_svm_for_run(BetterBuilder& b, Optimizer& graph, LayersMap& layers_map, std::vector<uint32_t>& layers,
                        const std::string& svm) {
  export_svm(b, graph, layers_map, layers, svm);
}

// The writer finds the head through its registry; nothing else needs to know.
[[maybe_unused]] const bool kRegistered = (set_svm_writer(&export_svm_for_run), true);

}  // namespace

SvmSizes read_svm_sizes(const std::string& dir) {
  const std::string path = dir + "kld.json";
  // The block below closes the file before its text is parsed.
  std::string text;
  {
    InputFile file(path);
    text = file.read_all();
  }
  // Needed before parsing, because the string reader copies bytes of 0x80 and above without
  // looking at them.
  if (!valid_utf8(text)) throw ValueError(path + " is not UTF-8 text");
  // A byte order mark is valid UTF-8 and passes the check above; without this test it would be
  // reported as a missing value at char 0.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    throw ValueError(path + " is not valid JSON: Unexpected UTF-8 BOM (decode using utf-8-sig)");
  std::map<std::string, JsonValue> members;
  JsonValue top = JsonReader(text, path).parse_document(members);
  if (top.kind != JsonValue::Kind::Object)
    throw TypeError(path + ": the sizes must be a JSON object, not " + top.kind_name());
  SvmSizes s;
  s.classes = positive_size(members, "K", path);
  s.support_vectors = positive_size(members, "L", path);
  s.features = positive_size(members, "D", path);
  // A K within its own limit can still give too many pairs, and the pair count is an extent of
  // svm_a, svm_b, svm_rho and svm_decision.
  if (s.pairs() > kInt32Max)
    throw ValueError(path + ": K = " + std::to_string(s.classes) + " gives " + std::to_string(s.pairs()) +
                     " class pairs, more than a layer extent holds");
  return s;
}

std::string svm_directory(const std::string& svm) {
  // "head" becomes "head/" so that file names can be appended directly. An empty name stays empty;
  // a slash added to it would mean the root directory.
  return svm.empty() || svm.back() == '/' ? svm : svm + "/";
}

void export_svm(BetterBuilder& b, SvmTarget& target, const std::string& svm) {
  if (svm.empty()) throw IndexError("string index out of range");
  const std::string dir = svm_directory(svm);
  // Read before any layer is appended, so bad sizes leave the target as it was.
  const SvmSizes s = read_svm_sizes(dir);
  const int64_t K = s.classes, L = s.support_vectors, D = s.features, P = s.pairs();

  // With K = 3, L = 10 and D = 4, alpha is 2 x 10, sv 10 x 4, and nsv and label 3 x 1. The order
  // here is the order in which the constants are appended.
  const Parameter parameters[] = {
      {"alpha", K - 1, L}, {"a", P, 1}, {"b", P, 1}, {"sv", L, D}, {"nsv", K, 1}, {"rho", P, 1}, {"label", K, 1},
  };
  for (const Parameter& p : parameters) constant_layer(b, dir, p, target);

  // The constants were entered just now; an earlier layer of the same name has
  // lost its entry to them.
  std::map<std::string, uint32_t> known;
  // svm_label is absent because none of the three classifier layers takes it as an input.
  for (const char* name : {"svm_alpha", "svm_a", "svm_b", "svm_sv", "svm_nsv", "svm_rho"})
    known[name] = target.index_of(name);

  // "output" is the model's own layer that feeds the classifier.
  static const char* const kKernelInputs[3] = {"output", "svm_sv", "svm_nsv"};
  static const char* const kDecisionInputs[3] = {"svm_kernel", "svm_alpha", "svm_rho"};
  static const char* const kOutputInputs[3] = {"svm_decision", "svm_a", "svm_b"};
  // The order of these calls matters: svm_decision looks up svm_kernel, and svm_output looks up
  // svm_decision, each by the index its append recorded.
  classifier_layer(b, target, ovmx::Op::svm_update_kernel, "svm_kernel", K, L, kKernelInputs, known);
  classifier_layer(b, target, ovmx::Op::svm_decision_stats, "svm_decision", P, 1, kDecisionInputs, known);
  classifier_layer(b, target, ovmx::Op::svm_soft_probability, "svm_output", K, 1, kOutputInputs, known);
}

void export_svm(BetterBuilder& b, Optimizer& graph, LayersMap& layers_map, std::vector<uint32_t>& layers,
                const std::string& svm) {
  // The target lasts only for this call; what it appends stays in the caller's map and list.
  RunTarget target(layers_map, layers, graph);
  export_svm(b, target, svm);
}

}  // namespace ovm
