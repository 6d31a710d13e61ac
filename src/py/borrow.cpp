/*
 * Keeps the count of uses behind each guard; a refusal raises before the count changes.
 */
#include "py/borrow.hpp"

#include "py/ref.hpp"

namespace uruz::py {

BorrowFlag::Use::~Use() {
  // Null once moved from: the new owner gives the use back.
  if (!flag_) return;
  if (exclusive_) flag_->state_ = 0;
  else --flag_->state_;
}

BorrowFlag::Use BorrowFlag::shared() {
  if (state_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++state_;
  return Use(this, false);
}

BorrowFlag::Use BorrowFlag::exclusive() {
  if (state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
  state_ = -1;
  return Use(this, true);
}

}  // namespace uruz::py
