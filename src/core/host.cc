/*
 * Provides the plain C++ answers of the host and keeps the one current host that the rest of the
 * program reaches through host(). Text output is built by mutual recursion: repr picks a form by
 * the type a value holds, format_record calls repr for each entry, and both go through virtual
 * calls, so a derived host that overrides one changes the nested output too. The operations that
 * need Python raise ImportError here.
 */
#include "core/host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/errors.h"

namespace ovm {

namespace {
// A function-local static is built on first use, so a call during another file's static
// initialisation still finds a host.
std::shared_ptr<Host>& current() {
  static std::shared_ptr<Host> h = std::make_shared<Host>();
  return h;
}

// For example, it's comes out in double quotes with nothing escaped; text holding both kinds of
// quote gets single quotes, with each inner single quote escaped.
std::string quote(const std::string& s) {
  // Python's repr of a str: single quotes unless the text holds one and no double quote.
  bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  char q = single ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == q) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  out += q;
  return out;
}

// Tries 1 to 17 significant digits and keeps the first text that reads back as the same double; 17
// suffice for any finite one. NaN never equals itself, so it runs through all 17 and still prints
// as nan.
std::string real_repr(double d) {
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Marks whole numbers as reals: 2 becomes 2.0, while text with a point, an exponent, inf or nan
  // stays as it is.
  if (s.find_first_of(".einn") == std::string::npos) s += ".0";
  return s;
}

// `flat` is shared by reference across the recursion and moves on once per element, so values are
// read in storage order. Shape {2, 2} holding 1 to 4 gives [[1 2], a newline, then [3 4]]; rank 0
// prints a bare element and a zero-length dimension prints [].
void elements(std::ostringstream& o, const Tensor& t, size_t dim, int64_t& flat) {
  if (dim == t.shape().size()) {
    if (t.dtype() == DType::String) {
      o << quote(t.string_values()[static_cast<size_t>(flat++)]);
    } else if (t.dtype() == DType::Bool) {
      o << (t.get_int(flat++) ? "True" : "False");
    } else if (dtype_is_integer(t.dtype())) {
      o << t.get_int(flat++);
    } else {
      o << real_repr(t.get_double(flat++));
    }
    return;
  }
  o << '[';
  for (int64_t i = 0; i < t.shape()[dim]; ++i) {
    if (i) o << (dim + 1 == t.shape().size() ? " " : "\n");
    elements(o, t, dim + 1, flat);
  }
  o << ']';
}
}  // namespace

void Host::save_memory_map(const MemoryMapImage&) {
  throw ImportError("No module named 'matplotlib': the memory map image needs the Python host");
}

void Host::load_gru_weights_converter() {
  throw ImportError("No module named 'orvane_ovm.gru_weights': the GRU weights converter needs the Python host");
}

void Host::gen_ssd_output(const SsdOutputRequest&) {
  throw ImportError("cannot import name 'gen_ssd_output': the SSD output builder needs the Python host");
}

std::vector<std::pair<std::string, Tensor>> Host::convert_gru_weights(const Tensor&, int64_t, int64_t) {
  // Raises unless a derived host overrides the loader, in which case the result is an empty list.
  load_gru_weights_converter();
  return {};
}

void Host::pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

Host& host() { return *current(); }
// A null pointer brings back a plain Host, so host() always has an object to return. References
// obtained from host() earlier do not keep the replaced host alive.
void set_host(std::shared_ptr<Host> h) { current() = h ? std::move(h) : std::make_shared<Host>(); }

std::string Host::format_tensor(const Tensor& t) {
  std::ostringstream o;
  int64_t flat = 0;
  elements(o, t, 0, flat);
  return o.str();
}

std::string Host::repr(const Value& v) {
  struct Visitor {
    Host& h;
    std::string operator()(const None&) { return "None"; }
    std::string operator()(bool b) { return b ? "True" : "False"; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(double d) { return real_repr(d); }
    std::string operator()(const std::string& s) { return quote(s); }
    std::string operator()(const IntList& l) {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + std::to_string(l[i]);
      return s + "]";
    }
    std::string operator()(const RealList& l) {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + real_repr(l[i]);
      return s + "]";
    }
    std::string operator()(const StringList& l) {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + quote(l[i]);
      return s + "]";
    }
    std::string operator()(const Tensor& t) {
      return "array(" + h.format_tensor(t) + ", dtype=" + std::string(dtype_name(t.dtype())) + ")";
    }
    std::string operator()(DType d) {
      return "<class 'numpy." + std::string(dtype_name(d)) + "'>";
    }
    std::string operator()(const RecordList& l) {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + h.format_record(l[i]);
      return s + "]";
    }
  };
  return std::visit(Visitor{*this}, v.variant());
}

std::string Host::format_record(const Attributes& attrs) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : attrs) {
    if (!first) s += ", ";
    first = false;
    s += quote(k) + ": " + repr(v);
  }
  return s + "}";
}

}  // namespace ovm
