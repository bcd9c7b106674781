#pragma once
// Conditions on the ledgers that the compaction room's statements share
// (string literals to splice into their text). Inside the compaction room only.

// A ledger row's chunk is a partition of the archive now: the table its name
// resolves to is one. Under IS TRUE the IN stays a hashed subplan, where a
// join on pg_inherits would look the name up once per pair. Each lookup
// costs a catalog search, and after a merge's DROP the session's catalog
// cache is cold: for rows that only decide what is due, TARVO_NAMES_A_PARTITION
// (a partition of the archive has that name) is enough; the rows a step acts
// on are checked with TARVO_IS_PARTITION.
#define TARVO_IS_PARTITION(alias)                                                 \
  "(to_regclass(quote_ident(" alias ".chunk))::oid IN (SELECT i.inhrelid "       \
  "FROM pg_inherits i WHERE i.inhparent = 'metric_archive'::regclass)) IS TRUE"
#define TARVO_NAMES_A_PARTITION(alias)                                                              \
  "(" alias ".chunk IN (SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid " \
  "WHERE i.inhparent = 'metric_archive'::regclass)) IS TRUE"
// $1 retention seconds: the oldest of Tarvo's partitions wholly before the
// cutoff, with its instance, bounds, files and records.
#define TARVO_EXPIRED                                                                                        \
  "FROM tarvo_upload_ledger l WHERE l.status = 'attached' "                                                     \
  "AND l.upper_bound <= localtimestamp - $1::bigint * interval '1 second' AND " TARVO_NAMES_A_PARTITION("l")     \
  " AND NOT EXISTS (SELECT 1 FROM tarvo_upload_ledger o WHERE o.status = 'attached' AND o.chunk = l.chunk "     \
  "AND o.upper_bound > localtimestamp - $1::bigint * interval '1 second')"
