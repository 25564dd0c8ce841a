// Convolution and pooling layers. Their parameters are found by name, in any
// order; a repeated name keeps its last value and unknown names are passed over.
#include "core/keys.h"
#include "core/text.h"
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

// Entries 1 and 2 of a window list: the writer's [1, h, w, 1] gives [h, w].
IntList spatial(const IntList& l) {
  IntList out;
  for (size_t i = 1; i < 3 && i < l.size(); ++i) out.push_back(l[i]);
  return out;
}

// A window layer works on NHWC data: its shape and each window list it stores
// have four entries, so what is read here can be written again.
void require_four(const OVMImporter& r, const fmt::Layer& layer, const IntList& l, const std::string& what) {
  if (l.size() != 4)
    r.refuse(layer, "has " + what + " of " + std::to_string(l.size()) + " entries " + int_list_text(l) +
                      "; a " + std::string(fmt::EnumNameOp(layer.type())) + " layer needs 4");
}

// A window parameter's list, required to have four entries; padding ("head",
// "tail") may also be empty, which stands for none.
IntList window_list(const OVMImporter& r, const fmt::Layer& layer, const fmt::Tensor& p, const std::string& pname) {
  IntList l = r.param_shape(layer, p);
  if (l.empty() && (pname == "head" || pname == "tail")) return l;
  require_four(r, layer, l, "a parameter \"" + pname + "\"");
  return l;
}

Tensor int32_view(const OVMImporter& r, const flatbuffers::Vector<int32_t>* v) {
  return Tensor::view(DType::Int32, {static_cast<int64_t>(v->size())}, v->data(), r.image().owner);
}

void import_conv(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  require_four(r, layer, shape, "a shape");
  const std::string& input = r.input_name(layer, 0);
  const std::string& filter = r.input_name(layer, 1);
  std::string bias;
  if (r.inputs_length(layer) == 3) bias = r.input_name(layer, 2);

  // Everything is read before the graph changes, so a bad parameter leaves no
  // half-made layer behind.
  Attributes record{{keys::op, "conv"}, {keys::input, input}, {keys::filter, filter}, {keys::output_shape, std::move(shape)}};
  const size_t n = r.params_length(layer);
  for (size_t k = 0; k < n; ++k) {
    const fmt::Tensor& p = r.param(layer, k);
    const std::string pname = r.param_name(layer, p);
    if (pname == "activation")
      record.set("activation", r.param_text(layer, p));
    else if (pname == "groups")
      record.set("groups", r.param_i16(layer, p));
    else if (pname == "strides")
      record.set("stride", spatial(window_list(r, layer, p, pname)));
    // The writer needs a dilation on every convolution: reading it back lets a
    // read model be written again.
    else if (pname == "dilations")
      record.set("dilation", spatial(window_list(r, layer, p, pname)));
    else if (pname == "tail")
      record.set("tail", window_list(r, layer, p, pname));
    else if (pname == "head")
      record.set("head", window_list(r, layer, p, pname));
    else if (pname == "alt_input")
      record.set("alt_input", r.name_at(layer, r.param_i16(layer, p), "alternative input"));
  }
  std::vector<std::string> producers{input, filter};
  if (!bias.empty()) {
    record.set(keys::bias, bias);
    producers.push_back(bias);
  }
  add_layer(r, name, std::move(record), producers);
}

void import_pool(OVMImporter& r, const fmt::Layer& layer) {
  const std::string name = r.name_of(layer);
  IntList shape = r.output_shape(layer);
  require_four(r, layer, shape, "a shape");
  const std::string& input = r.input_name(layer, 0);

  Value size, stride;  // None unless given
  std::string pooling;
  const flatbuffers::Vector<int32_t>* tail = nullptr;
  const flatbuffers::Vector<int32_t>* head = nullptr;
  std::optional<std::string> alt_input;
  const size_t n = r.params_length(layer);
  for (size_t k = 0; k < n; ++k) {
    const fmt::Tensor& p = r.param(layer, k);
    const std::string pname = r.param_name(layer, p);
    if (pname == "ksize") {
      size = window_list(r, layer, p, pname);
    } else if (pname == "pooling") {
      pooling = r.param_text(layer, p);
    } else if (pname == "strides") {
      stride = window_list(r, layer, p, pname);
    } else if (pname == "tail") {
      window_list(r, layer, p, pname);  // checks that the list is there, with four entries
      tail = p.shape();
    } else if (pname == "head") {
      window_list(r, layer, p, pname);
      head = p.shape();
    } else if (pname == "alt_input") {
      alt_input = r.name_at(layer, r.param_i16(layer, p), "alternative input");
    }
  }

  Attributes record{{keys::input, input}, {"size", std::move(size)}, {"stride", std::move(stride)},
                    {keys::output_shape, std::move(shape)}, {keys::op, pooling == "MAXIMUM" ? "max_pool" : "avg_pool"}};
  // Padding lists stay arrays, as the stored vectors are read.
  if (tail && tail->size() > 0) record.set("tail", int32_view(r, tail));
  if (head && head->size() > 0) record.set("head", int32_view(r, head));
  if (alt_input && !alt_input->empty()) record.set("alt_input", *alt_input);
  add_layer(r, name, std::move(record), {input});
}

const HandlerRegistration registered{{"conv", import_conv}, {"pool", import_pool}};

}  // namespace
}  // namespace ovm::ovm_frontend
