// SSD detection post-processing: the anchors leave the graph as an array and,
// with the boxes' layer and the four scales, go to the host's output builder,
// which adds the decoding layers (ending in "ssd_post_process_corner_concat").
#include <string>

#include "core/host.h"
#include "core/keys.h"
#include "mmdnn_frontend/dispatch.h"
#include "mmdnn_frontend/handlers/layers.h"

namespace ovm::mmdnn_frontend {

namespace {

using namespace layers;

void import_TFLite_Detection_PostProcess(MMdnnImporter& r, const IRNode& n) {
  enum { kBoxes = 0, kScores = 1, kAnchors = 2 };
  SsdOutputRequest request;
  request.reader = r.host_object;
  request.node_name = "ssd_post_process";
  request.scales = {attr_f(n, "y_scale"), attr_f(n, "x_scale"), attr_f(n, "w_scale"), attr_f(n, "h_scale")};

  const Attributes& anchors = r.get_node_from_graph(n, kAnchors);
  const std::string anchors_name = r.gen_name(MMdnnImporter::get_dnn_node_input(n, kAnchors));
  const Value* array = anchors.find(keys::np_tensor);
  if (!array) throw KeyError(keys::np_tensor);
  request.anchors = array->as_tensor("np_tensor of the anchors " + anchors_name);
  r.nxgraph->remove_node(anchors_name);

  const Attributes& boxes = r.get_node_from_graph(n, kBoxes);
  request.boxes_name = r.gen_name(MMdnnImporter::get_dnn_node_input(n, kBoxes));
  request.input_shape = output_shape_of(boxes, request.boxes_name);
  host().gen_ssd_output(request);
}

const HandlerRegistration reg{{"TFLite_Detection_PostProcess", import_TFLite_Detection_PostProcess}};

}  // namespace

}  // namespace ovm::mmdnn_frontend
