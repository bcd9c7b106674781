// Every message of TarvoError.
#include "base/error.h"

#include <fmt/format.h>

namespace tarvo::err {

// The cause in `source` is left out of the text, here and in the other messages whose variant has
// one: fields() hands it over separately, and error_report prints it on a line of its own.
std::string LogInit::message() const { return "Failed to initialize log"; }
std::string DbConnect::message() const { return "Unable to connect to database"; }
// The statement follows in full and unescaped after a line feed, so the message has at least two
// lines: for `sql` "SELECT 1" the second line is just that.
std::string QueryExecute::message() const { return "Ludra unable to execute query\n" + sql; }
// `column` is printed as stored, with no offset added: 0 gives "field #0", so the counting base is
// the one used where the error is created.
std::string RowValue::message() const {
  return fmt::format("Ludra unable to get value of field #{} in query", column);
}
std::string CsvRead::message() const { return "Unable to read CSV"; }
std::string ExamineDirectory::message() const { return "Unable to examine directory " + pelk::debug_quote(path); }
std::string ReadPelk::message() const { return "Unable to read Pelk"; }
std::string PelkConfigNotSpecified::message() const { return "Pelk config not specified"; }
std::string ReadConfig::message() const { return "Unable to read configuration file"; }
std::string InvalidConfig::message() const { return "Configuration file is invalid"; }
std::string CreateSwapDirectory::message() const { return "Unable to create a swap directory"; }
std::string SwapFile::message() const { return "Unable to swap a succsefully processsed data file"; }
std::string PelkInsert::message() const { return "Pelk unable to insert data"; }
std::string DataDirectoryNotFound::message() const { return "Ludra data directory not found"; }
std::string ParseOid::message() const { return "Unable to parse OID"; }
std::string InvalidRelationFilepath::message() const { return "Relation filepath is invalid"; }
std::string EmptyCsv::message() const { return "Input CSV is empty"; }
std::string UnreadableCsv::message() const { return "Input CSV is not readable"; }
std::string MissingInstanceId::message() const { return "Unable to get instance_id from input CSV"; }
std::string FileAge::message() const { return "File modification time lies in the future"; }
std::string ModificationTime::message() const { return "Unable to read file modification time"; }
std::string FileMetadata::message() const { return "Unable to read file metadata"; }
std::string WatchInit::message() const { return "Unable to create the CSV directory watch"; }
std::string WatchAdd::message() const { return "Unable to watch the CSV directory"; }
std::string WatchRead::message() const { return "Unable to read CSV directory watch events"; }
std::string SignalSetup::message() const { return "Unable to set up the stop signals"; }
// This variant carries no cause, so `detail` has to hold the whole reason; it is appended as it
// is.
std::string ToastRelation::message() const { return "Chunk TOAST relation unusable for direct load: " + detail; }
std::string DirectoryLock::message() const {
  return "Unable to lock the CSV directory " + pelk::debug_quote(path);
}
std::string DirectoryInUse::message() const {
  // A pid of 0 means the holder wrote no id, and a negative one is treated the same, so no
  // meaningless number is shown: 4711 gives "is in use by process 4711", 0 gives "is in use by
  // another process".
  const std::string who = pid > 0 ? fmt::format("process {}", pid) : std::string("another process");
  return "The CSV directory " + pelk::debug_quote(path) + " is in use by " + who;
}
std::string UnsafeDirectory::message() const {
  return "The directory " + pelk::debug_quote(path) + " cannot be used: " + reason;
}
// `what` gets a line of its own, as the SQL of QueryExecute does, since it can be a whole
// statement.
std::string Cancelled::message() const { return "Server wait cancelled by a stop signal\n" + what; }
std::string UnsendableValue::message() const { return "Value cannot be sent to the server: " + what; }
std::string FileChanged::message() const { return "The file changed while it was uploaded: " + detail; }
// The arguments run loaded first, the reverse of the struct's field order: validated = 100 and
// loaded = 98 give "The loader read 98 records, the validation 100".
std::string RecordCountMismatch::message() const {
  return fmt::format("The loader read {} records, the validation {}", loaded, validated);
}

std::string ManyInstances::message() const {
  return "The CSV file holds the rows of more than one instance_id (the first record's is " +
         pelk::debug_quote(pelk::shown_value(first)) + "); a file must hold the rows of one instance";
}
// The limit printed is the constant itself, so it follows a change there. The error carries the
// length but not the id, which keeps an overlong id out of the message.
std::string InstanceIdTooLong::message() const {
  return fmt::format("The instance_id of the CSV file is {} bytes long; at most {} are accepted", bytes,
                     kMaxInstanceIdBytes);
}
std::string RowsInFuture::message() const {
  return fmt::format("The CSV file holds rows dated up to {}, later than the server's time plus future_tolerance ({})",
                     latest, limit);
}
// `range` goes in unquoted because it is a description, not an id: `below "m"` shows as `(below
// "m")`.
std::string ForeignInstance::message() const {
  return "Instance " + pelk::debug_quote(instance) + " is not one of this node's instances (" + range +
         "): its files belong on the node that takes it";
}
std::string LoadedOtherRows::message() const {
  return "The loader read other rows than the validation: " + detail;
}

std::string MetricsListen::message() const { return "Unable to serve metrics on " + pelk::debug_quote(address); }

std::string Unmergeable::message() const { return "The partitions cannot be merged: " + detail; }

std::string LockWait::message() const {
  return fmt::format("No lock on {} in {} s of short tries (readers hold it); tried again later", what, seconds);
}

std::string ArchiveMismatch::message() const {
  std::string out = "The table description differs from metric_archive";
  // The first difference follows a colon, later ones a semicolon: "a" and "b" give
  // "metric_archive: a; b". An empty list leaves the bare sentence.
  for (std::size_t i = 0; i < differences.size(); ++i) out += (i == 0 ? ": " : "; ") + differences[i];
  return out;
}

// `chunk` is not part of the text; code that needs it reads the field.
std::string ChangedMeanwhile::message() const { return "Changed meanwhile: " + detail; }

std::string WrongDataDirectory::message() const {
  return "The data directory (ludra_data) is not the connected server's: " + detail;
}

std::string UnseenBlocks::message() const {
  return "The server does not see the pages written into the data directory (ludra_data): " + detail;
}

}  // namespace tarvo::err
