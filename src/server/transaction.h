#pragma once
// A transaction on one connection: BEGIN, then COMMIT, or ROLLBACK when it
// goes out of scope uncommitted (on a failure path). Used on the thread that
// owns the connection (ludra_client.h), never shared.
#include <expected>
#include <utility>

#include "base/error.h"
#include "server/ludra_client.h"

namespace tarvo {

// BEGIN ... COMMIT on a connection; rolled back when not committed.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, TarvoError> begin(LudraClient& client);
  Transaction(Transaction&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  [[nodiscard]] std::expected<void, TarvoError> commit();

 private:
  explicit Transaction(LudraClient& client) : client_(&client) {}
  LudraClient* client_;
};

}  // namespace tarvo
