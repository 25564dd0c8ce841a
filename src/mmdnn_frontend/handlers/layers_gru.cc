// The cuDNN GRU: one flat parameter blob split into the six arrays of a
// cudnn_gru layer, with its initial hidden state.
#include <cmath>

#include "core/bounded_alloc.h"
#include "core/host.h"
#include "core/keys.h"
#include "core/text.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/layers.h"

namespace ovm::mmdnn_frontend {

namespace {

using namespace layers;

// The arrays the layer must have, set on it in this order. A key that the converted weights lack
// ends the import with a KeyError.
constexpr const char* kGruKeys[] = {keys::w_ir, keys::b_ir, keys::w_h, keys::b_wh, keys::r_h, keys::b_rh};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Input 0 is the sequence, input 1 the initial state and input 3 the parameter blob. The unit
// count is not read from an attribute but solved from the blob's length, then checked against the
// real number of values before the blob is split.
void import_CudnnRNN(MMdnnImporter& r, const IRNode& n) {
  const std::string name = n.name();
  if (attr_s(n, "rnn_mode") != "gru") throw AssertionError("CudnnRNN import only supports GRU");
  // Called before this handler adds or removes a layer, so a failure here leaves no half-built GRU
  // behind.
  host().load_gru_weights_converter();

  const Attributes& in_rec = r.get_node_from_graph(n, 0);
  const std::string input = r.gen_name(r.get_dnn_node_input(n, 0));
  const Attributes& blob_rec = r.get_node_from_graph(n, 3);
  const std::string blob_name = r.gen_name(r.get_dnn_node_input(n, 3));

  // Copied, since the output shape is built from it after the graph may have gained a state layer.
  const IntList in_shape = output_shape_of(in_rec, input);
  if (in_shape.size() < 3)
    throw IndexError("its input " + shown_name(input) + " has the shape " + int_list_text(in_shape) +
                     ", which has no feature extent (extent 2); a GRU reads [time, batch, features]");
  const int64_t in_units = in_shape[2];
  const IntList& blob_shape = output_shape_of(blob_rec, blob_name);
  if (blob_shape.empty())
    throw IndexError("its parameter blob " + blob_name + " has no extents; the GRU reads its size from extent 0");
  const int64_t s = blob_shape[0];
  // Bounded so the exact integer sum below cannot overflow.
  constexpr int64_t kLimit = int64_t{1} << 28;
  if (in_units < 0 || in_units > kLimit || s < 0 || s > (int64_t{1} << 40))
    throw ValueError("node " + shown_name(name) + ": GRU extents out of range");
  // The positive root u of 3u^2 + 3(in_units + 2)u = S.
  const int64_t t = 9 * in_units * in_units + 36 * in_units + 36 + 12 * s;
  // With 4 inputs and a blob of 48 values, t is 324 + 576 = 900, so root is 30 / 6 = 5, b is -3
  // and the layer has 2 units. Going back, 3 * 2 * (4 + 2 + 2) is 48 again.
  const double root = std::sqrt(static_cast<double>(t)) / 6.0;
  const double b = -0.5 * static_cast<double>(in_units) - 1.0;
  // The cast drops any fraction, so a length that fits no whole unit count still gives a number:
  // 50 values over 4 inputs yield 2.07, hence 2. The size comparison further down refuses that
  // blob, because 2 units need 48.
  const int64_t num_units = static_cast<int64_t>(b + root);
  if (num_units < 1) throw ValueError("node " + shown_name(name) + ": GRU parameter blob too small for one unit");

  // The initial state: what input 1 names, else zeros.
  std::string h;
  // A failure here is a normal route: when input 1 cannot be resolved or its record has no
  // operator, the handler falls back to a zero state of its own.
  try {
    Attributes& h_rec = r.get_node_from_graph(n, 1);
    if (!h_rec.contains(keys::op)) throw KeyError(keys::op);
    // Changes the record in place, so the layer itself becomes a variable for whatever reads it
    // later.
    if (h_rec.op() == "constant") h_rec.set(keys::op, "variable");
    h = r.gen_name(r.get_dnn_node_input(n, 1));
  } catch (const Error&) {
    h = name + "_h";
    const IntList shape{1, 1, num_units};
    r.nxgraph->add_node(h, Attributes{{keys::op, "variable"},
                                      {"shape", shape},
                                      {keys::np_tensor, bounded_zeros(DType::Float32, shape, name)},
                                      {"dtype", DType::Float32},
                                      {keys::output_shape, shape}});
  }

  const Tensor blob = blob_rec.at(keys::np_tensor).as_tensor(keys::np_tensor);
  // The blob holds three input and three recurrent matrices and six bias
  // vectors; one of another size is the model's fault, told for this node.
  const int64_t expected = num_units > 0 && in_units >= 0 && num_units < (int64_t{1} << 20) &&
                                   in_units < (int64_t{1} << 20)
                               ? 3 * num_units * (in_units + num_units + 2)
                               : -1;
  if (blob.numel() != expected)
    throw ValueError("node " + shown_name(name) + ": cuDNN GRU blob of " + std::to_string(blob.numel()) +
        " values does not fit " +
                     std::to_string(num_units) + " units over " + std::to_string(in_units) + " inputs (" +
                     (expected < 0 ? std::string("no size fits") : std::to_string(expected) + " values expected") +
                     ")");
  auto params = host().convert_gru_weights(blob, num_units, in_units);
  const IntList out_shape{in_shape[0], in_shape[1], num_units};
  // The blob's layer goes only after its values have been split. blob_rec and blob_shape refer to
  // that layer, so neither may be read from here on.
  r.nxgraph->remove_node(blob_name);

  std::vector<std::pair<std::string, std::string>> record;  // lower-cased key, layer
  for (auto& [key, array] : params) {
    const std::string layer = name + "_" + lower(key);
    // Shape and type are read out before the array is moved into the attributes, since a
    // moved-from tensor need not keep them.
    IntList extents = array.shape();
    const DType dtype = array.dtype();
    r.nxgraph->add_node(layer, Attributes{{keys::op, "constant"},
                                          {"label", name + "/" + key},
                                          {"shape", extents},
                                          {"np_dtype", dtype},
                                          {keys::np_tensor, std::move(array)},
                                          {keys::output_shape, extents}});
    record.emplace_back(lower(key), layer);
  }
  // Maps a lower-cased key to the layer that holds its array, so the case used by the converter
  // does not matter.
  auto param = [&](const char* key) -> const std::string& {
    for (const auto& [k, layer] : record)
      if (k == key) return layer;
    throw KeyError(key);
  };
  Attributes gru{{keys::op, "cudnn_gru"}, {keys::input, input}, {keys::h, h}};
  for (const char* key : kGruKeys) gru.set(key, param(key));
  gru.set(keys::output_shape, out_shape);
  r.nxgraph->add_node(name, gru);
  // Edges are added last, once the GRU and its six constants are in the graph.
  r.nxgraph->add_edge(input, name);
  r.nxgraph->add_edge(h, name);
  for (const auto& [k, layer] : record) r.nxgraph->add_edge(layer, name);
}

const HandlerRegistration reg{{"CudnnRNN", import_CudnnRNN}};

}  // namespace

}  // namespace ovm::mmdnn_frontend
