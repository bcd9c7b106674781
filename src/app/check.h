#pragma once
// `tarvo check FILE...`: what the daemon would decide about each file before
// it draws a chunk, without a server: the file opened as the daemon opens
// it (no link followed, nothing that blocks), its validation against the
// table description, its instance id (one per file, within `instances`), and
// rows dated past `future_tolerance` by this machine's clock and time zone
// (the daemon asks the server's). The archive itself is not looked at: that
// comparison is the daemon's (server/schema.h). Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "server/ludra_client.h"

namespace tarvo::check {

// What the daemon would do with one file.
struct Verdict {
  enum class Outcome { kUpload, kError, kSkip };  // uploaded; into tarvo_error; left where it is
  std::string file;                               // as named on the command line
  Outcome outcome = Outcome::kError;
  std::optional<std::string> instance;
  std::uint64_t rows = 0;
  std::optional<std::string> from, to;  // the earliest and latest metric_dt
  std::vector<std::string> problems;    // the daemon's log texts, one each
};

// Judges `path` under `settings`; `now` is the local wall-clock time.
[[nodiscard]] Verdict judge(const std::string& path, const UploadSettings& settings, const Timestamp& now);

// One line: the file, then "would be uploaded as instance X, N rows, from T1
// to T2" or what keeps it out.
[[nodiscard]] std::string render_text(const Verdict& verdict);
// One JSON object on one line.
[[nodiscard]] std::string render_json(const Verdict& verdict);

// This machine's local time now, in whole seconds, as the server's
// LOCALTIMESTAMP(0) would give it in this time zone.
[[nodiscard]] Timestamp local_now();

// Judges every file and prints one verdict each to standard output (the
// validation's own lines go to the log); 0 when every file would be
// uploaded, 1 otherwise.
[[nodiscard]] int run(const std::vector<std::string>& files, const UploadSettings& settings, bool json);

}  // namespace tarvo::check
