/*
 * Checks the size limit on tensors a model asks for: check_model_tensor throws past it, and
 * bounded_zeros allocates only within it. The refusal helper turns the throw into its message, so
 * the tests can compare both verdict and wording.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/bounded_alloc.h"
#include "core/errors.h"

using namespace ovm;

namespace {

// An empty result means the shape was accepted; exceptions other than ValueError pass through and
// fail the test.
std::string refusal(DType dtype, const Shape& shape) {
  try {
    check_model_tensor(dtype, shape, "conv1");
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(BoundedAlloc, RefusesPastTwoGibibytesCountingTheElementSize) {
  const int64_t two_gib = int64_t{1} << 31;
  struct Case {
    DType dtype;
    Shape shape;
    bool refused;
  };
  // The limit itself is accepted: 2^29 floats of 4 bytes are exactly 2^31 bytes, and one more is
  // refused.
  const Case cases[] = {
      {DType::UInt8, {two_gib}, false},
      {DType::UInt8, {two_gib + 1}, true},
      {DType::Float32, {two_gib / 4}, false},
      {DType::Float32, {two_gib / 4 + 1}, true},
      {DType::Float64, {1 << 16, 1 << 12}, false},
      {DType::Float64, {1 << 16, 1 << 13}, true},
      {DType::String, {two_gib + 1}, true},  // at least a byte each
      // Any empty axis makes an empty tensor, however large the others.
      {DType::Float32, {INT64_MAX, 0, INT64_MAX}, false},
      {DType::Int8, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!refusal(c.dtype, c.shape).empty(), c.refused) << shape_str(c.shape);
}

TEST(BoundedAlloc, MessageNamesTheLayerTheShapeAndTheBytes) {
  // 3 * 2^30 elements of 4 bytes make the 12884901888 bytes in the text.
  EXPECT_EQ(refusal(DType::Int32, {3, 1 << 30}),
            "layer conv1: a tensor of shape [3, 1073741824] and type int32 would need 12884901888 bytes, more than "
            "the 2 GiB one model can hold; check the extents the model gives this layer");
  // A product past 64 bits is still refused, not wrapped into a small size.
  EXPECT_NE(refusal(DType::Float32, {INT64_MAX, INT64_MAX, 4}).find("more bytes than 64 bits count"),
            std::string::npos);
  EXPECT_NE(refusal(DType::Float32, {2, -1}).find("has a negative extent"), std::string::npos);
}

TEST(BoundedAlloc, ZerosWithinTheBoundAreAllocated) {
  Tensor t = bounded_zeros(DType::Int16, {2, 3}, "b");
  EXPECT_EQ(t.shape(), (Shape{2, 3}));
  EXPECT_EQ(t.nbytes(), 12u);
  // 2^40 doubles would take 2^43 bytes, so the call must throw instead of trying to allocate.
  EXPECT_THROW(bounded_zeros(DType::Float64, {int64_t{1} << 40}, "b"), ValueError);
}
