// The seam between the core and whatever hosts it. The core never includes Python
// headers; the bindings install a Host that answers through the interpreter, and
// without one the core uses the plain C++ answers below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"

namespace ovm {

// A memory plan to be drawn: planned layers in walk order with their sizes and
// starts in blocks, and the layers live at each time step.
struct MemoryMapImage {
  std::string path;                 // image file, or a directory to put "mem_map.png" in
  int64_t block_count = 0;          // plan size in blocks, header not included
  std::vector<std::string> layers;  // one per time step
  std::vector<int64_t> blocks;
  std::vector<int64_t> starts;
  // Indices into `layers` of the layers live at step k; made on demand, since the
  // steps of a long model can outgrow what a drawing is worth.
  std::function<std::vector<int32_t>(size_t k)> step;
};

// What the SSD detection post-processing of a reader hands to the host's output
// builder, which adds the decoding layers to the reader's graph.
struct SsdOutputRequest {
  void* reader = nullptr;  // the reader as the host knows it (its own object)
  std::string boxes_name;
  IntList input_shape;
  std::string node_name;
  Tensor anchors;
  RealList scales;  // y, x, w, h
};

class Host {
 public:
  virtual ~Host() = default;
  // A record in the text form of a Python dict, values as Python shows them.
  virtual std::string format_record(const Attributes& attrs);
  // A tensor as NumPy's str() shows it.
  virtual std::string format_tensor(const Tensor& t);
  // One value as Python's repr() shows it.
  virtual std::string repr(const Value& v);
  // Draws a memory plan into an image file. Only a host with a plotting library
  // can; this one raises ImportError.
  virtual void save_memory_map(const MemoryMapImage& image);
  // Loads the converter of cuDNN GRU parameter blobs (orvane_ovm.gru_weights);
  // raises when it cannot be loaded. This one has none: ImportError.
  virtual void load_gru_weights_converter();
  // Adds the layers that decode SSD boxes against their anchors. The builder is
  // the toolkit's; this host has none: ImportError.
  virtual void gen_ssd_output(const SsdOutputRequest& request);
  // Answers a signal that came during long work: a host whose signals raise
  // throws here, so the work stops and unwinds. This one has none to answer.
  virtual void check_interrupt() {}
  // Waits about `milliseconds` for something outside the work (another process's
  // turn); a host that runs other threads lets them go on meanwhile.
  virtual void pause(int milliseconds);
  // Splits a cuDNN GRU parameter blob into named arrays, in the converter's order.
  virtual std::vector<std::pair<std::string, Tensor>> convert_gru_weights(const Tensor& blob, int64_t num_units,
                                                                          int64_t in_units);
};

// The current host (a plain C++ one unless the bindings installed another).
Host& host();
void set_host(std::shared_ptr<Host> h);

}  // namespace ovm
