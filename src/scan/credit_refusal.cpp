/*
 * Provides the two tests the credit recheck relies on: spotting a credit refusal and comparing the
 * reported balance with a cost.
 */
#include "scan/credit_refusal.hpp"

#include "scan/api_health.hpp"

namespace qob::scan {

bool is_credit_refusal(const ScanError& error) { return !error.retryable && error.code == "insufficient_balance"; }

bool balance_covers(const ApiConnection& api, std::string_view credential, std::uint32_t cost) {
  auto balance = fetch_credit_balance(api, credential);
  return balance && balance->remaining >= cost;
}

}  // namespace qob::scan
