/*
 * Sends BEGIN, COMMIT and ROLLBACK for a transaction bound to a scope; a null client_ marks one
 * with nothing left to roll back.
 */
#include "server/transaction.h"

namespace tarvo {

std::expected<Transaction, TarvoError> Transaction::begin(LudraClient& client) {
  if (auto r = client.execute("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(client);
}

std::expected<void, TarvoError> Transaction::commit() {
  // Cleared before COMMIT is sent, so the destructor sends no ROLLBACK even when COMMIT fails;
  // commit may be called only once.
  LudraClient* client = std::exchange(client_, nullptr);
  return client->execute("COMMIT");
}

Transaction::~Transaction() {
  if (client_ != nullptr) (void)client_->execute("ROLLBACK");
}

}  // namespace tarvo
