/*
 * Reads and sets the single consent row of ai_transfer_consent, turning every database failure
 * into review_store_error.
 */
#include "scan/ai_transfer_consent.hpp"

#include "scan/saved_reviews.hpp"

namespace qob::scan {

Result<bool> read_ai_transfer_consent(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT consent FROM ai_transfer_consent WHERE singleton = 1");
  if (!query) return review_store_error();
  auto row = query->step();
  // A missing row counts as a store failure, not as consent withheld.
  if (!row || !*row) return review_store_error();
  auto consent = query->column_i64(0);
  if (!consent) return review_store_error();
  return *consent != 0;
}

Result<void> grant_ai_transfer_consent(sqlite::Connection& connection) {
  if (!connection.exec("UPDATE ai_transfer_consent SET consent = 1 WHERE singleton = 1")) return review_store_error();
  return {};
}

}  // namespace qob::scan
