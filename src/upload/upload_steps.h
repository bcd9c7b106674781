#pragma once
// What the files of one upload's steps share (plan.cc, load.cc, attach.cc,
// upload.cc). Inside the upload room only; the thread rules are upload.h's.
#include <chrono>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "pelk/log.h"
#include "server/ledger.h"
#include "upload/upload.h"

namespace tarvo {

// Time since the last lap (or the start).
class Stopwatch {
 public:
  UploadTimes::Duration lap() {
    const auto now = std::chrono::steady_clock::now();
    return now - std::exchange(last_, now);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A failed upload's ledger status: failed when the fault is the file's own,
// deferred when the file stays for a later pass.
[[nodiscard]] ledger::Status ledger_status(const TarvoError& error);

// An upload that fails before its load, for a file validated in its load:
// true when the validation it stands in for finds the file invalid (the
// failure noted in `in_load`), which is then what the file is reported for.
[[nodiscard]] bool validated_first_as_invalid(InLoadValidation* in_load);

}  // namespace tarvo
