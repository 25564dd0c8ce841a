// The operators a reader reported as unsupported, or left without a layer for a
// stated cause, and the results they left without a layer. A later failure that
// needs one of those results can then name the operators behind it instead of a
// bare missing key.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ovm {

class UnsupportedOps {
 public:
  // Records an unsupported operator, in model order: its type as the user should
  // read it ("CUSTOM (MyOp)"), the results it reads and the results it left
  // without a layer. Results are the reader's own keys (names or indices).
  void add(std::string label, std::vector<std::string> inputs, std::vector<std::string> missing_outputs);

  // Records an operator of a supported type that its handler left without a
  // layer, with the cause to tell the user ("Slice node 'y': ...").
  void add_unconverted(std::string cause, std::vector<std::string> inputs, std::vector<std::string> missing_outputs);

  // The types of the unsupported operators behind the results `missing`,
  // following unsupported producers back through their own inputs; distinct, in
  // model order. Empty when no unsupported operator produces any of them.
  std::vector<std::string> causes(const std::vector<std::string>& missing) const;

  // Every unsupported operator type recorded, distinct, in model order.
  std::vector<std::string> all_labels() const;

  // The error text for the results `missing`, when recorded operators left
  // them so: every unsupported operator type of the model (not only those
  // behind `missing`), then the causes of the unconverted operators behind
  // them. Nothing when no recorded operator is behind them.
  std::optional<std::string> explain(const std::vector<std::string>& missing) const;

  // "the model uses operators this converter does not support: A, B"
  static std::string message(const std::vector<std::string>& labels);

 private:
  struct Entry {
    std::string label;  // the operator type, or the cause of an unconverted one
    std::vector<std::string> inputs;
    bool unconverted = false;
  };
  std::vector<bool> reached(const std::vector<std::string>& missing) const;
  // The distinct operator types of the entries marked in `among`, in model order.
  std::vector<std::string> labels_among(const std::vector<bool>& among) const;
  void record(Entry entry, std::vector<std::string> missing_outputs);

  std::vector<Entry> entries_;
  // Result -> entry that left it without a layer (the last one, if several).
  std::unordered_map<std::string, size_t> producer_;
};

}  // namespace ovm
