// The continuous value's loss, run as the engines run it: without an interpreter.
#include <gtest/gtest.h>

#include "orvane/common/values/continuous.h"

namespace {

using orvane::common::values::continuous::ContinuousValue;

// Set against xs with an axis added, {3, 1}, a y of {3, 2} would broadcast to six losses without
// complaint, so the mismatch has to be caught by a shape check.
TEST(NnValues, LossRefusesShapesThatWouldBroadcastWithACoreError) {
  ContinuousValue value("ContinuousValue_c", "c", 2.0);
  try {
    value.loss(torch::zeros({3, 2}), torch::zeros({3}));
    FAIL() << "no error";
  } catch (const orvane::core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "y must have the shape of xs followed by an axis of 1 entry, got y of shape "
                 "(3, 2) and xs of shape (3,)");
  }
  // With y at 1 in each row, x = 1 costs 0, x = 3 costs 2.0 * (1 - 3)^2 = 8, and the NaN row costs
  // 0 instead of passing NaN on.
  torch::Tensor loss = value.loss(torch::ones({3, 1}), torch::tensor({1.0f, NAN, 3.0f}));
  EXPECT_TRUE(torch::equal(loss, torch::tensor({0.0f, 0.0f, 8.0f})));
}

TEST(NnValues, ColumnsOtherThanFloat32AreATypeError) {
  ContinuousValue value("ContinuousValue_c", "c", 1.0);
  try {
    value.unify_inputs(torch::zeros({3}, torch::kInt32));
    FAIL() << "no error";
  } catch (const orvane::core::TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Argument 'xs' has incorrect type (expected torch.float32 tensor, got torch.int32 "
                 "tensor)");
  }
  // The two shapes agree here, so only the float64 dtype of y is left to refuse.
  EXPECT_THROW(value.loss(torch::zeros({3, 1}, torch::kFloat64), torch::zeros({3})),
               orvane::core::TypeError);
}

}  // namespace
