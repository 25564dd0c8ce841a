// Record reads the layout passes share.
#include "onnx_frontend/layout/layout.h"

namespace ovm::onnx_frontend::layout {

const std::string& text(const Attributes& layer, std::string_view key) {
  return layer.at(key).as_string(key);
}

}  // namespace ovm::onnx_frontend::layout
