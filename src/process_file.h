#pragma once
// What becomes of one file of a pass. The file is opened once; the
// validation, the instance id and the load all read that open file.
//
//   cannot be opened, fails validation, fails its upload  -> "tarvo_error"
//   uploaded, or its content is already attached          -> "tarvo_swap"
//   written to while it was read or uploaded              -> stays for a later pass
//
// Before a file is moved, the path is compared with the file read: a path
// that names another file now (the producer replaced it) is left alone, so the
// new file is uploaded by the next pass; a file written in place after its
// rows were attached goes to "tarvo_error". Every outcome is recorded in the
// upload ledger (ledger.h).
#include <filesystem>
#include <span>

#include "ludra_client.h"
#include "pelk/types.h"
#include "settings.h"

namespace tarvo {

// Never fails towards the caller: every problem is logged (and recorded in
// the ledger when the server can be reached).
void process_file(const std::filesystem::path& path, std::span<const pelk::FieldDescription> fields,
                  LudraClient& client, UploadSettings& settings, const std::filesystem::path& swap_dir,
                  const std::filesystem::path& error_dir);

}  // namespace tarvo
