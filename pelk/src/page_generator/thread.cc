/*
 * Names the calling thread for the system and turns the exception that ended a thread into a line
 * of text.
 */
#include "page_generator/thread.h"

#include <pthread.h>

namespace pelk::page_generator::detail {

void set_current_thread_name(const std::string& name) {
  const std::string shortened = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

std::string abnormal_end_text(const std::string& name, const std::exception_ptr& failure) {
  std::string what = "unknown exception";
  try {
    // Rethrowing gives access to the exception's text; a null pointer or a foreign type keeps the
    // default.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return "Thread " + name + " ended abnormally: " + what;
}

}  // namespace pelk::page_generator::detail
