// Shared and exclusive use of one object's record across a call that gives the
// interpreter lock up while it waits. A method that may run while another thread
// waits in an exclusive call takes its use first: exclusive use refuses any other
// use with RuntimeError "Already borrowed", shared use refuses a running exclusive
// one with "Already mutably borrowed". Take, hold and drop with the lock held.
#pragma once

#include <Python.h>

namespace uruz::py {

class BorrowFlag {
 public:
  // One use; given back on destruction (with the interpreter lock held).
  class Use {
   public:
    Use(Use&& other) noexcept : flag_(other.flag_), exclusive_(other.exclusive_) { other.flag_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use& operator=(Use&&) = delete;
    ~Use();

   private:
    friend class BorrowFlag;
    Use(BorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
    BorrowFlag* flag_;
    bool exclusive_;
  };

  // Raises "Already mutably borrowed" while an exclusive use is held.
  Use shared();
  // Raises "Already borrowed" while any other use is held.
  Use exclusive();

 private:
  // Number of shared uses, or -1 for one exclusive use.
  long state_ = 0;
};

}  // namespace uruz::py
