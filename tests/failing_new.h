// Allocations through the test program's global operator new made to fail on request
// (the replacement is in test_host_services_oom.cpp; disarmed, it forwards to malloc).
#ifndef QUARB_TEST_FAILING_NEW_H
#define QUARB_TEST_FAILING_NEW_H

// Arms operator new: `succeed` allocations pass, then one fails (sticky: every later one
// fails too).
void test_new_arm(long succeed, bool sticky);
// Disarms it; true when an allocation failed since it was armed.
bool test_new_disarm();

// Arms the allocator for one scope.
class failing_new {
public:
  explicit failing_new(long succeed, bool sticky = false) { test_new_arm(succeed, sticky); }
  ~failing_new() { test_new_disarm(); }
  failing_new(const failing_new &) = delete;
  failing_new &operator=(const failing_new &) = delete;
  // Disarms; true when an allocation failed.
  bool disarm() { return test_new_disarm(); }
};

#endif
