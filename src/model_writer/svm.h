// The SVM head: a multi-class support-vector-machine classifier, read from a
// directory of parameter files and appended behind the model's layer "output".
//
// The directory holds "kld.json" (the sizes K classes, L support vectors, D
// features) and one raw little-endian float32 file per parameter array, named by
// its key and ".bin". Everything read from it is checked before use: the sizes,
// and each file's length against its array's declared shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_writer/builder.h"

namespace ovm {

class LayersMap;
class Optimizer;

// The sizes of an SVM head.
struct SvmSizes {
  int64_t classes = 0;          // K
  int64_t support_vectors = 0;  // L
  int64_t features = 0;         // D
  // Class pairs: K(K-1)/2.
  int64_t pairs() const { return classes * (classes - 1) / 2; }
};

// Reads and checks "kld.json" in `dir` (a path ending in "/").
SvmSizes read_svm_sizes(const std::string& dir);

// The directory path of the head in `svm`, ending in "/" (an empty path stays
// empty).
std::string svm_directory(const std::string& svm);

// Where the head's layers go: the export's layer list and name-to-index table.
class SvmTarget {
 public:
  virtual ~SvmTarget() = default;
  // The layer index entered under `name`; a KeyError naming it when there is none.
  virtual uint32_t index_of(const std::string& name) = 0;
  // Appends a finished Layer and enters the next layer index under `name`.
  virtual void append(const std::string& name, uint32_t layer) = 0;
};

// Writes the ten layers of the head in `svm` (the directory path): the seven
// parameter constants "svm_alpha", "svm_a", "svm_b", "svm_sv", "svm_nsv",
// "svm_rho", "svm_label", then "svm_kernel", "svm_decision" and "svm_output".
void export_svm(BetterBuilder& b, SvmTarget& target, const std::string& svm);

// The export run's form: an index is the layer's position in `layers`.
void export_svm(BetterBuilder& b, Optimizer& graph, LayersMap& layers_map, std::vector<uint32_t>& layers,
                const std::string& svm);

}  // namespace ovm
