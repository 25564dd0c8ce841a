// The element types of the model's inputs and outputs, as the caller requests
// them, with quantize or dequantize layers added where the data changes form.
#include <deque>
#include <string>

#include "core/console.h"
#include "core/errors.h"
#include "core/keys.h"
#include "core/tensor_ops.h"
#include "optimizer/optimizer.h"
#include "optimizer/passes/quantization/quant_common.h"
#include "optimizer/schedule.h"
#include "core/text.h"

namespace ovm {
namespace {

using quant::copied;
using quant::layer_dtype;
using quant::recentre_zero_point;

// A layer whose type changes carries its quantization parameters over to the
// layer that takes its place; without them (an integer tensor of plain
// numbers, a quantize layer of a tensor that has none) there are no real
// values to move into another type.
void require_parameters(const Attributes& a, const std::string& subject, std::string_view option, DType requested) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
    if (!a.contains(key))
      throw KeyError(subject + " has no " + key + " (" + std::string(a.op()) + " layer of type " +
                     std::string(dtype_name(layer_dtype(a))) + "), so " + std::string(option) + " '" +
                     std::string(dtype_name(requested)) +
                     "' cannot change the model's types there: only quantized values move between types; leave " +
                     std::string(option) + " at 'none' for this model");
}

// ---------------------------------------------------------------- inputs

void adjust_input_type(Optimizer& opt) {
  const DType T = quant::requested_type("input_type", opt.input_type);
  LayerGraph& g = *opt.graph;
  std::deque<std::string> work(opt.orig_inputs.begin(), opt.orig_inputs.end());

  while (!work.empty()) {
    const std::string name = work.front();
    Attributes& N = g.attrs(name);
    const DType current = layer_dtype(N);
    if (current == T) {
      work.pop_front();
      continue;
    }

    if (current == DType::Float32) {
      LayerGraph::Node* node = g.find(name);
      LayerGraph::Node* first = node->succ.empty() ? nullptr : node->succ.front();
      if (!first || first->attrs.op() != "quant") {
        N.set("quant_scale", ops::from_reals({0.0078125}, DType::Float32));
        N.set("quant_axis", int64_t{0});
        if (T == DType::Int8) {
          N.set(keys::datatype, DType::Int8);
          N.set("zero_point", ops::from_ints({0}, DType::Int8));
        } else {
          N.set(keys::datatype, DType::UInt8);
          N.set("zero_point", ops::from_ints({128}, DType::UInt8));
        }
        // An input nothing reads needs no dequantize layer behind it.
        if (!first) continue;
        const std::string deq = g.unique_name(name + "_ov_post_dequant");
        g.add_node(deq, Attributes{{keys::op, Value("dequant")},
                                   {keys::x, Value(name)},
                                   {keys::datatype, Value(DType::Float32)},
                                   {keys::output_shape, g.attrs(name).at(keys::output_shape)}});
        opt.rewire_out_edges(name, deq);
        g.add_edge(name, deq);
        continue;
      }
      // The input takes over the quantization of the quant layer behind it.
      const std::string qname = first->name;
      const Attributes& Q = first->attrs;
      require_parameters(Q, "quantize layer '" + shown_name(qname) + "', which input '" + shown_name(name) +
          "' feeds,", "input_type", T);
      N.set(keys::datatype, Q.at(keys::datatype));
      N.set("quant_scale", copied(Q.at("quant_scale")));
      N.set("zero_point", copied(Q.at("zero_point")));
      N.set("quant_axis", Q.at("quant_axis"));
      const DType taken = layer_dtype(N);
      if (taken == DType::Int8 && T == DType::UInt8) {
        N.set("zero_point", recentre_zero_point(N.at("zero_point"), DType::UInt8));
        N.set(keys::datatype, DType::UInt8);
      } else if (taken == DType::UInt8 && T == DType::Int8) {
        N.set("zero_point", recentre_zero_point(N.at("zero_point"), DType::Int8));
        N.set(keys::datatype, DType::Int8);
      } else {
        // The quant layer has nothing left to do: its consumers read the input.
        opt.rewire_out_edges(qname, name);
        g.remove_node(qname);
      }
      // Examined again: a quant layer of a third type leaves a quantized input
      // to settle, and one that stays float32 is gone, so the loop ends.
      continue;
    }

    // A quantized input of another type: a quant layer behind it turns the new
    // input data back into what its consumers read before.
    require_parameters(N, "input '" + shown_name(name) + "'", "input_type", T);
    const std::string qname = g.unique_name(name + "_ov_quant");
    g.add_node(qname, Attributes{{keys::op, Value("quant")},
                                 {keys::x, Value(name)},
                                 {"quant_scale", copied(N.at("quant_scale"))},
                                 {"zero_point", copied(N.at("zero_point"))},
                                 {"quant_axis", N.at("quant_axis")},
                                 {keys::datatype, N.at(keys::datatype)},
                                 {keys::output_shape, N.at(keys::output_shape)}});
    Attributes& In = g.attrs(name);
    if (T == DType::Float32) {
      In.set(keys::datatype, DType::Float32);
      In.erase("quant_scale");
      In.erase("zero_point");
      In.erase("quant_axis");
    } else {
      In.set("zero_point", recentre_zero_point(In.at("zero_point"), T));
      In.set(keys::datatype, T);
    }
    opt.rewire_out_edges(name, qname);
    g.add_edge(name, qname);
  }
}

// ---------------------------------------------------------------- outputs

void adjust_output_type(Optimizer& opt) {
  const DType T = quant::requested_type("output_type", opt.output_type);
  LayerGraph& g = *opt.graph;
  std::deque<std::string> to_modify(opt.orig_outputs.begin(), opt.orig_outputs.end());

  while (!to_modify.empty()) {
    const std::string name = to_modify.front();
    Attributes& N = g.attrs(name);
    const DType current = layer_dtype(N);
    if (current == T) {
      to_modify.pop_front();
      continue;
    }

    if (current == DType::Float32) {
      if (N.op() != "dequant") {
        console::print("WARNING: We are unable to adjust output " + shown_name(name) + ". Maintaining as float.");
        to_modify.pop_front();
        continue;
      }
      const std::string input = N.at(keys::x).as_string(keys::x);
      const Attributes& I = g.attrs(input);
      // A dequantize of values without parameters (float16 weights widened) is
      // a float output like any other: nothing says how to quantize it.
      if (layer_dtype(I) != T && !I.contains("quant_scale")) {
        console::print("WARNING: We are unable to adjust output " + shown_name(name) + ". Maintaining as float.");
        to_modify.pop_front();
        continue;
      }
      if (layer_dtype(I) == T) {
        quant::replace_first(opt.orig_outputs, name, input);
        to_modify.front() = input;
        if (g.out_degree(name) == 0) g.remove_node(name);
        continue;
      }
      // The dequantize output becomes a quantize layer into the requested type.
      Value scale = copied(I.at("quant_scale"));
      Value axis = I.at("quant_axis");
      Tensor zero = recentre_zero_point(I.at("zero_point"), T);
      N.set(keys::op, "quant");
      N.set("quant_scale", std::move(scale));
      N.set("quant_axis", std::move(axis));
      N.set("zero_point", zero);
      N.set(keys::datatype, T);
      continue;
    }

    std::string added;
    if (T == DType::Float32) {
      added = g.unique_name(name + "_ov_post_dequant");
      g.add_node(added, Attributes{{keys::op, Value("dequant")},
                                   {keys::x, Value(name)},
                                   {keys::datatype, Value(DType::Float32)},
                                   {keys::output_shape, N.at(keys::output_shape)}});
    } else {
      require_parameters(N, "output '" + shown_name(name) + "'", "output_type", T);
      added = g.unique_name(name + "_ov_post_quant");
      Attributes q{{keys::op, Value("quant")},
                   {keys::x, Value(name)},
                   {"quant_scale", copied(N.at("quant_scale"))},
                   {"quant_axis", N.at("quant_axis")},
                   {keys::output_shape, N.at(keys::output_shape)},
                   {"zero_point", recentre_zero_point(N.at("zero_point"), T)},
                   {keys::datatype, Value(T)}};
      g.add_node(added, q);
    }
    g.add_edge(name, added);
    quant::replace_first(opt.orig_outputs, name, added);
    to_modify.front() = added;
  }
}

const PassRegistration reg_adjust_input_type{"adjust_input_type", &adjust_input_type};
const PassRegistration reg_adjust_output_type{"adjust_output_type", &adjust_output_type};

}  // namespace
}  // namespace ovm
