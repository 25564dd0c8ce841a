// The op catalogue: every layer kind with its keys, the keys that name input
// layers (which the wiring of core/wiring.h reads), and the OVM layer type the
// writer writes for it.
#pragma once

#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "core/keys.h"
#include "core/value.h"

namespace ovm {

struct OpInfo {
  std::string_view op;        // layer kind
  std::string_view required;  // keys the writer reads unconditionally, blank-separated
  std::string_view optional;  // keys read when present, blank-separated
  std::string_view ovm_op;    // OVM `Op` member written for it; empty: no export
};

// The blank-separated keys of a catalogue field as a list.
std::vector<std::string_view> split_keys(std::string_view keys);

// The catalogue in order; `find_op` looks one kind up (nullptr when unknown).
std::span<const OpInfo> op_catalogue();
const OpInfo* find_op(std::string_view op);

// Keys whose string value names an input layer (besides the list `values`).
std::span<const std::string_view> reference_keys();
bool is_reference_key(std::string_view key);

// True when `key` on a layer of kind `op` holds input references: the reference
// keys, and `values`. `epsilon` names a layer on batch normalization only; on
// `rsqrt` it is a number.
bool holds_reference(std::string_view op, std::string_view key, const Value& v);

// Every layer name a record references, in record order (duplicates kept).
std::vector<std::string> referenced_layers(const Attributes& attrs);

}  // namespace ovm
