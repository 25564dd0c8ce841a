// Layer types the reader passes over: their names are recorded by the walk, and
// nothing else of them reaches the graph.
#include "ovm_frontend/importer.h"

namespace ovm::ovm_frontend {
namespace {

void import_nothing(OVMImporter&, const fmt::Layer&) {}

const HandlerRegistration registered{{"cudnn_gru", import_nothing},
                                     {"image_standardize", import_nothing},
                                     {"svm", import_nothing},
                                     {"svm_update_kernel", import_nothing},
                                     {"svm_decision_stats", import_nothing},
                                     {"svm_soft_probability", import_nothing},
                                     {"final", import_nothing}};

}  // namespace
}  // namespace ovm::ovm_frontend
