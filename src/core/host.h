// The seam between the core and whatever hosts it. The core never includes Python
// headers; the bindings install a Host that answers through the interpreter, and
// without one the core uses the plain C++ answers below.
#pragma once

#include <memory>
#include <string>

#include "core/value.h"

namespace ovm {

class Host {
 public:
  virtual ~Host() = default;
  // A record in the text form of a Python dict, values as Python shows them.
  virtual std::string format_record(const Attributes& attrs);
  // A tensor as NumPy's str() shows it.
  virtual std::string format_tensor(const Tensor& t);
  // One value as Python's repr() shows it.
  virtual std::string repr(const Value& v);
};

// The current host (a plain C++ one unless the bindings installed another).
Host& host();
void set_host(std::shared_ptr<Host> h);

}  // namespace ovm
