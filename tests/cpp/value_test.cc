#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// Lookups go through short tags of the first keys; keys past those, keys whose
// tags collide and erasures that move keys into the tagged places must all
// still find exactly what a plain list of pairs holds.
TEST(Attributes, LookupsAgreeWithAPlainListThroughSetsAndErasures) {
  // Tags are 16 bits: among this many keys some share one.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("k" + std::to_string(i));
  Attributes a;
  std::vector<std::pair<std::string, int64_t>> plain;
  auto check = [&] {
    ASSERT_EQ(a.size(), plain.size());
    size_t i = 0;
    for (const auto& [k, v] : a) {
      EXPECT_EQ(k, plain[i].first);
      EXPECT_EQ(v.as_int(), plain[i].second);
      ++i;
    }
    for (const auto& name : names) {
      auto it = std::find_if(plain.begin(), plain.end(), [&](const auto& e) { return e.first == name; });
      const Value* v = a.find(name);
      ASSERT_EQ(v != nullptr, it != plain.end()) << name;
      if (v) {
        EXPECT_EQ(v->as_int(), it->second) << name;
      }
    }
  };
  for (int i = 0; i < 40; ++i) {
    a.set(names[i * 7], int64_t{i});
    plain.push_back({names[i * 7], i});
  }
  check();
  // Re-setting keeps the place; erasing at the front, in the tagged places and
  // past them moves the later keys up.
  a.set(names[0], int64_t{100});
  plain[0].second = 100;
  for (size_t at : {size_t{0}, size_t{5}, size_t{14}, size_t{15}, size_t{20}, size_t{0}}) {
    EXPECT_TRUE(a.erase(plain[at].first));
    plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(at));
    check();
  }
  EXPECT_FALSE(a.erase("not there"));
  Attributes copy = a;
  a.set("late", int64_t{7});
  plain.push_back({"late", 7});
  names.push_back("late");
  check();
  EXPECT_EQ(copy.find("late"), nullptr);
  EXPECT_EQ(copy.size() + 1, a.size());
}
