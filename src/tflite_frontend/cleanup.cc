// Clean-up of the imported graph, run between the two node counts of run().
#include "tflite_frontend/importer.h"

namespace ovm::tflite_frontend {

// The clean-up steps are not built yet; the call keeps its place in run().
void TFLiteImporter::clean_graph() {}

}  // namespace ovm::tflite_frontend
