#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/value.h"

using namespace ovm;

TEST(Value, NumpyScalarKeepsItsTypeAndReadsAsANumber) {
  Value scale = Value::numpy_scalar(Tensor::scalar(DType::Float64, 0.1));
  EXPECT_TRUE(scale.is<Tensor>());
  EXPECT_TRUE(scale.is_numpy_scalar());
  EXPECT_EQ(scale.as_tensor().dtype(), DType::Float64);
  EXPECT_DOUBLE_EQ(scale.as_real(), 0.1);
  EXPECT_THROW(scale.as_int(), TypeError);  // a float scalar is no int, as a float is not
  EXPECT_TRUE(scale == Value(0.1));
  EXPECT_EQ(scale.kind_name(), "float64");

  Value zero = Value::numpy_scalar(Tensor::scalar(DType::Int64, 3));
  EXPECT_EQ(zero.as_int(), 3);
  EXPECT_TRUE(zero.as_bool());
  EXPECT_TRUE(zero == Value(int64_t{3}));
  // Copies are values of their own, and an assignment forgets the scalar mark.
  Value copy = zero;
  EXPECT_TRUE(copy.is_numpy_scalar());
  copy = Value(int64_t{4});
  EXPECT_FALSE(copy.is_numpy_scalar());

  EXPECT_THROW(Value::numpy_scalar(Tensor::zeros(DType::Int64, {2})), ValueError);
}

TEST(Value, RecordListsCompareAsListsOfDicts) {
  Attributes a{{"op", "constant"}, {"axis", int64_t{0}}};
  Attributes b{{"axis", int64_t{0}}, {"op", "constant"}};  // key order does not matter
  Value one(RecordList{a}), other(RecordList{b});
  EXPECT_TRUE(one == other);
  EXPECT_EQ(one.as_records().size(), 1u);
  EXPECT_EQ(one.kind_name(), "list");
  EXPECT_TRUE(one.truthy());
  EXPECT_FALSE(Value(RecordList{}).truthy());
  EXPECT_TRUE(Value(IntList{}).as_records().empty());  // an empty list of any kind
  EXPECT_THROW(Value(IntList{1}).as_records(), TypeError);
  // Value semantics: a copy edited leaves the original alone.
  Value copy = one;
  std::get<RecordList>(copy.variant())[0].set("axis", int64_t{1});
  EXPECT_FALSE(one == copy);
}

// The op a record keeps beside its entries follows every way the op can change.
TEST(Attributes, OpFollowsEveryChange) {
  Attributes a{{"op", "conv"}, {"x", "in"}};
  EXPECT_EQ(a.op(), "conv");
  a.set("op", "relu");
  EXPECT_EQ(a.op(), "relu");
  a.set("op", int64_t{3});  // not a string: no op
  EXPECT_EQ(a.op(), "");
  a.set("op", "add");
  Attributes copy = a;
  a.erase("op");
  EXPECT_EQ(a.op(), "");
  EXPECT_EQ(copy.op(), "add");

  // A value changed in place, through an update or a held reference.
  copy.update_values([](const std::string& key, Value& v) {
    if (key == "op") v = Value("mul");
  });
  EXPECT_EQ(copy.op(), "mul");
  Value& held = copy.at("op");
  held = Value("sub");
  EXPECT_EQ(copy.op(), "sub");
  held = Value("div");
  EXPECT_EQ(copy.op(), "div");

  // Ops longer than the shared copies allow are read from the entry.
  std::string long_op(200, 'q');
  Attributes b{{"op", long_op}};
  EXPECT_EQ(b.op(), long_op);
  Attributes c;
  c.update(b);
  EXPECT_EQ(c.op(), long_op);
}
